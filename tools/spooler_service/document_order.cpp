// Documents wait behind a replacement that is asked for; a replacement
// waits for the documents in progress.
#include "document_order.h"

namespace spooler_service {

// A replacement that is still waiting holds new documents back just as a running one does;
// otherwise a steady flow of documents could keep documents_ above zero and the replacement would
// never get its turn.
OrderWait DocumentOrder::BeginDocument(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  const bool free = changed_.wait_for(hold, limit, [this] {
    return stopping_ || (!replacing_ && replacementsWaiting_ == 0);
  });
  // The wait also ends when stopping_ is set, so this test comes first: a stop must not be taken
  // for a grant.
  if (stopping_) return OrderWait::Stopping;
  if (!free) return OrderWait::TimedOut;
  ++documents_;
  return OrderWait::Granted;
}

void DocumentOrder::EndDocument() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    --documents_;
  }
  changed_.notify_all();
}

OrderWait DocumentOrder::BeginReplacement(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  ++replacementsWaiting_;
  const bool free = changed_.wait_for(
      hold, limit, [this] { return stopping_ || (!replacing_ && documents_ == 0); });
  // The waiting count falls and replacing_ rises under one hold of the lock, so no document can be
  // granted between the two.
  --replacementsWaiting_;
  OrderWait outcome = stopping_ ? OrderWait::Stopping : free ? OrderWait::Granted : OrderWait::TimedOut;
  if (outcome == OrderWait::Granted) replacing_ = true;
  hold.unlock();
  // A replacement that gives up lets the documents behind it go.
  if (outcome != OrderWait::Granted) changed_.notify_all();
  return outcome;
}

void DocumentOrder::EndReplacement() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    replacing_ = false;
  }
  changed_.notify_all();
}

void DocumentOrder::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
}

bool DocumentOrder::WaitForDocuments(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  // The condition leaves stopping_ out, so this wait still lasts for the documents in progress
  // after Stop().
  return changed_.wait_for(hold, limit, [this] { return documents_ == 0; });
}

size_t DocumentOrder::DocumentsInProgress() {
  std::lock_guard<std::mutex> hold(lock_);
  return documents_;
}

}  // namespace spooler_service
