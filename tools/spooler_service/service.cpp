// The spooler service's life: its directories, the socket, the loaded
// monitor, one thread per admitted connection, the re-read of the
// configuration on SIGHUP and the orderly stop on SIGTERM or SIGINT.
//
// Signals are blocked in every thread and read from a signalfd by the
// accepting thread, so no handler runs inside a monitor call. The stop lets
// documents in progress finish (for kStopGrace, or until a second stop
// signal), refuses new ones with a retry answer, then ends every
// connection (shutting its socket down, so a peer that hangs cannot hold a
// thread), closes every port handle, shuts the monitor down and unloads
// the shim, so its tracker writes its report.
#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection_caps.h"
#include "listener.h"
#include "monitor_file.h"
#include "monitor_state.h"
#include "platform/errors.h"
#include "service_notify.h"
#include "trusted_path.h"

namespace spooler_service {
namespace {

using spooler_wire::Answer;
using spooler_wire::Frame;
using spooler_wire::Kind;
using spooler_wire::Outcome;
using spooler_wire::ReadStatus;

constexpr timeval kSendLimit{60, 0};
constexpr char kConnectionThreadName[] = "connection";
constexpr std::chrono::milliseconds kStopStep{250};

// One admitted connection. Its thread closes the descriptor when it is
// done; the stop shuts down the ones still open, under the same lock, so a
// descriptor is never shut down after its number was given to another file.
struct Connection {
  std::thread Thread;
  std::atomic<bool> Done{false};
  uid_t Uid = 0;
  std::mutex FdLock;
  int Fd = -1;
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
  const std::chrono::milliseconds limit = context.Settings.FirstFrameLimit;
  Frame first;
  spooler_wire::ReadResult read =
      spooler_wire::ReadFrame(fd, first, static_cast<int>(limit.count()), &context.StopNow);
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
      LogAt(LogLevel::Warning, "%s: no whole request within %s; connection closed",
            peer.Name.c_str(), DurationText(limit).c_str());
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

// Answers a peer that is not admitted without waiting on it: the socket is
// non-blocking, so a peer that never reads cannot hold the accepting thread.
void TurnAway(int fd, const std::string& why) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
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

// Ends the reads and writes of every connection still open.
void ShutDownConnections(std::list<std::unique_ptr<Connection>>& connections) {
  for (auto& connection : connections) {
    std::lock_guard<std::mutex> hold(connection->FdLock);
    if (connection->Fd >= 0) shutdown(connection->Fd, SHUT_RDWR);
  }
}

OpenConnections CountOpen(const std::list<std::unique_ptr<Connection>>& connections, uid_t uid) {
  OpenConnections open;
  for (const auto& connection : connections) {
    ++open.Total;
    if (connection->Uid == uid) ++open.OfPeer;
  }
  return open;
}

ConnectionCaps CapsOf(const ServiceSettings& settings) {
  return {settings.MaxConnections, settings.ConnectionsPerUser, settings.AdminConnections};
}

// The configuration again, for SIGHUP: the live values change at once;
// a file with an error changes nothing.
void Reread(ServiceSettings& running, const CommandLineSettings& line) {
  NotifyReloading();
  ServiceSettings fresh = running;
  std::string why;
  if (!LoadSettings(line, fresh, why)) {
    LogAt(LogLevel::Error, "SIGHUP: the configuration was not re-read: %s; the running values stay",
          why.c_str());
    NotifyServiceManager("READY=1");
    return;
  }
  std::vector<std::string> changed;
  std::vector<std::string> kept;
  ApplyReread(fresh, running, changed, kept);
  std::string what;
  for (const std::string& change : changed) what += (what.empty() ? "" : ", ") + change;
  Log("SIGHUP: re-read the configuration (%s): %s",
      fresh.ConfigPath.empty() ? "no file; defaults and options" : fresh.ConfigPath.c_str(),
      what.empty() ? "nothing changed" : what.c_str());
  for (const std::string& waiting : kept) {
    LogAt(LogLevel::Warning, "SIGHUP: %s", waiting.c_str());
  }
  NotifyServiceManager("READY=1");
}

void Admit(ServiceContext& context, int fd, std::list<std::unique_ptr<Connection>>& connections,
           TurnAwayLog& quiet) {
  Reap(connections, false);
  const Peer peer = PeerOf(fd);
  const Admission admission =
      Admit(peer.Admin, CountOpen(connections, peer.Uid), CapsOf(context.Settings));
  if (!admission.Admitted) {
    int leftOut = 0;
    if (quiet.ShouldLog(peer.Uid, std::chrono::steady_clock::now(), leftOut)) {
      LogAt(LogLevel::Warning, "%s: turned away: %s%s", peer.Name.c_str(), admission.Why.c_str(),
            leftOut > 0 ? (" (and " + std::to_string(leftOut) + " more since the last such line)")
                              .c_str()
                        : "");
    }
    TurnAway(fd, admission.Why);
    close(fd);
    return;
  }
  auto connection = std::make_unique<Connection>();
  Connection* self = connection.get();
  self->Uid = peer.Uid;
  self->Fd = fd;
  connection->Thread = std::thread([&context, fd, peer, self] {
    // Named, so that `ps -L` (and a test) can count the connections served.
    pthread_setname_np(pthread_self(), kConnectionThreadName);
    ServeConnection(context, fd, peer);
    {
      std::lock_guard<std::mutex> hold(self->FdLock);
      close(fd);
      self->Fd = -1;
    }
    self->Done = true;
  });
  connections.push_back(std::move(connection));
}

// Reads one signal; 0 when none is waiting.
int NextSignal(int signalFd) {
  signalfd_siginfo info{};
  return read(signalFd, &info, sizeof(info)) == sizeof(info) ? static_cast<int>(info.ssi_signo)
                                                             : 0;
}

// Accepts until a stop signal arrives; returns it.
int AcceptUntilStopped(ServiceContext& context, ServiceSettings& running,
                       const CommandLineSettings& line, int listenFd, int signalFd,
                       std::list<std::unique_ptr<Connection>>& connections) {
  TurnAwayLog quiet;
  for (;;) {
    pollfd waits[2] = {{listenFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LogAt(LogLevel::Error, "poll failed: %s; stopping", std::strerror(errno));
      return 0;
    }
    if (waits[1].revents & POLLIN) {
      const int signal = NextSignal(signalFd);
      if (signal == SIGHUP) {
        Reread(running, line);
      } else if (signal != 0) {
        return signal;
      }
    }
    if (!(waits[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Admit(context, fd, connections, quiet);
  }
}

// Lets the documents in progress finish, for kStopGrace at most, or until
// a second stop signal.
void LetDocumentsFinish(ServiceContext& context, int signalFd) {
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  fcntl(signalFd, F_SETFL, fcntl(signalFd, F_GETFL) | O_NONBLOCK);
  while (!context.Order.WaitForDocuments(kStopStep)) {
    int signal = NextSignal(signalFd);
    if (signal == SIGTERM || signal == SIGINT) {
      Log("a second %s: the documents still in progress are ended",
          signal == SIGINT ? "SIGINT" : "SIGTERM");
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Log("documents still in progress after %lld seconds are ended",
          static_cast<long long>(kStopGrace.count()));
      return;
    }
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
      LogAt(LogLevel::Warning, "port %s: ClosePort failed: %s", slot->Name.c_str(),
            ErrorWords(GetLastError()).c_str());
    }
    slot->Handle = nullptr;
  }
  Log("closed %d port handle(s)", closed);
}

// The state and store directories, made when missing and checked by the
// trust walk; the store becomes the process's registry store. False with
// the refusal logged.
bool PrepareDirectories(ServiceSettings& settings) {
  std::string why;
  std::vector<std::string> created;
  const struct {
    const char* What;
    const std::string& Path;
    mode_t Mode;
  } directories[] = {{"state", settings.StateDirectory, 0750},
                     {"store", settings.StoreDirectory, 0700}};
  for (const auto& directory : directories) {
    int fd = MakeTrustedDirectory(directory.Path, directory.Mode, why, &created);
    if (fd < 0) {
      LogAt(LogLevel::Error, "the %s directory: %s", directory.What, why.c_str());
      return false;
    }
    close(fd);
  }
  // Before any registry call: the platform reads the store's place from here.
  setenv("PLATFORM_REGISTRY_DIR", settings.StoreDirectory.c_str(), 1);
  if (!PlaceRunningMonitor(settings, why)) {
    LogAt(LogLevel::Error, "the monitor's directory: %s", why.c_str());
    return false;
  }
  for (const std::string& made : created) Log("created the directory %s", made.c_str());
  return true;
}

void LogListening(const ServiceContext& context, const ServiceSettings& settings) {
  Log("listening on %s (%s); monitor file %s, version %s; state %s, store %s",
      settings.SocketPath.c_str(),
      settings.SocketGroup.empty() ? "owner only" : ("group " + settings.SocketGroup).c_str(),
      context.MonitorFile.c_str(), ReadFileVersionNumber(context.MonitorFile).Text().c_str(),
      settings.StateDirectory.c_str(), settings.StoreDirectory.c_str());
}

}  // namespace

std::string ErrorWords(DWORD code) {
  const char* name = ErrorName(code);
  return std::to_string(code) + " " + (name != nullptr ? name : "(no name)");
}

bool SendAnswer(int fd, const Answer& answer) {
  return spooler_wire::WriteFrame(fd, Kind::Answer, spooler_wire::EncodeAnswer(answer));
}

int RunService(const ServiceSettings& initial, const CommandLineSettings& line) {
  // The running settings, which a re-read changes; the threads read them
  // through the context.
  ServiceSettings settings = initial;
  // Before any thread exists, so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    LogAt(LogLevel::Error, "cannot watch for signals: %s", std::strerror(errno));
    return kServeExitSocket;
  }
  if (!settings.ConfigPath.empty()) Log("configuration read from %s", settings.ConfigPath.c_str());
  // The socket first: a second service, or a wrong group, is told so before
  // anything of the state is made or touched.
  Listener listener;
  std::string error;
  if (!OpenListener(settings.SocketPath, settings.SocketGroup, listener, error)) {
    LogAt(LogLevel::Error, "%s", error.c_str());
    close(signalFd);
    return listener.DirectoryRefused ? kServeExitDirectory : kServeExitSocket;
  }
  if (!PrepareDirectories(settings)) {
    CloseListener(listener);
    close(signalFd);
    return kServeExitDirectory;
  }
  // The service has no results: what the session and the monitor print
  // while loading, serving and unloading belongs to its log.
  if (!StartOutputCapture(error)) {
    LogAt(LogLevel::Warning, "%s; the monitor's output goes to standard error as it is",
          error.c_str());
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  spooler_host::SetSessionErrorStream(stdout);
  spooler_host::HostSession session;
  if (!session.Start(settings.Session)) {
    session.Stop();
    EndOutputCapture();
    LogAt(LogLevel::Error, "the monitor library %s cannot be used; stopping",
          settings.Session.ShimPath.c_str());
    CloseListener(listener);
    close(signalFd);
    return kServeExitMonitor;
  }
  ServiceContext context(session, settings);
  context.MonitorFile = session.RunningMonitorPath();
  OfferPackagedMonitor(context);
  if (!listener.Notes.empty()) Log("%s", listener.Notes.c_str());
  LogListening(context, settings);
  NotifyServiceManager("READY=1");

  std::list<std::unique_ptr<Connection>> connections;
  const int stopSignal =
      AcceptUntilStopped(context, settings, line, listener.Fd, signalFd, connections);
  NotifyServiceManager("STOPPING=1");
  CloseListener(listener);
  const size_t inProgress = context.Order.DocumentsInProgress();
  Log("stopping on %s: %zu document(s) in progress may finish",
      stopSignal == SIGINT ? "SIGINT" : stopSignal == SIGTERM ? "SIGTERM" : "a failed poll",
      inProgress);
  context.Order.Stop();
  context.Ports.Stop();
  LetDocumentsFinish(context, signalFd);
  context.StopNow = true;
  ShutDownConnections(connections);
  Reap(connections, true);
  CloseEveryPort(context);
  session.Stop();
  EndOutputCapture();
  close(signalFd);
  Log("stopped: the monitor was shut down and the shim unloaded");
  return 0;
}

}  // namespace spooler_service
