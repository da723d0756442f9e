// The service manager's notification datagram.
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service_log.h"

namespace spooler_service {
namespace {

// Shared by the whole process and never reset, so a later failure with a different reason stays
// silent too.
std::atomic<bool> gFailureLogged{false};

// Gives false on each call so that callers can return it directly; the exchange lets just one of
// several threads failing together write the warning.
bool Fail(const char* target, const char* why) {
  if (!gFailureLogged.exchange(true)) {
    LogAt(LogLevel::Warning, "cannot notify the service manager at %s: %s", target, why);
  }
  return false;
}

}  // namespace

bool NotifyServiceManager(const char* state) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  // An unset or empty variable is no failure: false without a warning.
  if (target == nullptr || target[0] == '\0') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(target);
  // One byte of sun_path must stay free for a path's NUL; with Linux's 108 bytes the longest name
  // accepted has 107.
  if ((target[0] != '/' && target[0] != '@') || length >= sizeof(address.sun_path)) {
    return Fail(target, "not a socket path or an abstract name");
  }
  std::memcpy(address.sun_path, target, length);
  // An abstract name has no terminating NUL: its length is the address's.
  if (target[0] == '@') address.sun_path[0] = '\0';
  // The path "/run/n" gives 2 + 6 + 1 = 9 bytes, its NUL counted; "@abc" gives 2 + 4 = 6, where
  // the '@' has become the leading NUL.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                                (target[0] == '@' ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(target, std::strerror(errno));
  const ssize_t sent = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL | MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&address), size);
  // Kept before close, which may overwrite errno.
  const int sendErrno = errno;
  close(fd);
  if (sent < 0) return Fail(target, std::strerror(sendErrno));
  return true;
}

bool NotifyReloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 12 s and 345678 ns become 12000000 + 345 = 12000345; the rest is cut, not rounded.
  const unsigned long long usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + now.tv_nsec / 1000;
  const std::string state = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
  return NotifyServiceManager(state.c_str());
}

}  // namespace spooler_service
