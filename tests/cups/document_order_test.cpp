// The order between documents and replacements, with real threads: a
// replacement waits for the documents in progress, documents asked after it
// wait for it, and every wait is bounded. The tests wait for the threads'
// states as the kernel reports them (asleep in a wait), never for a length
// of time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "document_order.h"
#include "support/thread_state.h"

using spooler_service::DocumentOrder;
using spooler_service::OrderWait;
using namespace std::chrono_literals;

namespace {

class Events {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> events_;
};

// Bounds that only a hang reaches: every wait here ends on what the other
// threads do, and the tests wait for the threads' states, not for time.
constexpr std::chrono::milliseconds kHang = 60s;

// Whether `thread` sleeps in the kernel for good now (see AllAsleep), and
// has gone to sleep again since it had `switches` voluntary switches.
bool AsleepAgainSince(pid_t thread, long switches) {
  return test_support::AllAsleep({thread}) && test_support::VoluntarySwitchesOf(thread) > switches;
}

// Ends the documents that a probe of BeginDocument(0ms) is granted until
// one is refused: from then on the replacement on `replacement` waits.
// False when documents are still granted while that thread sleeps in its
// wait for good; the probes stop early, answering true, once `ended` is
// raised (the replacement gave up before it was seen).
bool UntilAReplacementWaits(DocumentOrder& order, const std::atomic<pid_t>& replacement,
                            const std::atomic<bool>* ended = nullptr) {
  auto over = [&] { return ended != nullptr && ended->load(); };
  while (!over() && order.BeginDocument(0ms) == OrderWait::Granted) {
    order.EndDocument();
    const pid_t thread = replacement.load();
    // Asleep for good and not ended (an ended thread reads as asleep too).
    if (test_support::AllAsleep({thread}) && test_support::ViewThread(thread).Sleeping && !over() &&
        order.BeginDocument(0ms) == OrderWait::Granted) {
      order.EndDocument();
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

TEST(CupsDocumentOrder, ReplacementRunsBetweenDocuments) {
  DocumentOrder order;
  Events events;
  ASSERT_EQ(order.BeginDocument(1s), OrderWait::Granted);
  events.Add("document 1 begins");
  std::atomic<pid_t> secondId{0};
  std::atomic<long> secondSwitches{-1};
  std::atomic<bool> secondDone{false};
  std::atomic<pid_t> replacementId{0};
  std::thread replacement([&] {
    replacementId = test_support::CurrentThreadId();
    ASSERT_EQ(order.BeginReplacement(kHang), OrderWait::Granted);
    events.Add("replacement runs");
    // Document 2, woken when document 1 ended, has gone back to sleep: it
    // is held off while the replacement runs (or, wrongly, it has begun).
    while (!secondDone && !AsleepAgainSince(secondId, secondSwitches)) std::this_thread::yield();
    events.Add("replacement ends");
    order.EndReplacement();
  });
  // The replacement is asked for while document 1 is in progress; document
  // 2, asked after it, must wait for it.
  if (!UntilAReplacementWaits(order, replacementId)) {
    ADD_FAILURE() << "documents were granted while a replacement waited";
    order.Stop();
    replacement.join();
    return;
  }
  std::thread second([&] {
    secondId = test_support::CurrentThreadId();
    ASSERT_EQ(order.BeginDocument(kHang), OrderWait::Granted);
    events.Add("document 2 begins");
    order.EndDocument();
    secondDone = true;
  });
  // Document 2 waits before document 1 ends (or, wrongly, has begun).
  while (!secondDone && !test_support::AllAsleep({secondId})) std::this_thread::yield();
  secondSwitches = test_support::VoluntarySwitchesOf(secondId);
  events.Add("document 1 ends");
  order.EndDocument();
  replacement.join();
  second.join();
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"document 1 begins", "document 1 ends",
                                                       "replacement runs", "replacement ends",
                                                       "document 2 begins"}));
}

TEST(CupsDocumentOrder, DocumentWaitIsBoundedWhileAReplacementRuns) {
  DocumentOrder order;
  ASSERT_EQ(order.BeginReplacement(1s), OrderWait::Granted);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(order.BeginDocument(100ms), OrderWait::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  order.EndReplacement();
  EXPECT_EQ(order.BeginDocument(0ms), OrderWait::Granted);
  order.EndDocument();
}

// A replacement gives up at its limit while a document waits behind it:
// the document goes at once, not at its own limit (an hour). Whether the
// document is asked in time is up to the scheduler: one asked after the
// limit passed meets no replacement and shows nothing, so the replacement
// is asked again, with a limit twice as long, until a document was seen
// waiting behind it before it gave up.
TEST(CupsDocumentOrder, ReplacementThatGivesUpLetsTheDocumentsBehindItGo) {
  DocumentOrder order;
  ASSERT_EQ(order.BeginDocument(1s), OrderWait::Granted);  // never ends in time
  bool seenWaiting = false;
  for (std::chrono::milliseconds limit = 200ms; !seenWaiting && limit <= 51200ms; limit *= 2) {
    SCOPED_TRACE(std::to_string(limit.count()) + " ms");
    const auto asked = std::chrono::steady_clock::now();
    std::atomic<bool> gaveUp{false};
    std::atomic<pid_t> replacementId{0};
    std::thread replacement([&] {
      replacementId = test_support::CurrentThreadId();
      EXPECT_EQ(order.BeginReplacement(limit), OrderWait::TimedOut);
      gaveUp = true;
    });
    // Once the replacement waits, a document is held off...
    if (!UntilAReplacementWaits(order, replacementId, &gaveUp)) {
      ADD_FAILURE() << "documents were granted while a replacement waited";
      replacement.join();
      break;
    }
    std::atomic<pid_t> documentId{0};
    std::atomic<int> outcome{-1};
    std::thread document([&] {
      documentId = test_support::CurrentThreadId();
      outcome = static_cast<int>(order.BeginDocument(std::chrono::hours(1)));
    });
    while (outcome == -1 && !test_support::AllAsleep({documentId})) std::this_thread::yield();
    seenWaiting = outcome == -1 && !gaveUp;
    // ...and goes when the replacement gives up: once it has, nothing else
    // could wake a document still asleep.
    while (outcome == -1 && !(gaveUp && test_support::AllAsleep({documentId}))) std::this_thread::yield();
    const bool woken = outcome != -1;
    if (!woken) order.Stop();  // frees it, so the test ends
    document.join();
    replacement.join();
    ASSERT_TRUE(woken) << "the document stayed behind a replacement that gave up";
    EXPECT_EQ(outcome, static_cast<int>(OrderWait::Granted));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, limit);
    EXPECT_EQ(order.DocumentsInProgress(), 2u);
    order.EndDocument();
  }
  EXPECT_TRUE(seenWaiting) << "no document was seen waiting before the replacement gave up";
  order.EndDocument();
  EXPECT_TRUE(order.WaitForDocuments(0ms));
}

TEST(CupsDocumentOrder, StopEndsEveryWait) {
  DocumentOrder order;
  ASSERT_EQ(order.BeginDocument(1s), OrderWait::Granted);
  std::vector<std::thread> waiters;
  std::atomic<int> stopped{0};
  std::atomic<pid_t> replacementId{0};
  waiters.emplace_back([&] {
    replacementId = test_support::CurrentThreadId();
    if (order.BeginReplacement(kHang) == OrderWait::Stopping) ++stopped;
  });
  EXPECT_TRUE(UntilAReplacementWaits(order, replacementId)) << "documents were granted while a replacement waited";
  std::atomic<pid_t> documentId{0};
  std::atomic<bool> documentDone{false};
  waiters.emplace_back([&] {
    documentId = test_support::CurrentThreadId();
    if (order.BeginDocument(kHang) == OrderWait::Stopping) ++stopped;
    documentDone = true;
  });
  // Both wait when the stop comes.
  while (!documentDone && !test_support::AllAsleep({documentId})) std::this_thread::yield();
  order.Stop();
  // The stop wakes both at once: neither may sleep on in its wait.
  while (stopped.load() < 2 && !test_support::AllAsleep({replacementId, documentId})) std::this_thread::yield();
  EXPECT_EQ(stopped.load(), 2) << "a wait slept on after the stop";
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(order.BeginDocument(1s), OrderWait::Stopping);
  // The document in progress still ends normally.
  EXPECT_FALSE(order.WaitForDocuments(10ms));
  order.EndDocument();
  EXPECT_TRUE(order.WaitForDocuments(10ms));
}

}  // namespace
