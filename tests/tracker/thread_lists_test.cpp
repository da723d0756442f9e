// The per-thread live lists on real threads, real pages and a real debug
// sink: a block released by another thread than its allocator, in every
// mode, finished by its owner's next call, by a walk, or at once when its
// owner has ended; a thread that ends with live blocks and the thread that
// takes its list over; a break id on one thread; the in-use dump of
// several threads' blocks; the first calls of many threads at once; walks
// while threads allocate; releases after teardown from other threads.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "tracker/block_allocator.h"
#include "tracker/collector.h"
#include "support/thread_state.h"
#include "tracker/live_walk.h"
#include "tracker_test_support.h"

namespace {

using tracker_test::TrackerEnvironment;
using tracker_test::TrackerKey;
using tracker_test::WalkLiveList;

void UseMode(int32_t mode) {
  SetMode(mode);
  TrackingEnabled();
}

uint8_t* Tracked(uint64_t size, uint32_t* id = nullptr) {
  uint32_t ignored = 0;
  return static_cast<uint8_t*>(
      TrackedAllocate(size, 1, __builtin_return_address(0), id != nullptr ? id : &ignored));
}

void Release(void* pointer) { TrackedRelease(&pointer, 1); }

// Whether pages that a guard-page block had are still mapped.
bool Mapped(void* raw) {
  MEMORY_BASIC_INFORMATION info{};
  return VirtualQuery(raw, &info, sizeof info) == sizeof info;
}

size_t Violations(const std::vector<std::string>& messages, uint32_t id) {
  const std::string idField = "id=\"" + std::to_string(id) + "\"";
  size_t count = 0;
  for (const std::string& message : messages) {
    count += message.rfind("MemoryAccessViolation ", 0) == 0 && message.find(idField) != std::string::npos &&
             message.find("overrun=\"1\"") != std::string::npos;
  }
  return count;
}

// Who finishes a release that another thread made.
enum class Finisher {
  OwnerNextCall,  // the owner, at its next list operation
  Walk,           // a walk (IsIdFree) before the owner comes back
  OwnerEnded,     // nobody later: the owner had ended, so the release unlinks at once
};

struct CrossCase {
  const char* name;
  int32_t mode;
  Finisher finisher;
  bool damage;  // a byte written past the user data before the release
};

const CrossCase kCrossCases[] = {
    {"Mode1OwnerNextCall", 1, Finisher::OwnerNextCall, false},
    {"Mode1Walk", 1, Finisher::Walk, false},
    {"Mode1OwnerEnded", 1, Finisher::OwnerEnded, false},
    {"Mode2OwnerNextCall", 2, Finisher::OwnerNextCall, false},
    {"Mode2Walk", 2, Finisher::Walk, false},
    {"Mode2OwnerEnded", 2, Finisher::OwnerEnded, false},
    {"Mode3OwnerNextCallDamaged", 3, Finisher::OwnerNextCall, true},
    {"Mode3WalkDamaged", 3, Finisher::Walk, true},
    {"Mode3OwnerEndedDamaged", 3, Finisher::OwnerEnded, true},
    {"Mode4OwnerNextCall", 4, Finisher::OwnerNextCall, false},
    {"Mode4WalkDamaged", 4, Finisher::Walk, true},
    {"Mode4OwnerEnded", 4, Finisher::OwnerEnded, false},
};

class TrackerCrossThreadRelease : public ::testing::TestWithParam<CrossCase> {
 protected:
  void SetUp() override {
    // Violation records create report files: in a directory of this test's.
    reports_ = environment_.registryDir() + "/reports";
    mkdir(reports_.c_str(), 0700);
    setenv("TMPDIR", reports_.c_str(), 1);
    ASSERT_TRUE(tracker_test::NoLiveBlocks());
  }
  void TearDown() override {
    EXPECT_TRUE(tracker_test::NoLiveBlocks());
    unsetenv("TMPDIR");
  }
  TrackerEnvironment environment_;
  std::string reports_;
};

// The block leaves the lists with its release, whoever made it; its memory
// goes back when its owner finishes the release (or a walk does, or at
// once when the owner has ended), and a damaged guard is reported once.
TEST_P(TrackerCrossThreadRelease, ReleasedOnAnotherThread) {
  const CrossCase& c = GetParam();
  UseMode(c.mode);
  uint32_t id = 0;
  uint8_t* user = nullptr;
  std::latch allocated(1), released(1), ownerCalled(1), finished(1);
  std::thread owner([&] {
    user = Tracked(40, &id);
    allocated.count_down();
    if (c.finisher == Finisher::OwnerEnded) return;
    released.wait();
    if (c.finisher == Finisher::OwnerNextCall) {
      // Its next list operation finishes the release left for it.
      Release(Tracked(8));
      ownerCalled.count_down();
    }
    finished.wait();
  });
  allocated.wait();
  if (c.finisher == Finisher::OwnerEnded) owner.join();
  ASSERT_NE(user, nullptr);
  BlockHeader* header = HeaderOf(user);
  void* raw = header->RawBlock;
  if (c.damage) user[40] = 0x11;

  Release(user);
  if (c.finisher == Finisher::OwnerEnded) {
    EXPECT_EQ(tracker_test::OwnHead(), nullptr) << "nothing joined this thread's list";
    if (c.mode == 2) {
      EXPECT_FALSE(Mapped(raw)) << "an ended owner's block goes back at once";
    }
  } else {
    EXPECT_EQ(OwnerListOf(header), nullptr) << "the block waits on its owner's pending chain";
    if (c.mode == 2) {
      EXPECT_TRUE(Mapped(raw)) << "only the owner gives it back";
    }
    EXPECT_EQ(Violations(environment_.Messages(), id), 0u) << "reported by whoever unlinks it";
    released.count_down();
    if (c.finisher == Finisher::OwnerNextCall) {
      // Finished by the owner, before any walk could do it.
      ownerCalled.wait();
      if (c.mode == 2) {
        EXPECT_FALSE(Mapped(raw)) << "the owner gave it back";
      }
      EXPECT_EQ(Violations(environment_.Messages(), id), c.damage ? 1u : 0u) << "the owner reported it";
    }
  }
  EXPECT_TRUE(IsIdFree(id));
  if (c.mode == 2) {
    EXPECT_FALSE(Mapped(raw));
  }
  EXPECT_EQ(Violations(environment_.Messages(), id), c.damage ? 1u : 0u);
  if (c.finisher != Finisher::OwnerEnded) {
    finished.count_down();
    owner.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackerCrossThreadRelease, ::testing::ValuesIn(kCrossCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that ends keeps its blocks listed; the next thread takes its
// list over and its ids run on, so a thread alone at a time counts 1, 2,
// 3... across threads; many threads one after the other keep one list.
int EndedThreadsInChild() {
  UseMode(1);
  uint8_t* kept[2] = {};
  std::thread first([&] {
    kept[0] = Tracked(40);
    kept[1] = Tracked(24);
    Release(Tracked(8));  // id 3
  });
  first.join();
  const auto afterFirst = WalkLiveList();
  if (afterFirst.size() != 2 || afterFirst[0]->Id != 1 || afterFirst[1]->Id != 2) return 2;
  uint32_t nextId = 0;
  std::thread second([&] { Release(Tracked(16, &nextId)); });
  second.join();
  if (nextId != 4) return 3;
  for (int t = 0; t < 50; ++t) std::thread([] { Release(Tracked(8)); }).join();
  size_t lists = 0;
  {
    LiveWalk walk;
    for (LiveList* list = FirstList(); list != nullptr; list = list->NextList) ++lists;
  }
  if (lists != 1) return 4;
  if (tracker_test::IdsSoFar() != 54) return 5;
  // The ended threads' blocks go back from here.
  Release(kept[1]);
  Release(kept[0]);
  if (!tracker_test::NoLiveBlocks()) return 6;
  return 0;
}

TEST(TrackerEndedThreads, ListKeptAndTakenOver) {
  TrackerEnvironment environment;
  tracker_test::FreshChild child;
  EXPECT_EXIT(_exit(EndedThreadsInChild()), ::testing::ExitedWithCode(0), "");
}

// A break id of N on a thread alone stops at that thread's N-th
// allocation: the dump lists the N - 1 before it.
int BreakIdOnOneThreadInChild() {
  UseMode(3);
  SetBreakId(5);
  std::vector<uint8_t*> blocks;
  std::thread worker([&] {
    for (int i = 0; i < 7; ++i) blocks.push_back(Tracked(10));
  });
  worker.join();
  const uint32_t fifth = HeaderOf(blocks[4])->Id;
  for (uint8_t* block : blocks) Release(block);
  return fifth == 5 ? 0 : 2;
}

TEST(TrackerBreakId, StopsAtTheNthAllocationOfOneThread) {
  TrackerEnvironment environment;
  tracker_test::FreshChild child;
  EXPECT_EXIT(_exit(BreakIdOnOneThreadInChild()), ::testing::ExitedWithCode(0), "");
  const auto messages = environment.Messages();
  EXPECT_EQ(TrackerEnvironment::CountContaining(messages, "allocations active"), 1u);
  EXPECT_EQ(TrackerEnvironment::CountContaining(messages, "4 allocations active, consuming 40 bytes"), 1u);
}

// The in-use dump lists the live blocks of every thread, ended or running,
// in id order, once each, and leaves out a block released by another
// thread whose owner has not yet finished it.
TEST(TrackerInUseDump, BlocksOfSeveralThreadsInIdOrder) {
  TrackerEnvironment environment;
  UseMode(1);
  constexpr int kThreads = 3;
  std::vector<std::vector<uint8_t*>> blocks(kThreads);
  std::barrier turn(kThreads);
  std::latch dumped(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        blocks[t].push_back(Tracked(static_cast<uint64_t>(8 * (t + 1))));
        turn.arrive_and_wait();
      }
      if (t != 0) dumped.wait();  // thread 0 ends; the others run on
    });
  }
  threads[0].join();
  // Another thread's block released here waits for its running owner.
  Release(blocks[1][3]);
  blocks[1].pop_back();
  std::set<uint32_t> expected;
  uint64_t bytes = 0;
  for (const auto& own : blocks) {
    for (uint8_t* user : own) {
      expected.insert(HeaderOf(user)->Id);
      bytes += HeaderOf(user)->Size;
    }
  }
  const size_t before = environment.Messages().size();
  DumpLiveBlocks();
  const auto messages = environment.Messages();
  std::vector<uint32_t> listed;
  for (size_t i = before; i < messages.size(); ++i) {
    if (messages[i].rfind("MemoryInUse ", 0) != 0) continue;
    const size_t at = messages[i].find(" id=\"") + 5;
    listed.push_back(static_cast<uint32_t>(std::stoul(messages[i].substr(at))));
  }
  EXPECT_EQ(std::set<uint32_t>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(listed.size(), expected.size()) << "each block once";
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << "in id order across the threads";
  EXPECT_EQ(messages.back(), std::to_string(expected.size()) + " allocations active, consuming " +
                                 std::to_string(bytes) + " bytes\r\n");
  dumped.count_down();
  for (int t = 1; t < kThreads; ++t) threads[t].join();
  for (const auto& own : blocks) {
    for (uint8_t* user : own) Release(user);
  }
  EXPECT_TRUE(tracker_test::NoLiveBlocks());
}

// The first tracked calls of many threads at once: each thread a list of
// its own, ids unique and counted exactly, every block found by a walk.
int ColdFirstCallsInChild() {
  UseMode(3);
  constexpr int kThreads = 32;
  constexpr int kBlocks = 20;
  std::barrier start(kThreads);
  std::vector<std::vector<uint8_t*>> blocks(kThreads);
  std::vector<std::thread> threads;
  std::latch done(kThreads), leave(1);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kBlocks; ++i) blocks[t].push_back(Tracked(16));
      done.count_down();
      leave.wait();
    });
  }
  done.wait();
  std::set<LiveList*> lists;
  std::set<uint32_t> ids;
  for (const auto& own : blocks) {
    std::set<LiveList*> ofThread;
    for (uint8_t* user : own) {
      ofThread.insert(OwnerListOf(HeaderOf(user)));
      ids.insert(HeaderOf(user)->Id);
    }
    if (ofThread.size() != 1) return 2;
    lists.insert(*ofThread.begin());
  }
  int result = 0;
  if (lists.size() != static_cast<size_t>(kThreads)) result = 3;
  if (ids.size() != static_cast<size_t>(kThreads * kBlocks)) result = 4;
  if (tracker_test::IdsSoFar() != kThreads * kBlocks) result = 5;
  if (WalkLiveList().size() != static_cast<size_t>(kThreads * kBlocks)) result = 6;
  leave.count_down();
  for (std::thread& thread : threads) thread.join();
  for (const auto& own : blocks) {
    for (uint8_t* user : own) Release(user);
  }
  if (!tracker_test::NoLiveBlocks()) result = 7;
  return result;
}

TEST(TrackerFirstCalls, ManyThreadsAtOnceGetListsOfTheirOwn) {
  TrackerEnvironment environment;
  tracker_test::FreshChild child;
  EXPECT_EXIT(_exit(ColdFirstCallsInChild()), ::testing::ExitedWithCode(0), "");
}

// Walks while threads allocate, release their own blocks and each
// other's: every walk sees consistent lists in id order, and nothing is
// lost or given back twice.
TEST(TrackerWalks, WhileThreadsAllocateAndReleaseAcrossThreads) {
  TrackerEnvironment environment;
  UseMode(4);
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::mutex handoverLock;
  std::vector<std::vector<uint8_t*>> handover(kThreads);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t*> mine;
      for (int i = 0; i < kRounds; ++i) {
        uint8_t* user = Tracked(1 + static_cast<uint64_t>(i % 100));
        if (user == nullptr) continue;
        if (i % 3 == 0) {
          std::lock_guard<std::mutex> guard(handoverLock);
          handover[(t + 1) % kThreads].push_back(user);
        } else {
          mine.push_back(user);
        }
        if (mine.size() > 8) {
          Release(mine.front());
          mine.erase(mine.begin());
        }
        std::vector<uint8_t*> given;
        {
          std::lock_guard<std::mutex> guard(handoverLock);
          given.swap(handover[t]);
        }
        for (uint8_t* block : given) Release(block);
      }
      for (uint8_t* block : mine) Release(block);
      running.fetch_sub(1);
    });
  }
  // Each walk checks the lists and their merge while it has them to
  // itself; its blocks may be gone as soon as it ends.
  int walks = 0;
  while (running.load() > 0 || walks < 10) {
    WalkLiveList();
    ++walks;
  }
  for (std::thread& thread : threads) thread.join();
  for (auto& given : handover) {
    for (uint8_t* block : given) Release(block);
  }
  EXPECT_TRUE(tracker_test::NoLiveBlocks());
}

// A thread that waited for a walk has its list operation done before the
// next walk begins, even when the walker starts that walk at once: the
// block it linked is in the second walk.
TEST(TrackerWalks, AThreadThatWaitedForAWalkGoesBeforeTheNextWalk) {
  TrackerEnvironment environment;
  UseMode(1);
  std::atomic<pid_t> allocatorId{0};
  std::latch listMade(1), walking(1);
  std::atomic<uint8_t*> first{nullptr}, second{nullptr};
  std::thread allocator([&] {
    first.store(Tracked(24));  // its list is made before the walks
    listMade.count_down();
    walking.wait();
    allocatorId.store(test_support::CurrentThreadId());
    second.store(Tracked(24));
  });
  listMade.wait();
  {
    LiveWalk walk;
    walking.count_down();
    while (!test_support::AllAsleep({allocatorId.load()})) std::this_thread::yield();
  }
  size_t seen = 0;
  {
    LiveWalk walk;
    seen = WalkLiveList().size();
  }
  allocator.join();
  EXPECT_EQ(seen, 2u);
  Release(first.load());
  Release(second.load());
  EXPECT_TRUE(tracker_test::NoLiveBlocks());
}

// After teardown blocks of other threads, ended or running, are still
// reported one record each at their release, from whichever thread
// releases them; the closing banner follows the last.
int ReleasesAfterTeardownInChild() {
  UseMode(1);
  auto* collector = new VQMemCollector();
  uint8_t* ofEnded = nullptr;
  uint8_t* ofRunning = nullptr;
  std::thread ended([&] { ofEnded = Tracked(40); });
  ended.join();
  std::latch allocated(1), torn(1), releasedByOwner(1);
  std::thread running([&] {
    ofRunning = Tracked(24);
    allocated.count_down();
    torn.wait();
    Release(ofEnded);  // another thread's block, released by this one
    releasedByOwner.count_down();
  });
  allocated.wait();
  delete collector;
  if (!TornDown.load()) return 2;
  torn.count_down();
  releasedByOwner.wait();
  running.join();
  if (tracker_test::NoLiveBlocks()) return 3;
  Release(ofRunning);
  if (!tracker_test::NoLiveBlocks()) return 4;
  std::exit(0);
}

TEST(TrackerAfterTeardown, ReleasesFromOtherThreadsAreReportedOneEach) {
  TrackerEnvironment environment;
  const std::string reports = environment.registryDir() + "/reports";
  if (std::getenv(TrackerEnvironment::kInheritVariable) == nullptr) {
    ASSERT_EQ(mkdir(reports.c_str(), 0700), 0);
    setenv("TMPDIR", reports.c_str(), 1);
  }
  {
    tracker_test::FreshChild child;
    EXPECT_EXIT(ReleasesAfterTeardownInChild(), ::testing::ExitedWithCode(0), "");
  }
  unsetenv("TMPDIR");
  const auto messages = environment.Messages();
  EXPECT_EQ(TrackerEnvironment::CountContaining(messages, "Memory was leaked"), 1u);
  EXPECT_EQ(TrackerEnvironment::CountContaining(messages, " Reporting releases after tear down"), 1u);
  EXPECT_EQ(TrackerEnvironment::CountContaining(messages, " Completed reporting of releases after tear down"), 1u);
  std::vector<std::string> released;
  for (const std::string& message : messages) {
    if (message.rfind("MemoryLeak ", 0) == 0 && message.find("release=\"1\"") != std::string::npos) {
      released.push_back(message);
    }
  }
  ASSERT_EQ(released.size(), 2u);
  EXPECT_NE(released[0].find("size=\"40\""), std::string::npos) << released[0];
  EXPECT_NE(released[1].find("size=\"24\""), std::string::npos) << released[1];
  // The closing banner comes after the last record.
  const auto last = std::find(messages.begin(), messages.end(), released[1]);
  const auto closing =
      std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
        return message.find(" Completed reporting of releases after tear down") != std::string::npos;
      });
  EXPECT_LT(last, closing);
}

}  // namespace
