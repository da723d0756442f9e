// What the service's threads share: the settings, the loaded monitor, the
// order of documents and replacements, the ports, and the log.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

#include "document_order.h"
#include "host_session.h"
#include "port_table.h"
#include "wire_protocol.h"

namespace spooler_service {

struct ServiceSettings {
  std::string SocketPath;
  std::string SocketGroup;  // empty: the socket is owner-only
  spooler_host::SessionOptions Session;
  // How long a new document waits for a replacement or a busy port.
  std::chrono::milliseconds DocumentWait{60000};
  // How long a replacement waits for the documents in progress.
  std::chrono::milliseconds ReplacementWait{120000};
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
      : Session(session), Settings(settings) {}

  spooler_host::HostSession& Session;
  const ServiceSettings& Settings;
  DocumentOrder Order;
  PortTable Ports;
  std::string MonitorFile;  // the running monitor file, which a replacement overwrites
  // Raised when the service stops for good: connections end their reads.
  std::atomic<bool> StopNow{false};
};

// One line on standard error, whole even when threads log at once.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
