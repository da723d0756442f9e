// The order between documents and replacements of the monitor.
//
// A replacement must never split a document between two monitors, so it
// runs only between documents: once it is asked for, new documents wait;
// it waits for the documents in progress to end, runs alone, and then lets
// the waiting documents go. Both waits are bounded, so a stuck document
// makes the replacement give up (and the documents behind it go on), and
// a long replacement makes a document give up; either can be asked again.
// Stop() ends every wait at once, for the service's shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace spooler_service {

enum class OrderWait { Granted, TimedOut, Stopping };

class DocumentOrder {
 public:
  // A document may start: no replacement runs or waits. On Granted the
  // caller must call EndDocument.
  OrderWait BeginDocument(std::chrono::milliseconds limit);
  void EndDocument();

  // Holds new documents off and waits for those in progress to end; on
  // Granted the caller runs the replacement and calls EndReplacement.
  // Replacements run one at a time.
  OrderWait BeginReplacement(std::chrono::milliseconds limit);
  void EndReplacement();

  // From now on every wait ends with Stopping, and new ones at once.
  void Stop();
  // Waits until no document is in progress; false when the limit passed first.
  bool WaitForDocuments(std::chrono::milliseconds limit);
  size_t DocumentsInProgress();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  size_t documents_ = 0;
  size_t replacementsWaiting_ = 0;
  bool replacing_ = false;
  bool stopping_ = false;
};

}  // namespace spooler_service
