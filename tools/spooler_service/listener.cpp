// Creating, guarding and removing the service's socket file.
#include "listener.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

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

}  // namespace

bool OpenListener(const std::string& path, const std::string& group, Listener& listener,
                  std::string& error) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    error = "the socket path must have 1 to " + std::to_string(sizeof(address.sun_path) - 1) +
            " bytes";
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  gid_t gid = 0;
  if (!group.empty() && !GroupId(group, gid, error)) return false;

  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code failure;
  if (!parent.empty() && !std::filesystem::exists(parent, failure)) {
    std::filesystem::create_directories(parent, failure);
    if (failure) {
      error = "cannot create the directory " + parent.string() + ": " + failure.message();
      return false;
    }
    chmod(parent.c_str(), 0755);
    listener.Notes += "created the directory " + parent.string() + ".";
  }
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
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
        error = "cannot tell whether a service listens on " + path + " (" +
                std::strerror(failure) + "); it is left alone";
        return false;
      case SocketState::Stale:
        break;
    }
    if (unlink(path.c_str()) != 0) {
      error = Errno("cannot remove the stale socket " + path);
      return false;
    }
    if (!listener.Notes.empty()) listener.Notes += " ";
    listener.Notes += "replaced a stale socket at " + path + ".";
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Errno("cannot create a socket");
    return false;
  }
  // The file is born owner-only, so nobody can connect before the group
  // (if any) is set.
  mode_t previous = umask(0177);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int bindErrno = errno;
  umask(previous);
  if (bound != 0) {
    errno = bindErrno;
    error = Errno("cannot bind " + path);
    close(fd);
    return false;
  }
  if (!group.empty() && (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
                         chmod(path.c_str(), 0660) != 0)) {
    error = Errno("cannot give " + path + " to the group " + group);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  struct stat made {};
  if (stat(path.c_str(), &made) != 0 || listen(fd, kBacklog) != 0) {
    error = Errno("cannot listen on " + path);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  listener.Fd = fd;
  listener.Path = path;
  listener.Device = made.st_dev;
  listener.Inode = made.st_ino;
  return true;
}

void CloseListener(Listener& listener) {
  if (listener.Fd < 0) return;
  struct stat now {};
  if (stat(listener.Path.c_str(), &now) == 0 && now.st_dev == listener.Device &&
      now.st_ino == listener.Inode) {
    unlink(listener.Path.c_str());
  }
  close(listener.Fd);
  listener.Fd = -1;
}

}  // namespace spooler_service
