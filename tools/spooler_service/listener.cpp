// Creating, guarding and removing the service's socket file.
#include "listener.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "trusted_path.h"

namespace spooler_service {
namespace {

constexpr int kBacklog = 64;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool GroupId(const std::string& name, gid_t& gid, std::string& error) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  int status = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (status != 0 || found == nullptr) {
    error = "no group named \"" + name + "\"";
    return false;
  }
  gid = found->gr_gid;
  return true;
}

enum class SocketState { Live, Stale, Unknown };

// Whether a service answers on the socket file at `path`. Only a refused
// connection proves that nobody listens there; any other failure (no
// right to connect, no descriptor left) leaves a socket that may be live,
// and such a socket is never removed.
SocketState Probe(const sockaddr_un& address, int& failure) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    failure = errno;
    return SocketState::Unknown;
  }
  const bool live =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  failure = errno;
  close(probe);
  if (live) return SocketState::Live;
  return failure == ECONNREFUSED ? SocketState::Stale : SocketState::Unknown;
}

// The trusted directory of the socket, made when missing.
bool OpenDirectory(const std::string& path, const std::string& group, gid_t gid,
                   Listener& listener, std::string& error) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  listener.Name = path.substr(slash + 1);
  std::vector<std::string> created;
  listener.DirFd = MakeTrustedDirectory(dir, group.empty() ? 0700 : 0750, error, &created);
  if (listener.DirFd < 0) {
    listener.DirectoryRefused = true;
    error = "the socket's directory: " + error;
    return false;
  }
  for (const std::string& made : created) {
    // Made by this start, so the group may search it to reach the socket.
    if (!group.empty() && lchown(made.c_str(), static_cast<uid_t>(-1), gid) != 0) {
      error = Errno("cannot give the directory " + made + " to the group " + group);
      return false;
    }
    listener.Notes += (listener.Notes.empty() ? "" : " ") + ("created the directory " + made + ".");
  }
  return true;
}

// A file already at the socket's name: a stale socket is removed, anything
// else is refused and left alone.
bool ClearOldSocket(const sockaddr_un& address, Listener& listener, std::string& error) {
  const std::string& path = listener.Path;
  struct stat existing {};
  if (fstatat(listener.DirFd, listener.Name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    error = Errno("cannot examine " + path);
    return false;
  }
  if (!S_ISSOCK(existing.st_mode)) {
    error = path + " exists and is not a socket; it is left alone";
    return false;
  }
  int failure = 0;
  switch (Probe(address, failure)) {
    case SocketState::Live:
      error = "another service is listening on " + path;
      return false;
    case SocketState::Unknown:
      error = "cannot tell whether a service listens on " + path + " (" + std::strerror(failure) +
              "); it is left alone";
      return false;
    case SocketState::Stale:
      break;
  }
  if (unlinkat(listener.DirFd, listener.Name.c_str(), 0) != 0) {
    error = Errno("cannot remove the stale socket " + path);
    return false;
  }
  listener.Notes += (listener.Notes.empty() ? "" : " ") + ("replaced a stale socket at " + path + ".");
  return true;
}

// Gives the new socket file to the group and opens it to 0660, on its own
// entry in the trusted directory (never through a link), after checking
// that the entry is still the socket just bound.
bool OpenToGroup(const Listener& listener, const struct stat& bound, const std::string& group,
                 gid_t gid, std::string& error) {
  if (fchownat(listener.DirFd, listener.Name.c_str(), static_cast<uid_t>(-1), gid,
               AT_SYMLINK_NOFOLLOW) != 0) {
    error = Errno("cannot give " + listener.Path + " to the group " + group);
    return false;
  }
  struct stat now {};
  if (fstatat(listener.DirFd, listener.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(now.st_mode) || now.st_ino != bound.st_ino || now.st_dev != bound.st_dev) {
    error = listener.Path + " changed after it was bound; refused";
    return false;
  }
  if (fchmodat(listener.DirFd, listener.Name.c_str(), 0660, 0) != 0) {
    error = Errno("cannot open " + listener.Path + " to the group " + group);
    return false;
  }
  return true;
}

void Abandon(Listener& listener, bool unlinkSocket) {
  if (unlinkSocket) unlinkat(listener.DirFd, listener.Name.c_str(), 0);
  if (listener.Fd >= 0) close(listener.Fd);
  if (listener.DirFd >= 0) close(listener.DirFd);
  listener.Fd = -1;
  listener.DirFd = -1;
}

}  // namespace

bool OpenListener(const std::string& path, const std::string& group, Listener& listener,
                  std::string& error) {
  sockaddr_un address{};
  if (path.empty() || path[0] != '/' || path.back() == '/' ||
      path.size() >= sizeof(address.sun_path)) {
    error = "the socket path must be absolute, name a file and have at most " +
            std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  gid_t gid = 0;
  if (!group.empty() && !GroupId(group, gid, error)) return false;
  listener.Path = path;
  if (!OpenDirectory(path, group, gid, listener, error) ||
      !ClearOldSocket(address, listener, error)) {
    Abandon(listener, false);
    return false;
  }
  listener.Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.Fd < 0) {
    error = Errno("cannot create a socket");
    Abandon(listener, false);
    return false;
  }
  // The directory passed the trust walk, so the path names the entry just
  // examined; the socket is born owner-only whatever the umask was.
  const mode_t previous = umask(0177);
  const int bound = bind(listener.Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const int bindErrno = errno;
  umask(previous);
  if (bound != 0) {
    errno = bindErrno;
    error = Errno("cannot bind " + path);
    Abandon(listener, false);
    return false;
  }
  struct stat made {};
  if (fstatat(listener.DirFd, listener.Name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(made.st_mode)) {
    error = Errno("cannot examine the bound socket " + path);
    Abandon(listener, false);
    return false;
  }
  if ((!group.empty() && !OpenToGroup(listener, made, group, gid, error)) ||
      listen(listener.Fd, kBacklog) != 0) {
    if (error.empty()) error = Errno("cannot listen on " + path);
    Abandon(listener, true);
    return false;
  }
  listener.Device = made.st_dev;
  listener.Inode = made.st_ino;
  return true;
}

void CloseListener(Listener& listener) {
  if (listener.Fd < 0) return;
  struct stat now {};
  if (fstatat(listener.DirFd, listener.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == listener.Device && now.st_ino == listener.Inode) {
    unlinkat(listener.DirFd, listener.Name.c_str(), 0);
  }
  Abandon(listener, false);
}

}  // namespace spooler_service
