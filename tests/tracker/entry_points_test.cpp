// The tracked and plain entry points, their binding, and the live-block
// list, against real heaps, real threads and a real debug sink.
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer run-time's count of bytes its allocator hands out now.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <barrier>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "tracker/block_allocator.h"
#include "tracker/collector.h"
#include "tracker_test_support.h"

namespace {

using tracker_test::TrackerEnvironment;
using tracker_test::TrackerKey;
using tracker_test::WalkLiveList;

void UseMode(int32_t mode) {
  SetMode(mode);
  TrackingEnabled();
}

uint8_t* Tracked(uint64_t size, int32_t arrayForm = 1, uint32_t* id = nullptr) {
  uint32_t ignored = 0;
  return static_cast<uint8_t*>(
      TrackedAllocate(size, arrayForm, __builtin_return_address(0), id != nullptr ? id : &ignored));
}

void Release(void* pointer, int32_t arrayForm = 1) { TrackedRelease(&pointer, arrayForm); }

// Every test starts and must end with an empty live list.
class TrackerEntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tracker_test::NoLiveBlocks()) << "a test before this one leaked a block";
  }
  void TearDown() override {
    EXPECT_TRUE(tracker_test::NoLiveBlocks());
    EXPECT_EQ(tracker_test::OwnHead(), nullptr);
    EXPECT_EQ(tracker_test::OwnTail(), nullptr);
  }
  TrackerEnvironment environment;
};

// Zero bytes: null on the plain path and in the header modes, a block of its
// own in the page mode.
TEST_F(TrackerEntryPoints, ZeroByteRequests) {
  struct {
    int32_t mode;
    bool block;
  } cases[] = {{1, false}, {2, true}, {3, false}, {4, false}};
  for (const auto& c : cases) {
    UseMode(c.mode);
    uint32_t before = tracker_test::IdsSoFar();
    uint8_t* user = Tracked(0);
    EXPECT_EQ(user != nullptr, c.block) << "mode " << c.mode;
    EXPECT_EQ(tracker_test::IdsSoFar(), before + (c.block ? 1 : 0));
    if (user != nullptr) {
      EXPECT_EQ(HeaderOf(user)->TailGuardSize, kGuardSize);
      Release(user);
    }
  }
  EXPECT_EQ(PlainAllocate(0, 1, nullptr, nullptr), nullptr);
}

TEST_F(TrackerEntryPoints, FailSizeRefusesWithoutAnId) {
  UseMode(3);
  SetFailSize(4096);
  const uint32_t next = tracker_test::NextIdsOfThisThread(1);
  uint32_t before = tracker_test::IdsSoFar();
  EXPECT_EQ(Tracked(4096), nullptr);
  EXPECT_EQ(Tracked(100000), nullptr);
  EXPECT_EQ(tracker_test::IdsSoFar(), before);
  uint8_t* user = Tracked(4095);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(HeaderOf(user)->Id, next) << "the refused ones took no id";
  EXPECT_EQ(tracker_test::IdsSoFar(), before + 1);
  Release(user);
}

TEST_F(TrackerEntryPoints, NullReleasesBindNothing) {
  ResetBindings();
  ReleaseEntry(nullptr, 0);
  ReleaseEntry(nullptr, 1);
  EXPECT_EQ(BoundRelease.load(), nullptr);
  EXPECT_EQ(BoundAllocate.load(), nullptr);
}

// Released in the other form: a breakpoint under a debugger, and the block
// stays listed until it is released in its own form.
TEST_F(TrackerEntryPoints, WrongFormReleaseKeepsBlockListed) {
  setenv("PLATFORM_DEBUGGER_SIMULATE", "1", 1);
  UseMode(3);
  struct {
    int32_t allocatedAs;
    int32_t releasedAs;
  } cases[] = {{1, 0}, {0, 1}};
  for (const auto& c : cases) {
    uint32_t id = 0;
    uint8_t* user = Tracked(40, c.allocatedAs, &id);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(HeaderOf(user)->ArrayForm, static_cast<uint32_t>(c.allocatedAs));
    size_t breaks = TrackerEnvironment::CountContaining(environment.Messages(), "DebugBreak");
    Release(user, c.releasedAs);
    EXPECT_FALSE(IsIdFree(id));
    EXPECT_EQ(WalkLiveList().size(), 1u);
    EXPECT_EQ(TrackerEnvironment::CountContaining(environment.Messages(), "DebugBreak"), breaks + 1);
    Release(user, c.allocatedAs);
    EXPECT_TRUE(IsIdFree(id));
  }
  // An address the tracker never handed out is left alone, with a break.
  alignas(16) uint8_t buffer[1024] = {};
  size_t breaks = TrackerEnvironment::CountContaining(environment.Messages(), "DebugBreak");
  Release(buffer + 512);
  EXPECT_EQ(TrackerEnvironment::CountContaining(environment.Messages(), "DebugBreak"), breaks + 1);
}

// Three blocks A, B, C: releases from the head, the tail and the last one.
TEST_F(TrackerEntryPoints, ListOrderAfterReleases) {
  UseMode(1);
  uint8_t* a = Tracked(40);
  uint8_t* b = Tracked(24);
  uint8_t* c = Tracked(16);
  BlockHeader* ha = HeaderOf(a);
  BlockHeader* hb = HeaderOf(b);
  BlockHeader* hc = HeaderOf(c);
  EXPECT_EQ(WalkLiveList(), (std::vector<BlockHeader*>{ha, hb, hc}));

  Release(a);
  EXPECT_EQ(tracker_test::OwnHead(), hb);
  EXPECT_EQ(hb->Prev, nullptr);
  EXPECT_EQ(WalkLiveList(), (std::vector<BlockHeader*>{hb, hc}));
  Release(c);
  EXPECT_EQ(tracker_test::OwnTail(), hb);
  EXPECT_EQ(hb->Next, nullptr);
  Release(b);
  EXPECT_EQ(tracker_test::OwnHead(), nullptr);
  EXPECT_EQ(tracker_test::OwnTail(), nullptr);

  // And from the middle.
  a = Tracked(8);
  b = Tracked(8);
  c = Tracked(8);
  Release(b);
  EXPECT_EQ(WalkLiveList(), (std::vector<BlockHeader*>{HeaderOf(a), HeaderOf(c)}));
  Release(a);
  Release(c);
}

TEST_F(TrackerEntryPoints, BlockSizeAndIdFreedom) {
  UseMode(3);
  ResetBindings();
  uint32_t id = 0;
  uint8_t* user = Tracked(40, 1, &id);
  EXPECT_EQ(BlockSize(user), 40u);
  EXPECT_EQ(BoundSize.load(), &TrackedSize);
  alignas(16) uint8_t buffer[1024] = {};
  EXPECT_EQ(BlockSize(buffer + 512), 0u);
  EXPECT_EQ(BlockSize(nullptr), 0u);
  EXPECT_TRUE(IsIdFree(0));
  EXPECT_FALSE(IsIdFree(id));
  Release(user);
  EXPECT_TRUE(IsIdFree(id));

  // Plain blocks answer their heap's size of the block.
  UseMode(1);
  void* fromHeap = PlainAllocate(100, 1, nullptr, nullptr);
  EXPECT_EQ(PlainSize(fromHeap), 100u);
  SetMode(0);
  void* fromMalloc = PlainAllocate(100, 1, nullptr, nullptr);
  EXPECT_GE(PlainSize(fromMalloc), 100u);
  EXPECT_EQ(TrackedSize(fromMalloc), PlainSize(fromMalloc));
  PlainRelease(&fromHeap, 1);
  EXPECT_EQ(fromHeap, nullptr);
  PlainRelease(&fromMalloc, 1);
}

// The dump for the break id runs before the block is linked: it lists the
// blocks before it only. The sink carries the dump's totals line.
TEST_F(TrackerEntryPoints, BreakIdDumpsEarlierBlocksOnly) {
  UseMode(3);
  SetBreakId(tracker_test::NextIdsOfThisThread(3) + 2);
  uint8_t* first = Tracked(40);
  uint8_t* second = Tracked(24);
  EXPECT_EQ(TrackerEnvironment::CountContaining(environment.Messages(), "allocations active"), 0u);
  uint8_t* third = Tracked(16);
  const auto messages = environment.Messages();
  EXPECT_EQ(TrackerEnvironment::CountContaining(messages, "allocations active"), 1u);
  EXPECT_EQ(TrackerEnvironment::CountContaining(messages, "2 allocations active, consuming 64 bytes"), 1u);
  EXPECT_EQ(WalkLiveList().size(), 3u) << "the third block is linked after the dump";
  Release(first);
  Release(second);
  Release(third);
}

// Blocks of one kind of binding released through the other go back the
// right way: nothing stays listed, nothing is freed twice.
TEST_F(TrackerEntryPoints, MixedBindingsGiveBlocksBack) {
  SetMode(0);
  void* plain = PlainAllocate(64, 1, nullptr, nullptr);
  ASSERT_TRUE(IsPlainBlock(plain));
  UseMode(3);
  uint32_t id = 0;
  void* tracked = Tracked(64, 1, &id);
  EXPECT_FALSE(IsPlainBlock(tracked));
  EXPECT_EQ(TrackedSize(plain), PlainSize(plain));
  EXPECT_EQ(PlainSize(tracked), 64u);

  void* place = plain;
  TrackedRelease(&place, 1);
  EXPECT_FALSE(IsIdFree(id));
  place = tracked;
  PlainRelease(&place, 1);
  EXPECT_TRUE(IsIdFree(id)) << "the tracked block left the list";
}

// The bindings follow TrackingEnabled() at their first call, and again after
// ResetBindings; the operators' entry points allocate through them.
TEST_F(TrackerEntryPoints, BindingAndResetBindings) {
  ResetBindings();
  SetMode(0);
  void* plain = AllocateEntry(32, 1, nullptr);
  EXPECT_EQ(BoundAllocate.load(), &PlainAllocate);
  EXPECT_TRUE(IsPlainBlock(plain));
  EXPECT_NE(ActiveCollector.load(), nullptr) << "the allocation binder made a collector active";

  UseMode(3);
  EXPECT_EQ(BoundAllocate.load(), &PlainAllocate) << "a mode change does not re-bind";
  ResetBindings();
  EXPECT_EQ(BoundAllocate.load(), nullptr);
  uint8_t* tracked = static_cast<uint8_t*>(AllocateEntry(32, 1, reinterpret_cast<void*>(0x42)));
  EXPECT_EQ(BoundAllocate.load(), &TrackedAllocate);
  ASSERT_NE(HeaderOf(tracked), nullptr);
  EXPECT_EQ(HeaderOf(tracked)->Owner, reinterpret_cast<void*>(0x42));
  EXPECT_EQ(HeaderOf(tracked)->ArrayForm, 1u);

  ReleaseEntry(tracked, 1);
  EXPECT_EQ(BoundRelease.load(), &TrackedRelease);
  ReleaseEntry(plain, 1);
  EXPECT_TRUE(tracker_test::NoLiveBlocks());
}

// With no strategy to be had (Mode outside 1 to 4 while the tracked path
// is bound) allocation is refused and a live block still goes back. The
// block comes from the run-time heap: SetMode(9) clears Heap, which a block
// of Source 0 would need.
TEST_F(TrackerEntryPoints, NoStrategyRefusesButStillReleases) {
  UseMode(4);
  uint32_t id = 0;
  uint8_t* user = Tracked(40, 1, &id);
  ASSERT_NE(user, nullptr);
  SetMode(9);
  EXPECT_EQ(Tracked(40), nullptr);
  EXPECT_EQ(TrackedSize(user), 40u);
  Release(user);
  EXPECT_TRUE(IsIdFree(id));
}

// Bytes the run-time heap holds for the program now. Under a sanitizer
// its own allocator answers; otherwise the block is large enough
// for the run-time heap to map it on its own, and mapped bytes are counted.
size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().hblkhd;
#endif
}

// A block from Heap (Source 0) whose Heap was cleared since (SetMode to a
// mode without one) still goes back to the process heap, where every such
// block came from.
int ReleaseWithoutHeapInChild() {
  constexpr size_t kBlock = 4 << 20;
  UseMode(3);
  const size_t before = HeapBytesInUse();
  uint8_t* user = Tracked(kBlock);
  if (user == nullptr) return 3;
  BlockHeader* header = HeaderOf(user);
  if (header->Source != SourceHeap) return 4;
  if (HeapBytesInUse() < before + kBlock) return 5;
  SetMode(4);
  if (Settings.Heap.load() != nullptr) return 6;
  Release(user);
  if (!tracker_test::NoLiveBlocks()) return 7;
  if (HeapBytesInUse() >= before + kBlock) return 8;
  return 0;
}

TEST(TrackerHeapRule, SourceHeapBlockWithoutHeapGoesBackToTheProcessHeap) {
  TrackerEnvironment environment;
  tracker_test::FreshChild child;
  // The exit status names the step that went wrong.
  EXPECT_EXIT(std::exit(ReleaseWithoutHeapInChild()), ::testing::ExitedWithCode(0), "");
}

// A mode-2 block that fell back to the unguarded layout is not reported
// damaged at its release.
TEST_F(TrackerEntryPoints, FallbackBlockIsNotReportedDamaged) {
  UseMode(2);
  ASSERT_TRUE(InjectFault("VirtualAlloc", 0, ERROR_NOT_ENOUGH_MEMORY));
  uint8_t* user = Tracked(40);
  ASSERT_NE(user, nullptr);
  ASSERT_FALSE(HasGuards(*HeaderOf(user)));
  std::memset(HeaderOf(user)->HeadGuard, 0x11, kGuardSize);
  size_t before = environment.Messages().size();
  Release(user);
  EXPECT_EQ(environment.Messages().size(), before) << "no guard report for an unguarded block";
}

// Many threads allocating and releasing at once in each tracked mode:
// every id unique and counted, each thread's ids rising in its own order,
// every list consistent, the merged walk in id order, nothing lost. The
// threads end with blocks live, which this thread then releases from
// their ended threads' lists.
class TrackerConcurrentEntryPoints : public TrackerEntryPoints, public ::testing::WithParamInterface<int32_t> {};

TEST_P(TrackerConcurrentEntryPoints, IdsUniqueListConsistent) {
  UseMode(GetParam());
  constexpr int kThreads = 8;
  const int perThread = GetParam() == 2 ? 300 : 2000;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::vector<uint8_t*>> kept(kThreads);
  std::barrier start(kThreads);
  const uint32_t before = tracker_test::IdsSoFar();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      start.arrive_and_wait();
      for (int i = 0; i < perThread; ++i) {
        uint32_t id = 0;
        uint8_t* user = Tracked(1 + random() % 300, 1, &id);
        if (user == nullptr) continue;
        std::memset(user, t, HeaderOf(user)->Size);
        ids[t].push_back(id);
        if (random() % 2 == 0) {
          kept[t].push_back(user);
        } else {
          Release(user);
        }
        if (!kept[t].empty() && random() % 3 == 0) {
          size_t pick = random() % kept[t].size();
          Release(kept[t][pick]);
          kept[t].erase(kept[t].begin() + static_cast<long>(pick));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<uint32_t> all;
  std::set<BlockHeader*> expectedLive;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ids[t].size(), static_cast<size_t>(perThread)) << "no allocation failed";
    all.insert(all.end(), ids[t].begin(), ids[t].end());
    for (uint8_t* user : kept[t]) expectedLive.insert(HeaderOf(user));
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(std::is_sorted(ids[t].begin(), ids[t].end())) << "thread " << t << "'s ids in its order";
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was handed out twice";
  EXPECT_EQ(tracker_test::IdsSoFar(), before + all.size()) << "ids handed out, counted exactly";
  const auto live = WalkLiveList();
  EXPECT_EQ(std::set<BlockHeader*>(live.begin(), live.end()), expectedLive);
  EXPECT_EQ(live.size(), expectedLive.size());
  EXPECT_TRUE(std::is_sorted(live.begin(), live.end(),
                             [](const BlockHeader* a, const BlockHeader* b) { return a->Id < b->Id; }))
      << "the walk merges the threads' lists in id order";
  std::vector<uint32_t> lastIdOfThread(kThreads, 0);
  for (const BlockHeader* block : live) {
    const uint8_t thread = block->UserData[0];
    ASSERT_LT(thread, kThreads);
    EXPECT_LT(lastIdOfThread[thread], block->Id) << "allocation order of thread " << int{thread};
    lastIdOfThread[thread] = block->Id;
  }
  for (int t = 0; t < kThreads; ++t) {
    for (uint8_t* user : kept[t]) {
      EXPECT_TRUE(std::all_of(user, user + HeaderOf(user)->Size,
                              [t](uint8_t byte) { return byte == static_cast<uint8_t>(t); }))
          << "another thread wrote into this block";
      Release(user);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TrackerConcurrentEntryPoints, ::testing::Values(1, 2, 3, 4),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// First calls racing on many threads in a fresh process construct one
// collector: the exit produces exactly one teardown report.
int RaceFirstCallsInChild() {
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      void* user = nullptr;
      switch (t % 3) {
        case 0: user = AllocateEntry(40, 1, nullptr); break;
        case 1: BlockSize(nullptr); user = AllocateEntry(8, 1, nullptr); break;
        default: ReleaseEntry(AllocateEntry(16, 1, nullptr), 1); break;
      }
      ReleaseEntry(user, 1);
    });
  }
  for (auto& thread : threads) thread.join();
  if (!tracker_test::NoLiveBlocks()) return 2;
  std::exit(0);  // runs the registered collector destruction
}

TEST(TrackerFirstCalls, RacingBindersConstructOneCollector) {
  TrackerEnvironment environment;
  tracker_test::FreshChild child;
  TrackerKey key;
  key.SetNumber(u"TrackMemoryAllocation", 3);
  EXPECT_EXIT(RaceFirstCallsInChild(), ::testing::ExitedWithCode(0), "");
  const auto messages = environment.Messages();
  EXPECT_EQ(TrackerEnvironment::CountContaining(messages, "Starting memory allocation tracking reporting"), 1u);
  EXPECT_EQ(TrackerEnvironment::CountContaining(messages, "Clean System"), 1u);
}

}  // namespace
