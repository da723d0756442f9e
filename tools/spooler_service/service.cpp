// The spooler service's life: the socket, the loaded monitor, one thread per
// connection, and the orderly stop on SIGTERM or SIGINT.
//
// Signals are blocked in every thread and read from a signalfd by the
// accepting thread, so no handler runs inside a monitor call. The stop lets
// documents in progress finish (for a while), refuses new ones with a retry
// answer, ends every connection, closes every port handle, shuts the
// monitor down and unloads the shim, so its tracker writes its report.
#include "service.h"

#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "listener.h"
#include "monitor_file.h"
#include "platform/errors.h"

namespace spooler_service {
namespace {

using spooler_wire::Answer;
using spooler_wire::Frame;
using spooler_wire::Kind;
using spooler_wire::Outcome;
using spooler_wire::ReadStatus;

constexpr int kFirstFrameMs = 30 * 1000;
constexpr int kMaxConnections = 64;
constexpr auto kStopGrace = std::chrono::seconds(20);
constexpr timeval kSendLimit{60, 0};

struct Connection {
  std::thread Thread;
  std::atomic<bool> Done{false};
};

Peer PeerOf(int fd) {
  Peer peer;
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    // Without credentials the peer is nobody in particular.
    peer.Uid = static_cast<uid_t>(-1);
    peer.Name = "an unknown peer";
    return peer;
  }
  peer.Uid = credentials.uid;
  peer.Pid = credentials.pid;
  peer.Admin = credentials.uid == 0 || credentials.uid == geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  std::string user;
  if (getpwuid_r(credentials.uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    user = found->pw_name;
  }
  peer.Name = (user.empty() ? "uid " + std::to_string(peer.Uid)
                            : user + " (uid " + std::to_string(peer.Uid) + ")");
  return peer;
}

void ServeConnection(ServiceContext& context, int fd, const Peer& peer) {
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendLimit, sizeof(kSendLimit));
  Frame first;
  spooler_wire::ReadResult read =
      spooler_wire::ReadFrame(fd, first, kFirstFrameMs, &context.StopNow);
  Answer refusal;
  refusal.Result = Outcome::BadRequest;
  switch (read.Status) {
    case ReadStatus::Frame:
      if (first.Type == Kind::StartDocument) {
        ServeDocument(context, fd, peer, first);
      } else {
        ServeAdministration(context, fd, peer, first);
      }
      return;
    case ReadStatus::Closed:  // a probe that only connects, as a second service does
    case ReadStatus::Interrupted:
      return;
    case ReadStatus::TimedOut:
      Log("%s: no request within %d seconds; connection closed", peer.Name.c_str(),
          kFirstFrameMs / 1000);
      return;
    case ReadStatus::Failed:
      Log("%s: the connection failed inside a request", peer.Name.c_str());
      return;
    case ReadStatus::Malformed:
      refusal.Message = "malformed request: " + read.Detail;
      break;
    case ReadStatus::Oversized:
      refusal.Message = "oversized request: " + read.Detail;
      break;
  }
  Log("%s: %s; connection closed", peer.Name.c_str(), refusal.Message.c_str());
  SendAnswer(fd, refusal);
}

void TurnAway(int fd, const std::string& why) {
  timeval quick{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &quick, sizeof(quick));
  Answer answer;
  answer.Result = Outcome::Retry;
  answer.Message = "retry later: " + why;
  SendAnswer(fd, answer);
}

void Reap(std::list<std::unique_ptr<Connection>>& connections, bool all) {
  for (auto it = connections.begin(); it != connections.end();) {
    if (all || (*it)->Done.load()) {
      (*it)->Thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

// Accepts until a stop signal arrives; returns its name.
const char* AcceptUntilStopped(ServiceContext& context, int listenFd, int signalFd,
                               std::list<std::unique_ptr<Connection>>& connections) {
  for (;;) {
    pollfd waits[2] = {{listenFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log("poll failed: %s; stopping", std::strerror(errno));
      return "a failed poll";
    }
    if (waits[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd, &info, sizeof(info)) == sizeof(info)) {
        return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
      }
    }
    if (!(waits[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Reap(connections, false);
    Peer peer = PeerOf(fd);
    if (connections.size() >= kMaxConnections) {
      Log("%s: turned away: %d connections are open", peer.Name.c_str(), kMaxConnections);
      TurnAway(fd, "too many connections");
      close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    Connection* self = connection.get();
    connection->Thread = std::thread([&context, fd, peer, self] {
      ServeConnection(context, fd, peer);
      close(fd);
      self->Done = true;
    });
    connections.push_back(std::move(connection));
  }
}

void CloseEveryPort(ServiceContext& context) {
  int closed = 0;
  for (PortSlot* slot : context.Ports.All()) {
    if (slot->Handle == nullptr) continue;
    SetLastError(0);
    if (context.Session.Table()->pfnClosePort(slot->Handle)) {
      ++closed;
    } else {
      Log("port %s: ClosePort failed: %s", slot->Name.c_str(), ErrorWords(GetLastError()).c_str());
    }
    slot->Handle = nullptr;
  }
  Log("closed %d port handle(s)", closed);
}

}  // namespace

std::string ErrorWords(DWORD code) {
  const char* name = ErrorName(code);
  return std::to_string(code) + " " + (name != nullptr ? name : "(no name)");
}

bool SendAnswer(int fd, const Answer& answer) {
  return spooler_wire::WriteFrame(fd, Kind::Answer, spooler_wire::EncodeAnswer(answer));
}

int RunService(const ServiceSettings& settings) {
  // Before any thread exists, so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    Log("cannot watch for stop signals: %s", std::strerror(errno));
    return kServeExitSocket;
  }

  Listener listener;
  std::string error;
  if (!OpenListener(settings.SocketPath, settings.SocketGroup, listener, error)) {
    Log("%s", error.c_str());
    close(signalFd);
    return kServeExitSocket;
  }
  spooler_host::HostSession session;
  if (!session.Start(settings.Session)) {
    Log("the monitor library %s cannot be used; stopping", settings.Session.ShimPath.c_str());
    session.Stop();
    CloseListener(listener);
    close(signalFd);
    return kServeExitMonitor;
  }
  ServiceContext context(session, settings);
  context.MonitorFile = session.RunningMonitorPath();
  if (!listener.Notes.empty()) Log("%s", listener.Notes.c_str());
  Log("listening on %s (%s); monitor file %s, version %s", settings.SocketPath.c_str(),
      settings.SocketGroup.empty() ? "owner only" : ("group " + settings.SocketGroup).c_str(),
      context.MonitorFile.c_str(), ReadFileVersionNumber(context.MonitorFile).Text().c_str());

  std::list<std::unique_ptr<Connection>> connections;
  const char* reason = AcceptUntilStopped(context, listener.Fd, signalFd, connections);
  CloseListener(listener);
  const size_t inProgress = context.Order.DocumentsInProgress();
  Log("stopping on %s: %zu document(s) in progress may finish", reason, inProgress);
  context.Order.Stop();
  context.Ports.Stop();
  if (!context.Order.WaitForDocuments(kStopGrace)) {
    Log("documents still in progress after %lld seconds are ended",
        static_cast<long long>(kStopGrace.count()));
  }
  context.StopNow = true;
  Reap(connections, true);
  CloseEveryPort(context);
  session.Stop();
  close(signalFd);
  Log("stopped: the monitor was shut down and the shim unloaded");
  return 0;
}

}  // namespace spooler_service
