// The order between documents and replacements, with real threads: a
// replacement waits for the documents in progress, documents asked after it
// wait for it, and every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "document_order.h"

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

TEST(CupsDocumentOrder, ReplacementRunsBetweenDocuments) {
  DocumentOrder order;
  Events events;
  ASSERT_EQ(order.BeginDocument(1s), OrderWait::Granted);
  events.Add("document 1 begins");
  std::thread replacement([&] {
    ASSERT_EQ(order.BeginReplacement(30s), OrderWait::Granted);
    events.Add("replacement runs");
    std::this_thread::sleep_for(50ms);
    events.Add("replacement ends");
    order.EndReplacement();
  });
  // The replacement is asked for while document 1 is in progress; document
  // 2, asked after it, must wait for it.
  while (true) {
    std::this_thread::sleep_for(5ms);
    // A document granted now would mean the replacement is not yet waiting.
    if (order.BeginDocument(0ms) == OrderWait::TimedOut) break;
    order.EndDocument();
  }
  std::thread second([&] {
    ASSERT_EQ(order.BeginDocument(30s), OrderWait::Granted);
    events.Add("document 2 begins");
    order.EndDocument();
  });
  std::this_thread::sleep_for(50ms);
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

TEST(CupsDocumentOrder, ReplacementThatGivesUpLetsTheDocumentsBehindItGo) {
  DocumentOrder order;
  ASSERT_EQ(order.BeginDocument(1s), OrderWait::Granted);  // never ends in time
  const auto asked = std::chrono::steady_clock::now();
  std::thread replacement([&] { EXPECT_EQ(order.BeginReplacement(200ms), OrderWait::TimedOut); });
  // Once the replacement waits, a document is held off...
  while (order.BeginDocument(0ms) == OrderWait::Granted) {
    order.EndDocument();
    std::this_thread::sleep_for(1ms);
  }
  // ...and goes when the replacement gives up, long before its own limit.
  EXPECT_EQ(order.BeginDocument(10s), OrderWait::Granted);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  replacement.join();
  EXPECT_EQ(order.DocumentsInProgress(), 2u);
  order.EndDocument();
  order.EndDocument();
  EXPECT_TRUE(order.WaitForDocuments(0ms));
}

TEST(CupsDocumentOrder, StopEndsEveryWait) {
  DocumentOrder order;
  ASSERT_EQ(order.BeginDocument(1s), OrderWait::Granted);
  std::vector<std::thread> waiters;
  std::atomic<int> stopped{0};
  waiters.emplace_back([&] {
    if (order.BeginReplacement(60s) == OrderWait::Stopping) ++stopped;
  });
  while (order.BeginDocument(0ms) == OrderWait::Granted) {  // until the replacement waits
    order.EndDocument();
    std::this_thread::sleep_for(1ms);
  }
  waiters.emplace_back([&] {
    if (order.BeginDocument(60s) == OrderWait::Stopping) ++stopped;
  });
  std::this_thread::sleep_for(50ms);
  order.Stop();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(order.BeginDocument(1s), OrderWait::Stopping);
  // The document in progress still ends normally.
  EXPECT_FALSE(order.WaitForDocuments(10ms));
  order.EndDocument();
  EXPECT_TRUE(order.WaitForDocuments(10ms));
}

}  // namespace
