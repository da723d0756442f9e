// Counters and the replacement's state since the service started.
#include "service_stats.h"

#include <vector>

#include "monitor_file.h"

namespace spooler_service {

// The steady time serves to compute the uptime, which a change of the system clock must not
// disturb; the wall time is for display.
ServiceStats::ServiceStats() {
  now_.Started = std::chrono::steady_clock::now();
  now_.StartedWall = std::chrono::system_clock::now();
}

// AlreadyPrinted and TurnedAway return before the job and byte totals, so Jobs stays equal to
// Printed + Failures + Cancelled and `bytes` is ignored for those two.
void ServiceStats::DocumentEnded(DocumentEnd end, uint64_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  switch (end) {
    case DocumentEnd::Printed: ++now_.Printed; break;
    case DocumentEnd::Failed: ++now_.Failures; break;
    case DocumentEnd::Cancelled: ++now_.Cancelled; break;
    case DocumentEnd::AlreadyPrinted: ++now_.AlreadyPrinted; return;
    case DocumentEnd::TurnedAway: ++now_.TurnedAway; return;
  }
  ++now_.Jobs;
  now_.Bytes += bytes;
}

// An Id set by the caller is overwritten; ids count up from 1, and appending keeps the first asked
// in front.
uint64_t ServiceStats::ReplacementAsked(PendingReplacement pending) {
  std::lock_guard<std::mutex> hold(lock_);
  pending.Id = nextReplacement_++;
  now_.Pending.push_back(pending);
  return pending.Id;
}

void ServiceStats::ReplacementRunning(uint64_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  for (PendingReplacement& pending : now_.Pending) {
    if (pending.Id == id) pending.Running = true;
  }
}

// The outcome is kept and the request counted even when nothing was replaced; `made` decides about
// Replacements alone.
void ServiceStats::ReplacementEnded(uint64_t id, const ReplacementOutcome& outcome, bool made) {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(now_.Pending, [id](const PendingReplacement& pending) { return pending.Id == id; });
  now_.LastReplacement = outcome;
  ++now_.ReplacementsAsked;
  if (made) ++now_.Replacements;
}

std::string ServiceStats::MonitorVersion(const std::string& file) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!now_.MonitorVersion.empty()) return now_.MonitorVersion;
  }
  // Read outside the lock: the status must never wait for a file.
  const std::string version = ReadFileVersionNumber(file).Text();
  std::lock_guard<std::mutex> hold(lock_);
  // Tested again, as another thread may have set the version during the read: that value stays. An
  // empty reading is not remembered, so the next call reads the file again.
  if (now_.MonitorVersion.empty()) now_.MonitorVersion = version;
  return now_.MonitorVersion;
}

void ServiceStats::SetMonitorVersion(const std::string& version) {
  std::lock_guard<std::mutex> hold(lock_);
  now_.MonitorVersion = version;
}

StatsSnapshot ServiceStats::Snapshot() {
  std::lock_guard<std::mutex> hold(lock_);
  return now_;
}

}  // namespace spooler_service
