// Helpers of the platform file tests: a scratch directory that removes
// itself, whole-file reads and writes with plain POSIX calls (so a check
// never depends on the code under test), ASCII paths as UTF-16, and calls
// made in a child process, unprivileged or under limits of its own.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win_types.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace platform_files_test {

inline std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

inline std::string ReadWhole(const std::string& path) {
  std::string contents;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char chunk[65536];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) contents.append(chunk, static_cast<size_t>(got));
  close(fd);
  return contents;
}

inline void WriteWhole(const std::string& path, const std::string& contents, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t wrote = write(fd, contents.data() + done, contents.size() - done);
    if (wrote <= 0) std::abort();
    done += static_cast<size_t>(wrote);
  }
  close(fd);
  chmod(path.c_str(), mode);
}

// The names in a directory, sorted.
using test_support::FilesIn;

inline bool RunningAsRoot() { return geteuid() == 0; }

// The lowest descriptor of this process open on `path` (as /proc/self/fd
// links name it), or -1: how a test sees the descriptor behind a handle
// without reaching into the layer.
inline int DescriptorOf(const std::string& path) {
  char real[PATH_MAX];
  const std::string named = realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) continue;
    target[length] = '\0';
    if (named == target) return fd;
  }
  return -1;
}

// Runs `call` (0 for success, else its last error) without the privilege
// to ignore file permissions. As root, the tree is handed to the unprivileged
// user and the call runs in a child process that became that user, since
// root passes every permission check a test wants to see refused.
inline DWORD ErrorAsUnprivileged(const std::string& tree, const std::function<DWORD()>& call) {
  if (!RunningAsRoot()) return call();
  constexpr uid_t kNobody = 65534;
  nftw(
      tree.c_str(),
      [](const char* p, const struct stat*, int, FTW*) { return lchown(p, kNobody, kNobody) == 0 ? 0 : 1; },
      16, FTW_PHYS);
  test_support::ChildOutcome outcome = test_support::RunInChild([&] {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 254;
    DWORD error = call();
    return error > 253 ? 253 : static_cast<int>(error);
  });
  return outcome.Exited ? static_cast<DWORD>(outcome.Code) : 0xFFFFFFFFu;
}

// Runs `body` in a child process, for tests that change process-wide
// limits. The body returns the first check that failed, or null; its text
// comes back through a pipe, which holds far more than a message needs, so
// the child never waits for a reader.
inline const char* FailedCheckInChild(const std::function<const char*()>& body) {
  int channel[2];
  if (pipe(channel) != 0) return "pipe";
  test_support::ChildOutcome outcome = test_support::RunInChild([&] {
    close(channel[0]);
    const char* failed = body();
    if (failed != nullptr && write(channel[1], failed, std::strlen(failed)) < 0) return 2;
    return failed == nullptr ? 0 : 1;
  });
  close(channel[1]);
  static char message[256];
  ssize_t got = read(channel[0], message, sizeof message - 1);
  message[got > 0 ? got : 0] = '\0';
  close(channel[0]);
  if (!outcome.Exited && outcome.Signal == -1) return "fork or wait";
  if (!outcome.Exited) return "the child crashed";
  return outcome.Code == 0 ? nullptr : message;
}

// A scratch directory for one test. The program stops when none can be
// made, so that no test goes on to write below the root instead.
class ScratchDirectory : public test_support::TempDir {
 public:
  ScratchDirectory() : TempDir("platform_files") {
    if (!Ready()) std::abort();
  }
};

}  // namespace platform_files_test
