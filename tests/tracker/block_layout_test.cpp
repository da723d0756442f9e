// Block layouts of both strategies against real heaps and real pages:
// placement, guard fills, ids, header lookup, page faults past the tail
// guard, the fall-back to the unguarded layout and the once-per-process
// in-use dump.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/memory.h"
#include "tracker/block_allocator.h"
#include "tracker/collector.h"
#include "tracker_test_support.h"

namespace {

using tracker_test::TrackerEnvironment;

// One strategy object in a slot of its own, as the entry points hold one;
// it ends through its virtual destructor with the holder.
class Strategy {
 public:
  Strategy() = default;
  explicit Strategy(bool create) {
    if (create) Create();
  }
  ~Strategy() { DestroyStrategy(object_); }
  Strategy(const Strategy&) = delete;
  Strategy& operator=(const Strategy&) = delete;
  BlockAllocator* Create() {
    DestroyStrategy(object_);
    object_ = CreateStrategy(slot_);
    return object_;
  }
  BlockAllocator* get() const { return object_; }
  BlockAllocator* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  StrategySlot slot_;
  BlockAllocator* object_ = nullptr;
};

// Sets the mode as a configured run would have it: the heap modes with the
// process heap.
void UseMode(int32_t mode) {
  SetMode(mode);
  // Called for its effect, not its answer. It has to come after SetMode and before AllocateIn
  // reads Settings.Heap.
  TrackingEnabled();
}

uint8_t* AllocateIn(int32_t mode, uint64_t size, Strategy& strategy) {
  UseMode(mode);
  strategy.Create();
  if (!strategy) return nullptr;
  return strategy->AllocateWithOwner(size, reinterpret_cast<const void*>(0x1234), Settings.Heap.load());
}

bool AllBytes(const uint8_t* bytes, size_t length, uint8_t value) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif

uint64_t Page() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// Offsets from the raw memory for the header strategy; the raw memory of
// the process heap and of malloc is 16-aligned here.
struct HeapLayoutCase {
  const char* name;
  int32_t mode;
  uint64_t size;
  // Size of the whole raw block, from its first byte to the end of the tail guard or of the unused
  // rest.
  uint64_t total;
  uint64_t headerOffset;
  uint64_t userOffset;
  uint64_t tailGuardSize;  // 0: unguarded
  uint32_t source;
};

// The user block sits as late as 16-byte alignment allows, with the 504-byte header right below
// it. For 40 guarded bytes, 944 - 384 - 40 = 520 rounds down to 512, the header starts at 512 -
// 504 = 8, and the tail guard gets 944 - 552 = 392 bytes: 384 plus the 8 that rounding left over.
// For 100 bytes the rest is 12, hence 396. The unguarded rows follow the same rounding without the
// 384: 560 - 40 = 520 gives 512 again.
const HeapLayoutCase kHeapLayouts[] = {
    {"Unguarded40", 1, 40, 560, 8, 512, 0, SourceHeap},
    {"Unguarded16", 1, 16, 544, 24, 528, 0, SourceHeap},
    {"Unguarded1", 1, 1, 528, 8, 512, 0, SourceHeap},
    {"GuardedHeap40", 3, 40, 944, 8, 512, 392, SourceHeap},
    {"GuardedHeap16", 3, 16, 928, 24, 528, 384, SourceHeap},
    {"GuardedRuntime40", 4, 40, 944, 8, 512, 392, SourceRuntime},
    {"GuardedRuntime100", 4, 100, 1008, 8, 512, 396, SourceRuntime},
};

class TrackerHeapLayout : public ::testing::TestWithParam<HeapLayoutCase> {};

TEST_P(TrackerHeapLayout, PlacementAndFills) {
  TrackerEnvironment environment;
  const HeapLayoutCase& c = GetParam();
  // A block of the same size, dirtied and given back first: the heap hands
  // it out again, so the zero fills below are the tracker's, not fresh
  // memory's.
  void* dirty = nullptr;
  if (c.source == SourceHeap) {
    dirty = HeapAlloc(GetProcessHeap(), 0, c.total);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, c.total);
    ASSERT_TRUE(HeapFree(GetProcessHeap(), 0, dirty));
  }
  Strategy strategy;
  uint8_t* user = AllocateIn(c.mode, c.size, strategy);
  ASSERT_NE(user, nullptr);
  BlockHeader* header = strategy->GetHeader();
  ASSERT_NE(header, nullptr);
  // AddressSanitizer holds released memory back, so only glibc's heap is
  // sure to hand the dirtied block out again.
  if (dirty != nullptr && !kSanitizedHeap) {
    EXPECT_EQ(header->RawBlock, dirty) << "the dirtied block came back";
  }
  const auto raw = reinterpret_cast<uintptr_t>(header->RawBlock);
  ASSERT_EQ(raw % 16, 0u) << "the examples assume 16-aligned raw memory";

  EXPECT_EQ(reinterpret_cast<uintptr_t>(header) - raw, c.headerOffset);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(user) - raw, c.userOffset);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(header) + kBlockHeaderSize, user);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(user) % 16, 0u);
  EXPECT_EQ(header->Signature, kHeaderSignature);
  EXPECT_EQ(header->UserData, user);
  EXPECT_EQ(header->Size, c.size);
  EXPECT_EQ(header->Source, c.source);
  EXPECT_EQ(header->Owner, reinterpret_cast<const void*>(0x1234));
  EXPECT_EQ(header->Prev, nullptr);
  EXPECT_EQ(header->Next, nullptr);
  EXPECT_EQ(header->HeadGuardSize, kGuardSize);
  EXPECT_EQ(header->ReleasedAfterTeardown, 0);
  EXPECT_EQ(header->Underrun, 0);
  EXPECT_EQ(header->Overrun, 0);
  if (c.source == SourceHeap) {
    EXPECT_EQ(HeapSize(GetProcessHeap(), 0, header->RawBlock), c.total);
    EXPECT_TRUE(AllBytes(user, c.size, 0)) << "heap memory comes zero-filled";
  }
  const bool guarded = c.mode == 3 || c.mode == 4;
  EXPECT_EQ(HasGuards(*header), guarded);
  if (guarded) {
    EXPECT_EQ(header->TailGuard, user + c.size);
    EXPECT_EQ(header->TailGuardSize, c.tailGuardSize);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(header->TailGuard) + header->TailGuardSize, raw + c.total)
        << "the tail guard reaches the end of the raw memory";
    EXPECT_TRUE(AllBytes(header->TailGuard, header->TailGuardSize, kGuardByte));
    EXPECT_TRUE(AllBytes(header->HeadGuard, kGuardSize, kGuardByte));
  } else {
    EXPECT_EQ(header->TailGuard, nullptr);
    EXPECT_EQ(header->TailGuardSize, 0u);
    EXPECT_TRUE(AllBytes(header->HeadGuard, kGuardSize, 0)) << "the head guard is not written";
  }
  EXPECT_EQ(HeaderOf(user), header);
  EXPECT_EQ(strategy->HeaderOf(user), header);
  EXPECT_EQ(HeaderOf(user + 16), nullptr);
  EXPECT_EQ(strategy->GetId(), header->Id);
  EXPECT_EQ(strategy->GetSize(), c.size);
  EXPECT_EQ(strategy->GetUserData(), user);
  strategy->ReleaseCurrent();
  EXPECT_EQ(strategy->GetHeader(), nullptr);
  EXPECT_EQ(strategy->GetId(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Strategies, TrackerHeapLayout, ::testing::ValuesIn(kHeapLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// Guard pages: the span, the placement inside it, and the page protection
// around it, read back from the real mappings.
struct PageLayoutCase {
  uint64_t size;
  // Counts the accessible pages only; the no-access page on either side comes on top.
  uint64_t spanPages;
};

// The sizes sit on both sides of the points where another page is needed. A block takes 920 bytes
// beyond its size: 3176 + 920 = 4096 just fills one page and 3177 needs a second, while 7272 + 920
// = 8192 fills two and 7273 needs a third.
const PageLayoutCase kPageLayouts[] = {{40, 1}, {0, 1}, {3176, 1}, {3177, 2}, {3192, 2}, {3193, 2}, {7272, 2}, {7273, 3}};

class TrackerPageLayout : public ::testing::TestWithParam<PageLayoutCase> {};

TEST_P(TrackerPageLayout, SpanBetweenNoAccessPages) {
  TrackerEnvironment environment;
  if (Page() != 4096) GTEST_SKIP() << "the cases are worked out for 4 KiB pages";
  const PageLayoutCase& c = GetParam();
  Strategy strategy;
  uint8_t* user = AllocateIn(2, c.size, strategy);
  ASSERT_NE(user, nullptr);
  BlockHeader* header = strategy->GetHeader();
  const auto base = reinterpret_cast<uintptr_t>(header->RawBlock);
  const uint64_t span = c.spanPages * 4096;
  EXPECT_EQ(base % 4096, 0u);
  EXPECT_EQ(header->Source, SourcePages);
  // The first 4096 is the lower no-access page, which RawBlock points to; the accessible span
  // follows it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(header->TailGuard) + header->TailGuardSize, base + 4096 + span)
      << "the tail guard ends where the upper no-access page begins";
  EXPECT_EQ(header->TailGuard, user + c.size);
  EXPECT_GE(header->TailGuardSize, kGuardSize);
  // Aligning the user block moves it down by at most 15 bytes, and the tail guard takes up the
  // gap. For 3177 bytes in two pages, 12288 - 384 - 3177 = 8727 rounds down to 8720, which leaves
  // a tail guard of 391 bytes.
  EXPECT_LT(header->TailGuardSize, kGuardSize + 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(user) % 16, 0u);
  EXPECT_TRUE(AllBytes(header->TailGuard, header->TailGuardSize, kGuardByte));
  EXPECT_TRUE(AllBytes(header->HeadGuard, kGuardSize, kGuardByte));
  EXPECT_TRUE(AllBytes(user, c.size, 0)) << "fresh pages are zero";
  EXPECT_TRUE(HasGuards(*header));

  // VirtualQuery reports a run of pages with equal attributes, so an exact start and length prove
  // that the protection changes right at each boundary. The shared AllocationBase shows that the
  // three regions belong to one allocation.
  struct Region {
    uintptr_t at;
    uint64_t length;
    DWORD protect;
  } regions[] = {{base, 4096, PAGE_NOACCESS},
                 {base + 4096, span, PAGE_READWRITE},
                 {base + 4096 + span, 4096, PAGE_NOACCESS}};
  for (const Region& region : regions) {
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(reinterpret_cast<void*>(region.at), &info, sizeof info), sizeof info);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.BaseAddress), region.at);
    EXPECT_EQ(info.RegionSize, region.length);
    EXPECT_EQ(info.Protect, region.protect);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.AllocationBase), base);
  }
  // The header lies inside the pages given back, so the query below uses the saved `base` and must
  // not read `header`.
  EXPECT_TRUE(GiveBackRawBlock(header));
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(reinterpret_cast<void*>(base + 4096), &info, sizeof info);
  EXPECT_NE(reinterpret_cast<uintptr_t>(info.AllocationBase), base) << "the pages are gone";
}

// The size becomes part of the test name, so each size may appear only once in the table.
INSTANTIATE_TEST_SUITE_P(Sizes, TrackerPageLayout, ::testing::ValuesIn(kPageLayouts),
                         [](const auto& info) { return "Size" + std::to_string(info.param.size); });

TEST(TrackerGuardPages, WorkedExampleOf40Bytes) {
  TrackerEnvironment environment;
  if (Page() != 4096) GTEST_SKIP() << "the example is worked out for 4 KiB pages";
  Strategy strategy;
  uint8_t* user = AllocateIn(2, 40, strategy);
  ASSERT_NE(user, nullptr);
  BlockHeader* header = strategy->GetHeader();
  const auto base = reinterpret_cast<uintptr_t>(header->RawBlock);
  // The accessible page ends at 8192. 8192 - 384 - 40 = 7768 rounds down to 7760 for the user
  // block, the header starts 504 bytes lower at 7256, and 8192 - 7800 = 392 bytes remain for the
  // tail guard.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(header), base + 7256);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(user), base + 7760);
  EXPECT_EQ(header->TailGuardSize, 392u);
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(header->RawBlock, &info, sizeof info);
  // 12288 bytes of pages in all: three regions of the one allocation.
  MEMORY_BASIC_INFORMATION last{};
  // Queries the upper no-access page; its end, measured from `base`, is the length of the whole
  // allocation.
  VirtualQuery(reinterpret_cast<void*>(base + 8192), &last, sizeof last);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(last.BaseAddress) + last.RegionSize - base, 12288u);
  GiveBackRawBlock(header);
}

// Real page protection: the byte just past the tail guard faults, the
// first byte of the tail guard does not. Each write runs in a child.
struct FaultCase {
  const char* name;
  bool pastTailGuard;
  bool faults;
};

class TrackerGuardPageFault : public ::testing::TestWithParam<FaultCase> {};

// Runs in the child only and never returns: status 3 means no block was had, 0 means the write
// went through. A fault ends the child by signal before either.
void WriteAndExit(bool pastTailGuard) {
  Strategy strategy;
  uint8_t* user = AllocateIn(2, 40, strategy);
  if (user == nullptr) _exit(3);
  BlockHeader* header = strategy->GetHeader();
  // With 40 bytes, the first guard byte is at base + 7800 and adding the 392 guard bytes gives
  // base + 8192, the first no-access byte. The volatile keeps the compiler from dropping a store
  // that nothing reads.
  volatile uint8_t* target = user + header->Size + (pastTailGuard ? header->TailGuardSize : 0);
  *target = 0x55;
  _exit(0);
}

TEST_P(TrackerGuardPageFault, WritePastTheTailGuard) {
  TrackerEnvironment environment;
  tracker_test::FreshChild child;
  const FaultCase& c = GetParam();
  if (c.faults) {
    EXPECT_EXIT(WriteAndExit(c.pastTailGuard), ::testing::KilledBySignal(SIGSEGV), "");
  } else {
    // A write into the tail guard stays on the accessible page, so page protection cannot notice
    // it; only the guard fill records it.
    EXPECT_EXIT(WriteAndExit(c.pastTailGuard), ::testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, TrackerGuardPageFault,
                         ::testing::Values(FaultCase{"IntoTailGuard", false, false},
                                           FaultCase{"PastTailGuard", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ids run on from one strategy and mode to the next; refused and failed
// allocations take none.
TEST(TrackerBlockIds, ConsecutiveAcrossModesAndFailuresTakeNone) {
  TrackerEnvironment environment;
  struct Step {
    int32_t mode;
    uint64_t size;
    bool succeeds;
  } steps[] = {{1, 40, true},        {3, 0, false},          {2, 8, true},
               {4, 24, true},        {1, UINT64_MAX, false}, {2, UINT64_MAX - 800, false},
               {3, UINT64_MAX - 520, false}, {2, 0, true},   {3, 1, true}};
  UseMode(1);
  uint32_t expected = tracker_test::NextIdsOfThisThread(sizeof steps / sizeof steps[0]);
  uint32_t handedOut = tracker_test::IdsSoFar();
  for (const Step& step : steps) {
    Strategy strategy;
    uint8_t* user = AllocateIn(step.mode, step.size, strategy);
    EXPECT_EQ(user != nullptr, step.succeeds) << "mode " << step.mode << " size " << step.size;
    if (user == nullptr) {
      EXPECT_EQ(tracker_test::IdsSoFar(), handedOut) << "no id for a failed allocation";
      continue;
    }
    EXPECT_EQ(tracker_test::IdsSoFar(), ++handedOut);
    EXPECT_EQ(strategy->GetHeader()->Id, expected++);
    strategy->ReleaseUserData(user);
    EXPECT_EQ(strategy->GetHeader(), nullptr);
  }
}

TEST(TrackerBlockStrategies, CreateStrategyFollowsMode) {
  TrackerEnvironment environment;
  for (int32_t mode : {-1, 0, 1, 2, 3, 4, 5}) {
    UseMode(mode);
    Strategy strategy(true);
    const bool expected = mode >= 1 && mode <= 4;
    EXPECT_EQ(static_cast<bool>(strategy), expected) << mode;
    if (strategy) {
      EXPECT_EQ(dynamic_cast<GuardPageAllocator*>(strategy.get()) != nullptr, mode == 2) << mode;
    }
  }
}

// The page strategy refuses outside mode 2; HeaderOf refuses null and the
// lowest addresses without touching them.
TEST(TrackerBlockStrategies, RefusalsWithoutMemory) {
  TrackerEnvironment environment;
  UseMode(3);
  GuardPageAllocator pages;
  uint32_t before = tracker_test::IdsSoFar();
  EXPECT_EQ(pages.Allocate(40, nullptr), nullptr);
  EXPECT_EQ(tracker_test::IdsSoFar(), before);
  EXPECT_EQ(HeaderOf(nullptr), nullptr);
  EXPECT_EQ(HeaderOf(reinterpret_cast<void*>(503)), nullptr);
  alignas(16) uint8_t buffer[1024] = {};
  EXPECT_EQ(HeaderOf(buffer + 512), nullptr);
}

// A page failure falls back to the unguarded layout on the run-time heap,
// marked so that no guard check reads its unwritten head guard; the dumps
// of the first failures run once per process. Each case in a child, for
// fresh once-flags.
struct FallbackCase {
  const char* name;
  const char* operation;
};

class TrackerPageFallback : public ::testing::TestWithParam<FallbackCase> {};

int FallBackInChild(const char* operation) {
  UseMode(2);
  if (!InjectFault(operation, 0, ERROR_NOT_ENOUGH_MEMORY)) return 10;
  Strategy strategy(true);
  uint8_t* user = strategy->AllocateWithOwner(40, nullptr, nullptr);
  if (user == nullptr) return 11;
  BlockHeader* header = strategy->GetHeader();
  if (header->Source != SourceRuntime || HasGuards(*header) || header->TailGuardSize != 0) return 12;
  if (!PageFailureDumped.load() || HeapFailureDumped.load()) return 13;
  // A second page failure dumps nothing more.
  InjectFault(operation, 0, ERROR_NOT_ENOUGH_MEMORY);
  Strategy second(true);
  if (second->AllocateWithOwner(8, nullptr, nullptr) == nullptr) return 14;
  GiveBackRawBlock(second->GetHeader());
  GiveBackRawBlock(header);
  return 0;
}

TEST_P(TrackerPageFallback, UnguardedOnRuntimeHeapAndOneDump) {
  TrackerEnvironment environment;
  tracker_test::FreshChild child;
  const char* operation = GetParam().operation;
  EXPECT_EXIT(_exit(FallBackInChild(operation)), ::testing::ExitedWithCode(0), "");
  const auto messages = environment.Messages();
  // The dump was written in the child but is counted here, so both dump attempts show up in this
  // one total.
  EXPECT_EQ(TrackerEnvironment::CountContaining(messages, "allocations active"), 1u)
      << "one in-use dump for the first page failure only";
}

INSTANTIATE_TEST_SUITE_P(Faults, TrackerPageFallback,
                         ::testing::Values(FallbackCase{"VirtualAlloc", "VirtualAlloc"},
                                           FallbackCase{"VirtualProtect", "VirtualProtect"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw memory that cannot be had: null, no id, and one dump per strategy
// per process however often it fails.
int ExhaustInChild() {
  const uint64_t huge = uint64_t{1} << 50;
  uint32_t before = tracker_test::IdsSoFar();
  for (int32_t mode : {1, 3, 4, 2, 1, 2}) {
    Strategy strategy;
    if (AllocateIn(mode, huge, strategy) != nullptr) return 20 + mode;
  }
  return tracker_test::IdsSoFar() == before && HeapFailureDumped.load() && PageFailureDumped.load() ? 0 : 30;
}

TEST(TrackerBlockStrategies, ExhaustedMemoryDumpsOncePerStrategy) {
  TrackerEnvironment environment;
  tracker_test::FreshChild child;
  EXPECT_EXIT(_exit(ExhaustInChild()), ::testing::ExitedWithCode(0), "");
  // One dump for the heap strategy and one for the page strategy, out of six failed allocations.
  EXPECT_EQ(TrackerEnvironment::CountContaining(environment.Messages(), "allocations active"), 2u);
}

}  // namespace
