// Helpers of the tests that talk to the spooler service directly: a raw
// connection that sends frames of its own making, the backend run as
// cupsd runs it, job files of a port's directory, a `ctl upgrade` on a
// thread of its own, the status read back as JSON, and a watch that sees
// every open of a file or directory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cups/cups_support.h"
#include "wire_protocol.h"

namespace cups_test {

// One raw connection to the service.
class Connection {
 public:
  explicit Connection(const std::string& socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool Connected() const { return fd_ >= 0; }
  const std::string& Error() const { return error_; }
  int Fd() const { return fd_; }
  bool Send(spooler_wire::Kind kind, const std::string& payload = "");
  bool SendRaw(const std::string& bytes);
  bool Read(spooler_wire::Answer& answer, int limitMs = 30000);
  // Whether the service has answered something (or closed) by now.
  bool HasAnswerWithin(int ms);
  bool StartDocument(const std::string& port, unsigned jobId, unsigned document = 1,
                     const std::string& printer = "test printer", const std::string& uuid = "");
  // Closes the connection at once.
  void Drop();

 private:
  int fd_ = -1;
  std::string error_;
};

// A frame header and a whole frame, built byte by byte.
std::string Header(uint32_t magic, uint16_t version, uint16_t kind, uint32_t length);
std::string FrameBytes(spooler_wire::Kind kind, const std::string& payload);

// The backend as cupsd runs it: the device URI in DEVICE_URI, the job's
// arguments, the service's socket in PORTSHIM_SOCKET.
RunResult Backend(const std::string& socket, const std::string& uri,
                  const std::vector<std::string>& args, const std::string& input = "");
std::vector<std::string> JobArgs(unsigned jobId, const std::string& file = "",
                                 const std::string& copies = "1");

// The one whole job file for the job, or "" when there is none or more.
std::string OnlyJobFile(const std::string& dir, unsigned jobId);
// Every file in `dir` whose name holds "job-<id>-": whole job files and
// the partial files of documents in progress (".job-<id>-...partial").
std::vector<std::string> AnyJobFiles(const std::string& dir, unsigned jobId);

// `ctl status --json` of the service, parsed; a null value when it failed
// (`problem` says why).
nlohmann::json StatusOf(const ServiceRun& service, std::string& problem);

// Whether two of the service's connection threads sleep for good on one
// condition variable, as a replacement waiting for the documents in
// progress and a document waiting behind it do on the service's order of
// the two. A thread waiting on a condition variable sleeps in futex(2) on
// a word inside it, and a condition variable's words lie within its 48
// bytes; a connection that reads, or waits for a busy port's own
// condition, sleeps elsewhere.
bool TwoConnectionsWaitOnOneCondition(pid_t service);

// Runs `ctl upgrade FILE` on a thread of its own.
class BackgroundUpgrade {
 public:
  BackgroundUpgrade(const ServiceRun& service, const std::string& file);
  ~BackgroundUpgrade();
  bool Done() const { return done_; }
  // Waits up to limitMs for it to end; its result.
  RunResult Result(int limitMs = 60000);

 private:
  RunResult result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Sees every open of the files and directories it watches (inotify), so a
// test can tell that a path was never opened, not only that nothing
// changed in it.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<std::string>& paths);
  ~OpenWatch();
  bool Ready() const { return ready_; }
  // What happened to the watched paths since the watch began, one text
  // per event ("open /tmp/x/probe"); empty when nothing did.
  std::vector<std::string> Events();

 private:
  int fd_ = -1;
  bool ready_ = false;
  std::vector<std::pair<int, std::string>> watches_;
};

// Whether a process has the FIFO at `path` open for reading now: a
// non-blocking open for writing fails with ENXIO when none has.
bool FifoHasReader(const std::string& path);

}  // namespace cups_test
