// Heap blocks, real page mappings and their protection, region queries.
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/debugger.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/memory.h"
#include "platform/modules.h"

namespace {

// Exercises Windows-style heap, page and query calls on top of POSIX memory, comparing return
// values, last-error codes, contents and real page access. Accesses that may fault run inside
// RunInChild, so a SIGSEGV ends the child and reaches the test as outcome.Signal. The last error
// and the armed faults outlive a single call: tests put a known error in place before the calls
// they judge, and clear the faults they arm so later tests start without them. Page arithmetic
// throughout uses the size read here from the system, not a fixed 4096.
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Counts pages from base without any range check; with 4096-byte pages, Page(base, 2) is base +
// 8192.
char* Page(char* base, size_t index) { return base + index * kPage; }

// ---- process heap ----

TEST(PlatformHeapTest, ZeroFillAlignmentAndExactSizes) {
  // Zero is a valid request that must still give a non-null block, and 15, 16 and 17 sit around
  // the 16-byte alignment checked below.
  const SIZE_T sizes[] = {0, 1, 15, 16, 17, 504, 4096, 100000};
  for (SIZE_T size : sizes) {
    // Dirty a block of the same size first, so zero fill is seen on reuse.
    auto* dirty = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, size));
    ASSERT_NE(dirty, nullptr) << size;
    std::memset(dirty, 0xAB, size);
    ASSERT_TRUE(HeapFree(GetProcessHeap(), 0, dirty));
    auto* block = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
    // The answer must be the size asked for, not a rounded one: a 17-byte block answers 17, and an
    // empty block answers 0.
    EXPECT_EQ(HeapSize(GetProcessHeap(), HEAP_NO_SERIALIZE, block), size);
    size_t nonZero = 0;
    // Counting stray bytes gives one failure with a total per size, instead of one for each wrong
    // byte.
    for (SIZE_T i = 0; i < size; ++i) nonZero += block[i] != 0;
    EXPECT_EQ(nonZero, 0u) << size;
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
  }
}

TEST(PlatformHeapTest, BadCallsFailCleanly) {
  EXPECT_EQ(GetProcessHeap(), GetProcessHeap());
  EXPECT_NE(GetProcessHeap(), nullptr);
  // The address of a local variable serves as a handle that cannot be the process heap.
  int notHeap = 0;
  EXPECT_EQ(HeapAlloc(&notHeap, 0, 16), nullptr);
  // Adding a header or rounding up must not wrap this size: SIZE_MAX - 4 plus 16 would come out as
  // 11, and a tiny block would pass for a huge one.
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, SIZE_MAX - 4), nullptr);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
  // The handle is judged even when the block is null: the same null release succeeds on the line
  // above with the real heap.
  EXPECT_FALSE(HeapFree(&notHeap, 0, nullptr));
  // Failure is all ones because 0 is already the answer for an empty block.
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, nullptr), static_cast<SIZE_T>(-1));
  // The second argument is the number of matching calls let through first, so with 1 the next
  // allocation works and the one after it fails.
  ASSERT_TRUE(InjectFault("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY));
  void* first = HeapAlloc(GetProcessHeap(), 0, 8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);  // the armed one
  HeapFree(GetProcessHeap(), 0, first);
  ClearFaults();
}

// The inline forms against the library's: both allocators, both flags, sizes
// on either side of the calloc threshold (where the inline form calls out),
// each block freed by the other form.
TEST(PlatformHeapTest, InlineFormsAnswerAsTheLibrarysAndMix) {
  using Allocate = LPVOID (*)(HANDLE, DWORD, SIZE_T);
  using Free = BOOL (*)(HANDLE, DWORD, LPVOID);
  // Holds one allocator and one release function behind the library's signatures, so the same loop
  // body can run inline and library forms in mixed pairs.
  struct Pairing {
    const char* name;
    Allocate allocate;
    Free free;
  };
  const Pairing pairings[] = {
      {"inline allocation, library release", HeapAllocInline, HeapFree},
      {"library allocation, inline release", HeapAlloc, HeapFreeInline},
      {"inline both", HeapAllocInline, HeapFreeInline},
  };
  const SIZE_T sizes[] = {0, 1, 15, 16, 17, 64, 504, 4096, kHeapCallocFrom - 1, kHeapCallocFrom,
                          kHeapCallocFrom + 1, 1 << 20};
  const HANDLE heap = GetProcessHeap();
  for (const Pairing& pairing : pairings) {
    for (SIZE_T size : sizes) {
      for (DWORD flags : {DWORD{0}, DWORD{HEAP_ZERO_MEMORY}, DWORD{HEAP_ZERO_MEMORY | HEAP_NO_SERIALIZE}}) {
        SCOPED_TRACE(testing::Message() << pairing.name << ", size " << size << ", flags " << flags);
        // A dirtied block of the same size first, so a zero fill is seen on reuse.
        auto* dirty = static_cast<unsigned char*>(pairing.allocate(heap, 0, size));
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xAB, size);
        ASSERT_TRUE(pairing.free(heap, 0, dirty));
        // A marker that successful calls must leave alone. It is read back after the allocation,
        // the size query and the release, so a change by any of them shows.
        SetLastError(ERROR_ALREADY_EXISTS);
        auto* block = static_cast<unsigned char*>(pairing.allocate(heap, flags, size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        EXPECT_EQ(HeapSize(heap, 0, block), size);
        // Without the flag the contents are unspecified and may still be the 0xAB bytes written
        // above, so they are not checked.
        if ((flags & HEAP_ZERO_MEMORY) != 0) {
          size_t nonZero = 0;
          for (SIZE_T i = 0; i < size; ++i) nonZero += block[i] != 0;
          EXPECT_EQ(nonZero, 0u);
        }
        // Writing the full requested size before the release means that bookkeeping overlapping
        // the block would be damaged by the time the other form frees it.
        std::memset(block, 0x5C, size);  // all of it is the caller's
        EXPECT_TRUE(pairing.free(heap, flags, block));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
      }
    }
  }
}

TEST(PlatformHeapTest, InlineFormsFailAsTheLibrarysDo) {
  int notHeap = 0;
  // The marker has to survive four failed allocations; the failed release at the end is what
  // replaces it.
  SetLastError(ERROR_ALREADY_EXISTS);
  EXPECT_EQ(HeapAllocInline(&notHeap, 0, 16), nullptr);
  EXPECT_EQ(HeapAllocInline(nullptr, 0, 16), nullptr);
  EXPECT_EQ(HeapAllocInline(GetProcessHeap(), 0, SIZE_MAX - 4), nullptr);
  // With SIZE_MAX even one added byte wraps to 0, and asking for zero fill takes the size check
  // through the flagged path as well.
  EXPECT_EQ(HeapAllocInline(GetProcessHeap(), HEAP_ZERO_MEMORY, SIZE_MAX), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // failed allocations set none
  // Releasing null succeeds, so the invalid-handle code read at the end can only come from the
  // release with the wrong heap.
  EXPECT_TRUE(HeapFreeInline(GetProcessHeap(), 0, nullptr));
  EXPECT_FALSE(HeapFreeInline(&notHeap, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// An armed fault fails the inline form's allocation exactly where it fails
// the library's: the counted calls are shared by both forms, and a fault for
// another operation leaves both working.
TEST(PlatformHeapTest, ArmedFaultFailsTheInlineForm) {
  const HANDLE heap = GetProcessHeap();
  // The exact counts below need a start with nothing armed, whatever ran earlier in this process.
  ClearFaults();
  EXPECT_EQ(ArmedFaultCount, 0);
  // Two calls may pass: the inline one and the library one each use up one, so the third call,
  // inline again, fails. If the forms counted separately, that third call would be only the second
  // inline one and would succeed.
  ASSERT_TRUE(InjectFault("HeapAlloc", 2, ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(ArmedFaultCount, 1);
  void* first = HeapAllocInline(heap, 0, 64);
  void* second = HeapAlloc(heap, 0, 64);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(HeapAllocInline(heap, HEAP_ZERO_MEMORY, 64), nullptr);  // the armed one
  // The count drops when the fault fires, without a call to ClearFaults.
  EXPECT_EQ(ArmedFaultCount, 0);
  void* after = HeapAllocInline(heap, 0, 64);  // fired once, then gone
  EXPECT_NE(after, nullptr);
  for (void* block : {first, second, after}) EXPECT_TRUE(HeapFreeInline(heap, 0, block));

  // With 0 calls to let through, the very next allocation fails.
  ASSERT_TRUE(InjectFault("HeapAlloc", 0, ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(HeapAllocInline(heap, 0, kHeapCallocFrom), nullptr);  // the calling-out size too

  // Keeps the armed count above zero during the next allocation, so the inline form meets the case
  // where something is armed but not for its own operation.
  ASSERT_TRUE(InjectFault("VirtualAlloc", 5, ERROR_NOT_ENOUGH_MEMORY));
  void* other = HeapAllocInline(heap, HEAP_ZERO_MEMORY, 64);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(HeapSize(heap, 0, other), 64u);
  EXPECT_TRUE(HeapFreeInline(heap, 0, other));
  EXPECT_EQ(ArmedFaultCount, 1);  // the VirtualAlloc fault waits still
  ClearFaults();
  EXPECT_EQ(ArmedFaultCount, 0);
}

// The inline form's fault check is one relaxed load: a fault armed by one
// thread fails the allocation of another that reads after the arming.
TEST(PlatformHeapTest, FaultArmedByAnotherThreadFailsTheInlineForm) {
  ClearFaults();
  ASSERT_TRUE(InjectFault("HeapAlloc", 0, ERROR_NOT_ENOUGH_MEMORY));
  // Starts as a non-null value, so a null afterwards can only have been stored by the thread.
  void* seen = reinterpret_cast<void*>(1);
  // Starting the thread orders the arming before its load, which is why a relaxed load is enough
  // here; join likewise orders the store to seen before it is read below.
  std::thread([&] { seen = HeapAllocInline(GetProcessHeap(), 0, 32); }).join();
  EXPECT_EQ(seen, nullptr);
  ClearFaults();
}

TEST(PlatformHeapTest, MsizeAnswersTheUsableSize) {
  void* block = malloc(100);
  // At least 100, not exactly: malloc may round a block up, and _msize answers what is usable,
  // unlike HeapSize, which answers the size requested.
  EXPECT_GE(_msize(block), 100u);
  free(block);
}

// ---- pages ----

enum class Access { Read, Write };

// One touch of a page under the given protection, and whether that touch must end the process with
// SIGSEGV.
struct FaultCase {
  DWORD Protect;
  Access Touch;
  bool Faults;
};

// One call changes pages of one allocation only: a range that starts in
// memory of another kind and runs into an allocation is refused, and the
// allocation's pages keep their protection.
TEST(PlatformPageTest, RangeRunningIntoAnAllocationFromOutsideIsRefused) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Three pages are mapped and the upper two given back, which leaves one plain page with a known
  // gap directly above it. The VirtualAlloc below is placed in that gap, so the two kinds of
  // memory touch.
  auto* below = static_cast<char*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(below, MAP_FAILED);
  ASSERT_EQ(munmap(below + page, 2 * page), 0);
  auto* base = static_cast<char*>(VirtualAlloc(below + page, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_EQ(base, below + page) << "the pages above the plain mapping were free";
  DWORD previous = 0;
  SetLastError(ERROR_SUCCESS);
  // The two-page range covers the plain page and the first page of the allocation, so it begins in
  // memory that VirtualAlloc did not hand out.
  EXPECT_FALSE(VirtualProtect(below, 2 * page, PAGE_READONLY, &previous));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  // These two writes would crash the test if either page had been made read-only before the call
  // was refused.
  base[0] = 1;  // still writable
  below[0] = 1;
  ASSERT_TRUE(VirtualProtect(base, page, PAGE_NOACCESS, &previous));
  // The recorded protection must be untouched too: PAGE_READONLY here would mean that the refused
  // call had updated the records.
  EXPECT_EQ(previous, PAGE_READWRITE);
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  // The lower page came from mmap and is not part of the allocation, so it is returned separately.
  EXPECT_EQ(munmap(below, page), 0);
}

TEST(PlatformPageTest, ProtectionIsRealPageProtection) {
  const FaultCase cases[] = {
      {PAGE_NOACCESS, Access::Read, true},   {PAGE_NOACCESS, Access::Write, true},
      {PAGE_READONLY, Access::Write, true},  {PAGE_READONLY, Access::Read, false},
      {PAGE_READWRITE, Access::Write, false}, {PAGE_EXECUTE_READ, Access::Write, true},
  };
  for (const FaultCase& c : cases) {
    // Each case gets a child of its own, since a fault ends the process that makes it.
    ChildOutcome outcome = RunInChild([&] {
      signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would turn the fault into an exit
      // The middle page of three gets the protection, the way guard pages do.
      auto* base = static_cast<char*>(VirtualAlloc(nullptr, 3 * kPage, MEM_COMMIT, PAGE_READWRITE));
      DWORD previous = 0;
      // Code 10 tells a failed setup from a completed access, which returns 0.
      if (base == nullptr || !VirtualProtect(Page(base, 1), kPage, c.Protect, &previous)) return 10;
      // volatile keeps the compiler from dropping a read whose result is unused or a write that
      // nothing reads back.
      volatile char* target = Page(base, 1) + 100;
      if (c.Touch == Access::Write) *target = 1;
      else (void)*target;
      return 0;
    });
    if (c.Faults) {
      EXPECT_FALSE(outcome.Exited) << c.Protect;
      EXPECT_EQ(outcome.Signal, SIGSEGV) << c.Protect;
    } else {
      // A normal exit is not enough, because a child whose setup failed also exits normally, with
      // code 10.
      EXPECT_TRUE(outcome.Exited && outcome.Code == 0) << c.Protect;
    }
  }
}

TEST(PlatformPageTest, PreviousProtectionFollowsEveryChange) {
  auto* base = static_cast<char*>(VirtualAlloc(nullptr, 3 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % kPage, 0u);
  // The steps build on one another and cannot be reordered. Writing N, W and R for no-access,
  // read-write and read-only, the three pages go from NNN to NWN, NRN, RRN, WWW and WWN. The
  // fourth step covers RRN and answers R, the old protection of the first page in the range, not
  // of the last.
  struct Step {
    size_t FirstPage;
    size_t Pages;
    DWORD Protect;
    DWORD Previous;
  } steps[] = {
      {1, 1, PAGE_READWRITE, PAGE_NOACCESS},  // the guard layout
      {1, 1, PAGE_READONLY, PAGE_READWRITE},
      {0, 1, PAGE_READONLY, PAGE_NOACCESS},
      {0, 3, PAGE_READWRITE, PAGE_READONLY},
      {2, 1, PAGE_NOACCESS, PAGE_READWRITE},
  };
  for (const Step& step : steps) {
    // A value that no step expects, so a call that leaves the old protection unwritten is noticed.
    DWORD previous = 0xFFFF;
    // The range starts 7 bytes into a page and ends exactly on a page boundary, so it must be
    // widened downwards to whole pages but not spill into the next one.
    ASSERT_TRUE(VirtualProtect(Page(base, step.FirstPage) + 7, step.Pages * kPage - 7, step.Protect, &previous));
    EXPECT_EQ(previous, step.Previous) << step.FirstPage << " " << step.Protect;
  }
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(Page(base, 1) + 5, &info, sizeof(info)), sizeof(info));
  // The pages now stand at WWN. The region starts at the page asked about although page 0 has the
  // same protection, and it runs forward until the protection changes.
  EXPECT_EQ(info.BaseAddress, Page(base, 1));
  EXPECT_EQ(info.AllocationBase, base);
  // Stays the protection given at allocation, however often the pages changed since.
  EXPECT_EQ(info.AllocationProtect, PAGE_NOACCESS);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  EXPECT_EQ(info.RegionSize, kPage);  // page 2 is no-access
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Type, MEM_PRIVATE);
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(PlatformPageTest, ManySeparateProtectionsStillAnswerThePreviousOne) {
  constexpr size_t kPages = 12;
  auto* base = static_cast<char*>(VirtualAlloc(nullptr, kPages * kPage, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  DWORD previous = 0;
  // Alternate pages become read-only, so no two neighbours share a protection and twelve separate
  // runs have to be remembered.
  for (size_t page = 0; page < kPages; page += 2) {
    ASSERT_TRUE(VirtualProtect(Page(base, page), kPage, PAGE_READONLY, &previous));
    EXPECT_EQ(previous, PAGE_READWRITE) << page;
  }
  for (size_t page = 0; page < kPages; ++page) {
    // One byte is enough to change a whole page. Page 4 must answer read-only and page 5
    // read-write; the changes already made to lower pages must not disturb the records of those
    // still to come.
    ASSERT_TRUE(VirtualProtect(Page(base, page), 1, PAGE_NOACCESS, &previous));
    EXPECT_EQ(previous, page % 2 == 0 ? PAGE_READONLY : PAGE_READWRITE) << page;
  }
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(PlatformPageTest, ReleaseUnmapsTheWholeAllocation) {
  // One byte over four pages, so the span must be rounded up to five; the loop below reads that
  // fifth page to its end.
  auto* base = static_cast<char*>(VirtualAlloc(nullptr, 4 * kPage + 1, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  for (size_t i = 0; i < 5 * kPage; ++i) ASSERT_EQ(base[i], 0) << i;  // fresh pages, rounded up to 5
  std::memset(base, 0x5A, 5 * kPage);
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  // The kernel no longer knows the span: mincore refuses unmapped pages.
  unsigned char resident[5];
  // mincore fills one byte per page, hence the five entries. Nothing may map memory between the
  // release and this call, or the span could be in use again.
  EXPECT_EQ(mincore(base, 5 * kPage, resident), -1);
  EXPECT_EQ(errno, ENOMEM);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

// The guard-page layout: born no-access, the middle opened read-write. Its
// release keeps it for reuse, but to every caller it is gone: a second
// release, a protection change and a query all treat it as unmapped, and
// touching it faults.
char* GuardLayout(size_t pages) {
  auto* base = static_cast<char*>(VirtualAlloc(nullptr, pages * kPage, MEM_COMMIT, PAGE_NOACCESS));
  DWORD previous = 0;
  // The first and last page stay no-access and the rest is opened: 3 pages open one, 4 open two. A
  // caller needs to pass at least 3, since 2 would ask for a change of size 0, which is refused.
  // The caller releases the returned base with VirtualFree.
  if (base == nullptr || !VirtualProtect(Page(base, 1), (pages - 2) * kPage, PAGE_READWRITE, &previous)) {
    return nullptr;
  }
  return base;
}

TEST(PlatformPageTest, ReleasedGuardLayoutIsGoneForEveryCaller) {
  char* base = GuardLayout(3);
  ASSERT_NE(base, nullptr);
  std::memset(Page(base, 1), 0x6B, kPage);
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  SetLastError(ERROR_SUCCESS);
  // The layer must refuse from its own records, because the pages of a kept allocation may still
  // be mapped.
  EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  DWORD previous = 0;
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(VirtualProtect(Page(base, 1), kPage, PAGE_READWRITE, &previous));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  MEMORY_BASIC_INFORMATION info;
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(VirtualQuery(Page(base, 1), &info, sizeof(info)), 0u);
  // A query of a released address reports an invalid parameter, whereas release and protection
  // change report an invalid address.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ChildOutcome outcome = RunInChild([&] {
    signal(SIGSEGV, SIG_DFL);
    volatile char* target = Page(base, 1) + 100;
    (void)*target;
    return 0;
  });
  EXPECT_FALSE(outcome.Exited);
  EXPECT_EQ(outcome.Signal, SIGSEGV);
}

// Whatever the next allocations of that size get (a kept one or fresh
// pages), they are no-access until opened and zero-filled when opened; a
// space asked for at a kept allocation's address is free.
TEST(PlatformPageTest, AllocationsAfterGuardLayoutReleasesAreFresh) {
  constexpr int kRounds = 40;  // more than are kept
  std::vector<char*> released;
  for (int round = 0; round < kRounds; ++round) {
    char* base = GuardLayout(4);
    ASSERT_NE(base, nullptr);
    // Checks the two opened pages before they are filled; a layout reused from an earlier test
    // must also read as zeros.
    for (size_t i = 0; i < 2 * kPage; ++i) ASSERT_EQ(Page(base, 1)[i], 0) << round << " " << i;
    std::memset(Page(base, 1), 0x3C, 2 * kPage);
    released.push_back(base);
  }
  // The releases wait until all forty layouts exist. Releasing inside the first loop could recycle
  // a single one and never exceed the number kept.
  for (char* base : released) ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  for (int round = 0; round < kRounds; ++round) {
    // Same size and initial protection as the released layouts, so a kept one may be handed out;
    // it is not opened yet, so its access can be tested first.
    auto* base = static_cast<char*>(VirtualAlloc(nullptr, 4 * kPage, MEM_COMMIT, PAGE_NOACCESS));
    ASSERT_NE(base, nullptr);
    ChildOutcome outcome = RunInChild([&] {
      signal(SIGSEGV, SIG_DFL);
      // Page 2 was writable and filled in the first loop, so a layout reused with its old access
      // would let this read pass.
      volatile char* target = Page(base, 2);
      (void)*target;
      return 0;
    });
    EXPECT_EQ(outcome.Signal, SIGSEGV) << "no-access until opened, round " << round;
    DWORD previous = 0;
    // Opens the outer pages as well, so the zero check covers the whole span and not just the
    // former middle.
    ASSERT_TRUE(VirtualProtect(base, 4 * kPage, PAGE_READWRITE, &previous));
    EXPECT_EQ(previous, PAGE_NOACCESS);
    for (size_t i = 0; i < 4 * kPage; ++i) ASSERT_EQ(base[i], 0) << round << " " << i;
    ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  }
  // The first released allocation's address: kept or unmapped, it is free
  // for a mapping at that address.
  char* again = GuardLayout(4);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(VirtualFree(again, 0, MEM_RELEASE));
  // Asks for the exact address just released. If the layout was kept, it must be given up for this
  // request instead of making the address look occupied.
  auto* fixed = static_cast<char*>(VirtualAlloc(again, 4 * kPage, MEM_COMMIT, PAGE_READWRITE));
  EXPECT_EQ(fixed, again);
  if (fixed != nullptr) {
    EXPECT_EQ(fixed[kPage], 0);
    EXPECT_TRUE(VirtualFree(fixed, 0, MEM_RELEASE));
  }
}

// Pages that held data and then lost write access are not cleared by a
// release, so such an allocation is unmapped, not kept.
TEST(PlatformPageTest, GuardLayoutThatLostWriteAccessIsUnmapped) {
  char* base = GuardLayout(3);
  ASSERT_NE(base, nullptr);
  std::memset(Page(base, 1), 0x11, kPage);
  DWORD previous = 0;
  // Taking write access away while the page holds 0x11 creates the state that must not be kept for
  // reuse.
  ASSERT_TRUE(VirtualProtect(Page(base, 1), kPage, PAGE_READONLY, &previous));
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  unsigned char resident[3];
  // The kernel's view is needed here: the layer's own calls treat kept and unmapped allocations
  // alike, but mincore fails only when pages are really unmapped.
  EXPECT_EQ(mincore(base, 3 * kPage, resident), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(PlatformPageTest, DecommitDropsContentsAndAccessUntilCommittedAgain) {
  auto* base = static_cast<char*>(VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  std::memset(base, 0x77, 2 * kPage);
  ASSERT_TRUE(VirtualFree(Page(base, 1), kPage, MEM_DECOMMIT));
  DWORD previous = 0;
  // Used as a probe: the change is accepted on the decommitted page, and the old protection it
  // reports shows that access was gone.
  ASSERT_TRUE(VirtualProtect(Page(base, 1), kPage, PAGE_READONLY, &previous));
  EXPECT_EQ(previous, PAGE_NOACCESS);
  // Committing inside an existing allocation works in place and answers the page's own address,
  // unlike the MEM_RESERVE over a mapping that is refused in the table of bad arguments below.
  EXPECT_EQ(VirtualAlloc(Page(base, 1), kPage, MEM_COMMIT, PAGE_READWRITE), Page(base, 1));
  EXPECT_EQ(Page(base, 1)[0], 0);
  // The neighbouring page was outside the decommitted range and keeps its bytes.
  EXPECT_EQ(base[0], 0x77);
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

// Call returns true when the tested call succeeded, so false is expected throughout. The lambdas
// capture nothing, as conversion to a plain function pointer requires, and get the shared
// allocation as an argument.
struct CallCase {
  const char* What;
  bool (*Call)(char* base);
  DWORD Error;
};

TEST(PlatformPageTest, BadArgumentsFailWithTheirCodesAndLeaveTheAllocation) {
  const CallCase cases[] = {
      {"alloc size 0", [](char*) { return VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE) != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"alloc bad type", [](char*) { return VirtualAlloc(nullptr, 16, MEM_RELEASE, PAGE_READWRITE) != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"alloc bad protection", [](char*) { return VirtualAlloc(nullptr, 16, MEM_COMMIT, 0x80) != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"alloc over a mapping", [](char* base) { return VirtualAlloc(base, kPage, MEM_RESERVE, PAGE_READWRITE) != nullptr; },
       ERROR_INVALID_ADDRESS},
      {"release with a size", [](char* base) { return VirtualFree(base, kPage, MEM_RELEASE) != FALSE; },
       ERROR_INVALID_PARAMETER},
      {"release inside", [](char* base) { return VirtualFree(Page(base, 1), 0, MEM_RELEASE) != FALSE; },
       ERROR_INVALID_ADDRESS},
      {"free bad type", [](char* base) { return VirtualFree(base, 0, 0x1234) != FALSE; }, ERROR_INVALID_PARAMETER},
      {"protect without a place for the old", [](char* base) { return VirtualProtect(base, 1, PAGE_READONLY, nullptr) != FALSE; },
       ERROR_INVALID_PARAMETER},
      {"protect bad protection", [](char* base) { DWORD old; return VirtualProtect(base, 1, 0x3, &old) != FALSE; },
       ERROR_INVALID_PARAMETER},
      {"protect past the allocation", [](char* base) { DWORD old; return VirtualProtect(Page(base, 1), 2 * kPage, PAGE_READONLY, &old) != FALSE; },
       ERROR_INVALID_ADDRESS},
      {"protect size 0", [](char* base) { DWORD old; return VirtualProtect(base, 0, PAGE_READONLY, &old) != FALSE; },
       ERROR_INVALID_PARAMETER},
      {"injected alloc fault", [](char*) {
         // Armed inside the lambda, right before the call it is meant for, so the earlier cases
         // cannot use it up.
         InjectFault("VirtualAlloc", 0, ERROR_NOT_ENOUGH_MEMORY);
         return VirtualAlloc(nullptr, 16, MEM_COMMIT, PAGE_READWRITE) != nullptr;
       }, ERROR_NOT_ENOUGH_MEMORY},
      {"injected protect fault", [](char* base) {
         // The arguments below are valid, so the failure and its code come from the fault alone.
         // Were the call carried out, the write after the case would crash on a no-access page.
         InjectFault("VirtualProtect", 0, ERROR_ACCESS_DENIED);
         DWORD old;
         return VirtualProtect(base, 1, PAGE_NOACCESS, &old) != FALSE;
       }, ERROR_ACCESS_DENIED},
      {"injected free fault", [](char* base) {
         // Without the fault this release would succeed and take away the allocation that the loop
         // and the final release still need.
         InjectFault("VirtualFree", 0, ERROR_INVALID_ADDRESS);
         return VirtualFree(base, 0, MEM_RELEASE) != FALSE;
       }, ERROR_INVALID_ADDRESS},
  };
  // Two pages give the table both an address inside the allocation and a range that leaves it: two
  // pages counted from page 1 end one page too far.
  auto* base = static_cast<char*>(VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  for (const CallCase& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(c.Call(base)) << c.What;
    EXPECT_EQ(GetLastError(), c.Error) << c.What;
    // Writes the last byte of the second page, where the range running past the end begins, so a
    // change applied in part before the refusal would crash here.
    base[2 * kPage - 1] = 1;  // still mapped and writable
  }
  // Comes before the real release, so that no armed fault can make it fail.
  ClearFaults();
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

// ---- region queries ----

int gStaticData = 1;

TEST(PlatformQueryTest, EveryKindOfAddressHasItsAllocationBase) {
  int onStack = 0;
  void* small = malloc(32);
  void* large = malloc(4 << 20);  // its own mapping
  auto* pages = static_cast<char*>(VirtualAlloc(nullptr, 3 * kPage, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  // Module handles are compared with allocation bases below, so a handle has to be the address at
  // which its module is mapped.
  HMODULE layer = GetModuleHandleW(u"kernel32.dll");
  HMODULE exe = GetModuleHandleW(nullptr);
  struct QueryCase {
    const char* What;
    const void* Address;
    const void* Base;  // null: the start of the mapping, whatever it is
    DWORD Protect;
    DWORD Type;
  } cases[] = {
      {"stack", &onStack, nullptr, PAGE_READWRITE, MEM_PRIVATE},
      {"small heap block", small, nullptr, PAGE_READWRITE, MEM_PRIVATE},
      {"large heap block", large, nullptr, PAGE_READWRITE, MEM_PRIVATE},
      {"pages", Page(pages, 2) + 9, pages, PAGE_READWRITE, MEM_PRIVATE},
      {"layer code", reinterpret_cast<const void*>(&IsDebuggerPresent), layer, PAGE_EXECUTE_READ, MEM_IMAGE},
      {"program data", &gStaticData, exe, PAGE_READWRITE, MEM_IMAGE},
  };
  for (const QueryCase& c : cases) {
    MEMORY_BASIC_INFORMATION info;
    // A recognisable fill makes a field that the query leaves unset fail its comparison, instead
    // of passing by chance on old stack contents.
    std::memset(&info, 0xCC, sizeof(info));
    // The literal 48 fixes the size of the structure; sizeof would follow a changed layout without
    // notice.
    ASSERT_EQ(VirtualQuery(c.Address, &info, sizeof(info)), 48u) << c.What;
    uintptr_t address = reinterpret_cast<uintptr_t>(c.Address);
    // Rounds down to a page, which works because page sizes are powers of two: with 4096, 0x12345
    // becomes 0x12000.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.BaseAddress), address & ~(kPage - 1)) << c.What;
    EXPECT_GT(reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize, address) << c.What;
    EXPECT_LE(reinterpret_cast<uintptr_t>(info.AllocationBase), address) << c.What;
    // Stack and heap cases have no base known in advance, so for them only the bound above is
    // checked.
    if (c.Base != nullptr) {
      EXPECT_EQ(info.AllocationBase, c.Base) << c.What;
    }
    EXPECT_EQ(info.Protect, c.Protect) << c.What;
    EXPECT_EQ(info.Type, c.Type) << c.What;
    EXPECT_EQ(info.State, MEM_COMMIT) << c.What;
  }
  // The region of a VirtualAlloc span ends with the span.
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(pages, &info, sizeof(info)), 48u);
  // Linux may merge neighbouring anonymous mappings of equal protection, so the end of the region
  // has to come from the allocation's own size.
  EXPECT_EQ(info.RegionSize, 3 * kPage);

  EXPECT_TRUE(VirtualFree(pages, 0, MEM_RELEASE));
  free(large);
  free(small);
}

TEST(PlatformQueryTest, AddressInNoMappingOrShortBufferAnswersZero) {
  // Addresses nothing can map: the lowest pages, and above the user half.
  const uintptr_t unmapped[] = {0, 0x1000, uintptr_t{0x800000000000}, uintptr_t{0xFFFF800000000000}};
  MEMORY_BASIC_INFORMATION info;
  for (uintptr_t address : unmapped) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)), 0u) << address;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << address;
  }
  // The address queried is a valid stack address, so the zero answer is due to the buffer being
  // one byte too short.
  EXPECT_EQ(VirtualQuery(&info, &info, sizeof(info) - 1), 0u);
  EXPECT_EQ(VirtualQuery(&info, nullptr, sizeof(info)), 0u);
}

TEST(PlatformSystemInfoTest, PageSizeAndProcessorsComeFromTheSystem) {
  SYSTEM_INFO info;
  // Fields that GetSystemInfo leaves unwritten keep this pattern and fail the comparisons with the
  // system's values.
  std::memset(&info, 0xCC, sizeof(info));
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwPageSize, kPage);
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
  // Allocation granularity may be larger than a page but must be a whole number of pages.
  EXPECT_EQ(info.dwAllocationGranularity % info.dwPageSize, 0u);
  EXPECT_LT(info.lpMinimumApplicationAddress, info.lpMaximumApplicationAddress);
}

}  // namespace
