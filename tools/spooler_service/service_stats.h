// What the service has done since it started, for `ctl status`: counters
// of documents and replacements, the replacement waiting or running now,
// the last replacement's outcome, and the running monitor's version.
//
// Every member is read and written under one lock of its own, which no
// other lock is ever taken inside, so the status can be asked for at any
// time, also while a replacement or documents wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace spooler_service {

// How a document ended, as the counters tell it.
enum class DocumentEnd {
  Printed,         // ended whole
  Failed,          // the monitor failed it, the client broke off or fell idle
  Cancelled,       // the client cancelled it
  AlreadyPrinted,  // a retry of a finished document: nothing printed
  TurnedAway,      // answered "retry later" before it started
};

struct PendingReplacement {
  uint64_t Id = 0;      // given by ReplacementAsked
  std::string File;     // the offered file
  std::string Offered;  // its version
  std::string AskedBy;  // the peer
  bool Running = false;  // false: it waits for the documents in progress
  std::chrono::steady_clock::time_point Since{};
  std::chrono::system_clock::time_point SinceWall{};
};

struct ReplacementOutcome {
  std::string Text;  // the answer's words ("replaced: 1.0.0.0 -> 1.1.0.0")
  std::string File;
  std::string AskedBy;
  std::chrono::system_clock::time_point At{};
};

struct StatsSnapshot {
  std::chrono::steady_clock::time_point Started{};
  std::chrono::system_clock::time_point StartedWall{};
  uint64_t Jobs = 0;      // documents started on a port
  uint64_t Printed = 0;
  uint64_t Bytes = 0;     // bytes the ports took, of every document
  uint64_t Failures = 0;
  uint64_t Cancelled = 0;
  uint64_t AlreadyPrinted = 0;
  uint64_t TurnedAway = 0;
  uint64_t Replacements = 0;         // made
  uint64_t ReplacementsAsked = 0;    // answered, made or not
  // Replacements asked for and not yet answered, the first asked first;
  // they run one at a time.
  std::vector<PendingReplacement> Pending;
  std::optional<ReplacementOutcome> LastReplacement;
  std::string MonitorVersion;
};

class ServiceStats {
 public:
  ServiceStats();

  void DocumentEnded(DocumentEnd end, uint64_t bytes);
  // The replacement's id, for the two calls after.
  uint64_t ReplacementAsked(PendingReplacement pending);
  void ReplacementRunning(uint64_t id);
  // The replacement is answered; `made` when the monitor file changed.
  void ReplacementEnded(uint64_t id, const ReplacementOutcome& outcome, bool made);

  // The running monitor's version, as the last reading of its file said;
  // `file` is read the first time. A replacement sets it anew.
  std::string MonitorVersion(const std::string& file);
  void SetMonitorVersion(const std::string& version);

  StatsSnapshot Snapshot();

 private:
  std::mutex lock_;
  StatsSnapshot now_;
  uint64_t nextReplacement_ = 1;
};

}  // namespace spooler_service
