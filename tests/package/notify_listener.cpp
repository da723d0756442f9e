// notify_listener SOCKET OUT: the receiving end of a service manager's
// notification socket, for the tests that run the service as its unit
// would. It binds a datagram socket at SOCKET (open to every user, as the
// manager's own is), and appends each message it receives to OUT as one
// line, "pid=<sender's pid> <message, newlines as spaces>", flushed at once,
// so that a test can wait for READY=1 and see who sent it. It runs until
// SIGTERM or SIGINT, then removes SOCKET.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;

void OnStop(int) { gStop = 1; }

int Bind(const char* path) {
  sockaddr_un address{};
  if (std::strlen(path) >= sizeof(address.sun_path)) {
    std::fprintf(stderr, "notify_listener: socket path too long: %s\n", path);
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(path, 0777) != 0) {
    std::fprintf(stderr, "notify_listener: cannot bind %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  return fd;
}

// One message and its sender's pid (from the kernel's credentials), or
// false when interrupted.
bool Receive(int fd, std::string& text, pid_t& sender) {
  char data[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec part{data, sizeof(data)};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t size = recvmsg(fd, &message, 0);
  if (size < 0) return false;
  sender = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
      sender = credentials.pid;
    }
  }
  text.assign(data, static_cast<size_t>(size));
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: notify_listener SOCKET OUT\n");
    return 2;
  }
  struct sigaction stop{};
  stop.sa_handler = OnStop;  // no SA_RESTART: the wait ends
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  int fd = Bind(argv[1]);
  if (fd < 0) return 1;
  FILE* out = std::fopen(argv[2], "a");
  if (out == nullptr) {
    std::fprintf(stderr, "notify_listener: cannot open %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  std::fprintf(out, "listening\n");
  std::fflush(out);
  std::string text;
  pid_t sender = 0;
  while (!gStop) {
    if (!Receive(fd, text, sender)) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "notify_listener: %s\n", std::strerror(errno));
      break;
    }
    std::fprintf(out, "pid=%d %s\n", static_cast<int>(sender), text.c_str());
    std::fflush(out);
  }
  std::fclose(out);
  unlink(argv[1]);
  return 0;
}
