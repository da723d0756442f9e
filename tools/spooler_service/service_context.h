// What the service's threads share: the settings, the loaded monitor, the
// order of documents and replacements, the ports, and the log.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "document_order.h"
#include "finished_jobs.h"
#include "host_session.h"
#include "live_setting.h"
#include "port_table.h"
#include "service_log.h"
#include "service_stats.h"
#include "wire_protocol.h"

namespace spooler_service {

// Everything `serve` runs by: the built-in defaults, the configuration
// file's values over them, and the command line's over both (parsed in
// service_config.cpp). The Live members may change at a re-read (SIGHUP)
// while threads read them; the rest is fixed from the start.
struct ServiceSettings {
  std::string ConfigPath;  // the file read; empty when only defaults and options apply
  std::string SocketPath;
  std::string SocketGroup;     // empty: the socket is owner-only
  std::string StateDirectory;  // the running monitor, the port directories, finished jobs
  std::string StoreDirectory;  // the registry store (PLATFORM_REGISTRY_DIR for the process)
  spooler_host::SessionOptions Session;
  // How long a new document waits for a replacement or a busy port.
  LiveDuration DocumentWait{std::chrono::seconds(60)};
  // How long a replacement waits for the documents in progress.
  LiveDuration ReplacementWait{std::chrono::seconds(120)};
  // How long a new connection may take to send its first whole frame.
  LiveDuration FirstFrameLimit{std::chrono::seconds(5)};
  // How long a document may stay idle between two frames before it ends
  // as a client failure, with what was written.
  LiveDuration DocumentIdleLimit{std::chrono::seconds(60)};
  // How long a finished job is remembered, so a retried one is answered done.
  LiveDuration FinishedJobMemory{std::chrono::hours(24)};
  // Connections open at once: in all, from one user (uid), and the slots of
  // the total that only root and the service's own account may take.
  Live<int> MaxConnections{64};
  Live<int> ConnectionsPerUser{16};
  Live<int> AdminConnections{4};
};

// The connected peer, from the socket's credentials.
struct Peer {
  uid_t Uid = 0;
  pid_t Pid = 0;
  bool Admin = false;  // root or the service's own user
  std::string Name;    // "alice (uid 1000)"
};

struct ServiceContext {
  ServiceContext(spooler_host::HostSession& session, const ServiceSettings& settings)
      : Session(session), Settings(settings), Finished(FinishedJobsOf(settings)) {}

  spooler_host::HostSession& Session;
  const ServiceSettings& Settings;
  DocumentOrder Order;
  PortTable Ports;
  std::string MonitorFile;  // the running monitor file, which a replacement overwrites
  // Raised when the service stops for good: connections end their reads.
  std::atomic<bool> StopNow{false};
  // Counters and the replacement's state, for `ctl status`.
  ServiceStats Stats;
  // <state>/finished-jobs, so a retried finished document prints once;
  // null without a state directory.
  std::unique_ptr<FinishedJobs> Finished;

 private:
  static std::unique_ptr<FinishedJobs> FinishedJobsOf(const ServiceSettings& settings);
};

// The two kinds of conversation; each answers on fd and logs one line.
void ServeDocument(ServiceContext& context, int fd, const Peer& peer,
                   const spooler_wire::Frame& start);
void ServeAdministration(ServiceContext& context, int fd, const Peer& peer,
                         const spooler_wire::Frame& request);

// Answers on fd; false when the peer has gone.
bool SendAnswer(int fd, const spooler_wire::Answer& answer);

// "5 ERROR_ACCESS_DENIED".
std::string ErrorWords(DWORD code);

}  // namespace spooler_service
