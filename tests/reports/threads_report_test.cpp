// The teardown report of many threads' blocks: 16 threads allocate, hand
// blocks to each other and release them across threads, some end before
// the teardown and some still run through it. Every leaked block is
// reported once, in id order, in the debugger and in both report files
// alike, with the exact count of allocations; releases still waiting for
// their owners are not leaks; releases after teardown from the threads
// still running are one record each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <barrier>
#include <cstring>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reports/report_test_support.h"
#include "tracker/block_header.h"
#include "tracker/collector.h"
#include "tracker/entry_points.h"

namespace {

using namespace reports_test;
using test_support::FilesIn;
using test_support::ReadAll;

constexpr int kThreads = 16;
constexpr int kBlocksEach = 200;

__attribute__((noinline)) const void* CallSite() { return __builtin_return_address(0); }

uint32_t IdOf(void* user) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(user) - kBlockHeaderSize)->Id;
}

uint32_t FieldOf(const std::string& record, const char* field) {
  const std::string key = std::string(" ") + field + "=\"";
  const size_t at = record.find(key);
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(record.substr(at + key.size())));
}

// The ids of the records in the two report files of `directory`, in file
// order.
struct ReportIds {
  bool Found = false;        // both files are there
  bool WholeImages = false;  // the binary file holds whole images only
  std::vector<uint32_t> Images;
  std::vector<uint32_t> Records;
};

ReportIds ReportIdsIn(const std::string& directory) {
  ReportIds ids;
  const std::vector<std::string> files = FilesIn(directory);
  if (files.size() != 2) return ids;
  ids.Found = true;
  const std::string images = ReadAll(directory + files[0]);
  const std::string log = ReadAll(directory + files[1]);
  ids.WholeImages = images.size() % kBlockHeaderSize == 0;
  for (size_t at = 0; at + kBlockHeaderSize <= images.size(); at += kBlockHeaderSize) {
    BlockHeader image;
    std::memcpy(&image, images.data() + at, kBlockHeaderSize);
    ids.Images.push_back(image.Id);
  }
  for (size_t at = log.find("MemoryLeak "); at != std::string::npos; at = log.find("MemoryLeak ", at + 1)) {
    ids.Records.push_back(FieldOf(log.substr(at, log.find("\r\n", at) - at), "id"));
  }
  return ids;
}

// The child: the threads' work around one teardown. The ids that must be
// reported as leaked go to the facts, in no particular order.
int ThreadsAroundTeardown() {
  if (!ConfigureTracking(3)) return 3;
  auto* collector = new VQMemCollector();
  const void* owner = CallSite();
  std::mutex handoverLock;
  std::vector<std::vector<void*>> handover(kThreads);
  std::vector<std::vector<uint32_t>> leaked(kThreads);
  std::vector<uint32_t> releasedAfter(kThreads, 0);
  std::barrier handedOver(kThreads);
  std::latch reachedTeardown(kThreads);
  std::latch tornDown(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> mine;
      for (int i = 0; i < kBlocksEach; ++i) {
        void* user = TrackedAllocate(static_cast<uint64_t>(8 + t), 1, owner, nullptr);
        if (user == nullptr) continue;
        if (i % 4 == 0) {
          std::lock_guard<std::mutex> guard(handoverLock);
          handover[(t + 1) % kThreads].push_back(user);
        } else if (i % 4 == 1) {
          TrackedRelease(&user, 1);
        } else {
          mine.push_back(user);
        }
      }
      handedOver.arrive_and_wait();
      // Another thread's blocks, released here: their owners may never
      // come back to finish them before the teardown.
      for (void* user : handover[t]) TrackedRelease(&user, 1);
      for (void* user : mine) leaked[t].push_back(IdOf(user));
      reachedTeardown.count_down();
      if (t % 2 == 0) return;  // ends with its blocks live
      tornDown.wait();
      // Still running after the teardown: one of its blocks released.
      releasedAfter[t] = IdOf(mine.back());
      TrackedRelease(&mine.back(), 1);
    });
  }
  reachedTeardown.wait();
  for (int t = 0; t < kThreads; t += 2) threads[t].join();
  delete collector;
  tornDown.count_down();
  for (int t = 1; t < kThreads; t += 2) threads[t].join();
  for (int t = 0; t < kThreads; ++t) {
    for (uint32_t id : leaked[t]) Fact("leaked" + std::to_string(id), "1");
    if (releasedAfter[t] != 0) Fact("after" + std::to_string(releasedAfter[t]), "1");
  }
  Fact("allocations", std::to_string(kThreads * kBlocksEach));
  return 0;
}

TEST(ReportsThreads, EveryLeakOfEveryThreadOnceInIdOrderWithTheExactTotal) {
  ChildPlaces places;
  const ChildResult child = RunChild([&] {
    places.Enter();
    return ThreadsAroundTeardown();
  });
  ASSERT_EQ(child.status, 0);
  std::set<uint32_t> expectedLeaks, expectedAfter;
  for (const auto& [key, value] : child.facts) {
    if (key.rfind("leaked", 0) == 0) expectedLeaks.insert(static_cast<uint32_t>(std::stoul(key.substr(6))));
    if (key.rfind("after", 0) == 0) expectedAfter.insert(static_cast<uint32_t>(std::stoul(key.substr(5))));
  }
  ASSERT_EQ(expectedLeaks.size(), static_cast<size_t>(kThreads * kBlocksEach / 2));
  ASSERT_EQ(expectedAfter.size(), static_cast<size_t>(kThreads / 2));

  std::vector<uint32_t> atTeardown, afterTeardown;
  bool inReport = false;
  std::string total;
  for (const std::string& message : SinkMessages(places.sink)) {
    if (message == " Starting memory allocation tracking reporting ") inReport = true;
    if (message == " Completed memory allocation tracking reporting ") inReport = false;
    if (message.rfind("Total number of allocations tracked: ", 0) == 0) total = message;
    if (message.rfind("MemoryLeak ", 0) != 0) continue;
    (inReport ? atTeardown : afterTeardown).push_back(FieldOf(message, "id"));
    EXPECT_EQ(FieldOf(message, "release"), inReport ? 0u : 1u) << message;
  }
  EXPECT_EQ(total, "Total number of allocations tracked: " + child.facts.at("allocations") + "\n");
  EXPECT_TRUE(std::is_sorted(atTeardown.begin(), atTeardown.end())) << "in id order";
  EXPECT_EQ(std::adjacent_find(atTeardown.begin(), atTeardown.end()), atTeardown.end()) << "each once";
  EXPECT_EQ(std::set<uint32_t>(atTeardown.begin(), atTeardown.end()), expectedLeaks);
  EXPECT_EQ(std::set<uint32_t>(afterTeardown.begin(), afterTeardown.end()), expectedAfter);
  EXPECT_EQ(afterTeardown.size(), expectedAfter.size());

  // Both files hold the same records in the same order: the teardown's,
  // then the releases after it.
  const ReportIds ids = ReportIdsIn(places.tmp);
  ASSERT_TRUE(ids.Found);
  std::vector<uint32_t> all = atTeardown;
  all.insert(all.end(), afterTeardown.begin(), afterTeardown.end());
  EXPECT_TRUE(ids.WholeImages);
  EXPECT_EQ(ids.Images, all);
  EXPECT_EQ(ids.Records, all);
}

// More lists than the merge keeps on its stack (64), most of them shorter
// than its look-ahead, one long one whose later id runs come after every
// other list's: 70 threads leave 1 to 6 blocks each, all alive at once so
// that each has a list of its own, then the first leaves 600 more. The
// report holds every block once, in id order, in both files.
int ManyListsAtTeardown() {
  constexpr int kListThreads = 70;
  constexpr int kLongTail = 600;
  if (!ConfigureTracking(1)) return 3;
  auto* collector = new VQMemCollector();
  const void* owner = CallSite();
  std::barrier allListed(kListThreads);
  std::latch shortDone(kListThreads - 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kListThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1 + t % 6; ++i) {
        if (TrackedAllocate(16, 1, owner, nullptr) == nullptr) ++failures;
      }
      allListed.arrive_and_wait();
      if (t != 0) {
        shortDone.count_down();
        return;
      }
      shortDone.wait();
      for (int i = 0; i < kLongTail; ++i) {
        if (TrackedAllocate(16, 1, owner, nullptr) == nullptr) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  delete collector;
  int blocks = kLongTail;
  for (int t = 0; t < kListThreads; ++t) blocks += 1 + t % 6;
  Fact("blocks", std::to_string(blocks));
  return failures.load() == 0 ? 0 : 4;
}

TEST(ReportsThreads, MoreListsThanTheMergeKeepsOnItsStackAndListsShorterThanItsLookAhead) {
  ChildPlaces places;
  const ChildResult child = RunChild([&] {
    places.Enter();
    unsetenv("PLATFORM_DEBUG_SINK");  // the files are this case's subject
    return ManyListsAtTeardown();
  });
  ASSERT_EQ(child.status, 0);
  const size_t blocks = std::stoul(child.facts.at("blocks"));
  const ReportIds ids = ReportIdsIn(places.tmp);
  ASSERT_TRUE(ids.Found);
  ASSERT_EQ(ids.Images.size(), blocks);
  EXPECT_EQ(std::adjacent_find(ids.Images.begin(), ids.Images.end(), std::greater_equal<uint32_t>()),
            ids.Images.end())
      << "every block once, in id order";
  EXPECT_EQ(ids.Records, ids.Images);
}

}  // namespace
