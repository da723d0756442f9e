// Regular files opened through a bare reference, so that nothing else is
// ever opened by name.
#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform_internal {
namespace {

int OpenRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

RegularOpen Outcome(NameKind kind, int fd, int error) {
  RegularOpen result{};
  result.Kind = kind;
  result.Fd = fd;
  result.Error = error;
  return result;
}

// Opens the file that `reference` names, through its /proc link; where
// there is no /proc, through the name again, accepted only when that turns
// out to be a regular file too (never waiting: O_NONBLOCK).
int OpenThroughReference(int reference, const char* path, int flags, bool noFollow) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", reference);
  int fd = OpenRetrying(link, flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = OpenRetrying(path, flags | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return fd;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    errno = ENXIO;  // something else was renamed over the name meanwhile
    return -1;
  }
  return fd;
}

}  // namespace

RegularOpen OpenRegularFile(const char* path, int flags, bool noFollow) {
  int reference = OpenRetrying(path, O_PATH | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (reference < 0) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) return Outcome(NameKind::Missing, -1, ENOENT);
    return Outcome(NameKind::Failed, -1, error);
  }
  RegularOpen result = Outcome(NameKind::Failed, -1, 0);
  if (fstat(reference, &result.Status) != 0) {
    result.Error = errno;
  } else if (S_ISLNK(result.Status.st_mode)) {
    result.Kind = NameKind::SymbolicLink;
  } else if (!S_ISREG(result.Status.st_mode)) {
    result.Kind = NameKind::Other;
  } else {
    int fd = OpenThroughReference(reference, path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, noFollow);
    int opened = fd >= 0 ? 0 : errno;
    if (fd >= 0) {
      // The file is regular, so blocking reads and writes never wait for a
      // peer; they are what callers expect of a file.
      int status = fcntl(fd, F_GETFL);
      if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || fstat(fd, &result.Status) != 0) {
        opened = errno;
        close(fd);
        fd = -1;
      }
    }
    result.Kind = fd >= 0 ? NameKind::Regular : NameKind::Failed;
    result.Fd = fd;
    result.Error = opened;
  }
  close(reference);
  return result;
}

}  // namespace platform_internal
