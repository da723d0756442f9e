// The record of documents that finished, so that a document printed whole
// whose answer never reached the client (the service was killed after
// EndDocPort, the connection broke) is answered "already printed" when the
// client retries it, instead of being printed a second time.
//
// A document is named by the client's uid (from the socket's credentials,
// so one user cannot mark another's job as printed), the printer (the
// client's queue), the CUPS job id, the job's UUID (so a job id that a new
// spool gives out again names another job) and the document number. It is
// remembered for a bounded time (FinishedJobMemory, given at each call,
// since a re-read of the configuration may change it; 0 remembers nothing)
// and at most kMaxRemembered documents at once, the oldest forgotten first.
//
// The record is a text file, one line per finished document:
//   <seconds since 1970> <uid> <job id> <document> <job UUID> <printer>
// (the UUID and the printer %XX-escaped, an empty UUID written "-")
// Remember() appends the line and flushes it to the disk before it returns,
// so the answer the service sends after it is never ahead of the record.
// A line cut by a kill is the last one, without its line end: that
// document was never answered, and the line is dropped. A record with any
// other unreadable line is kept aside whole (<record>.unreadable-<time>)
// and the readable lines carried on, so nothing in it is lost. The record
// is rewritten without the expired lines at the first use after a start
// and when it has grown to twice what it holds: into <record>.new-<pid>,
// flushed, then renamed over the record, so a kill leaves the old record
// or the new one whole; a start removes what a killed rewrite left.
//
// The record must be a regular file of the service's own user that nobody
// else may write (its directory is the state directory, which the service
// trusts before it starts); otherwise it is not used, and the service
// prints as if nothing were remembered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace spooler_service {

struct FinishedKey {
  uid_t Client = 0;
  std::string Printer;
  uint32_t Job = 0;
  uint32_t Document = 1;
  std::string Uuid;
  auto operator<=>(const FinishedKey&) const = default;
};

class FinishedJobs {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr size_t kMaxRemembered = 128 * 1024;

  // `note` receives one line for what the record did on the way (a
  // record set aside, a problem that stops remembering); `problem` says
  // whether it is one. Nothing is read before the first Find or Remember.
  FinishedJobs(std::string path, std::function<void(bool problem, const std::string& line)> note);
  ~FinishedJobs();
  FinishedJobs(const FinishedJobs&) = delete;
  FinishedJobs& operator=(const FinishedJobs&) = delete;

  // When the document finished, if it did within `memory`.
  std::optional<Clock::time_point> Find(const FinishedKey& key, std::chrono::seconds memory);
  // Appends the document and flushes the record; false with `error` when
  // it could not be written (the document is then not remembered). With
  // a memory of 0 nothing is written.
  bool Remember(const FinishedKey& key, std::chrono::seconds memory, std::string& error);

  // The line for one document, and back; exposed for the tests.
  static std::string EncodeLine(Clock::time_point at, const FinishedKey& key);
  static bool DecodeLine(const std::string& line, Clock::time_point& at, FinishedKey& key);

 private:
  struct Entry {
    Clock::time_point At;
    FinishedKey Key;
  };
  bool ReadyLocked(std::chrono::seconds memory);
  bool LoadLocked(std::chrono::seconds memory, std::string& error);
  bool OpenForAppendLocked(std::string& error);
  bool RewriteLocked(std::string& error);
  void AddLocked(Clock::time_point at, const FinishedKey& key);
  void ExpireLocked(Clock::time_point now, std::chrono::seconds memory);
  void SetAsideLocked(const std::string& why);
  void RemoveLeftoversLocked();

  const std::string path_;
  const std::function<void(bool, const std::string&)> note_;
  std::mutex lock_;
  bool loaded_ = false;
  bool broken_ = false;  // the record cannot be used: nothing is remembered
  int fd_ = -1;          // the record, opened for appending
  size_t linesInFile_ = 0;
  std::deque<Entry> order_;  // in the order they finished
  std::map<FinishedKey, Clock::time_point> latest_;
};

}  // namespace spooler_service
