// The header strategy and the guard-page strategy: placement arithmetic,
// header filling and giving raw memory back.
#include "tracker/block_allocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/debugger.h"
#include "platform/memory.h"
#include "tracker/collector.h"
#include "tracker/live_list.h"
#include "tracker/tracker_settings.h"

std::atomic<bool> HeapFailureDumped{false};
std::atomic<bool> PageFailureDumped{false};

namespace {

constexpr uint64_t kAlignment = 16;

// Rounds up to a multiple of 16; false when that passes 2^64.
bool RoundUp16(uint64_t value, uint64_t* rounded) {
  if (__builtin_add_overflow(value, kAlignment - 1, rounded)) return false;
  *rounded &= ~(kAlignment - 1);
  return true;
}

// total = (size + fixed) rounded up to 16, plus 16: room for the header,
// the guards and up to 31 bytes of alignment.
bool LayoutTotal(uint64_t size, uint64_t fixed, uint64_t* total) {
  uint64_t need = 0;
  if (__builtin_add_overflow(size, fixed, &need)) return false;
  if (!RoundUp16(need, total)) return false;
  return !__builtin_add_overflow(*total, kAlignment, total);
}

// Where the block lands inside its raw memory.
struct Placement {
  void* raw;
  uint32_t source;
  uintptr_t user;
  uint64_t size;
  uint64_t slack;
  bool guarded;
  // The raw memory is to read as zero-filled (Heap blocks) but came
  // unfilled, so WriteHeader clears what a reader can see.
  bool clear;
};

// The user data ends `tail` bytes before `end`, moved down to 16-alignment.
Placement Place(void* raw, uint32_t source, uintptr_t end, uint64_t size, bool guarded, bool clear) {
  uintptr_t user = end - size - (guarded ? kGuardSize : 0);
  uint64_t slack = user % kAlignment;
  return Placement{raw, source, user - slack, size, slack, guarded, clear};
}

// memset through the run-time library even for a constant length: the
// string instruction the compiler puts inline for one takes longer to start
// than the library's vector stores take to fill a few hundred bytes.
void Fill(void* target, int byte, std::size_t length) {
  __asm__("" : "+r"(length));
  std::memset(target, byte, length);
}

// Writes every field the strategies own, guard fills included, and takes a
// fresh id. ArrayForm and Owner are the entry points' to write. Inline in
// both strategies, so the placement stays in registers.
[[gnu::always_inline]] inline BlockHeader* WriteHeader(const Placement& place) {
  auto* header = reinterpret_cast<BlockHeader*>(place.user - kBlockHeaderSize);
  auto* user = reinterpret_cast<uint8_t*>(place.user);
  // Chosen here: ids come from the thread's own run of ids (live_list.h),
  // so racing allocations get distinct ids without a locked instruction,
  // and one thread's ids follow its allocations.
  const uint32_t id = TakeId();
  if (place.clear) {
    // What a zero-filled block shows: the header's unwritten bytes (its
    // padding, and the head guard when no fill covers it) and the user
    // data. The guard fills and the unused bytes around the block are
    // not worth clearing first.
    if (place.guarded) {
      Fill(header, 0, offsetof(BlockHeader, HeadGuard));
      Fill(user, 0, place.size);
    } else {
      // Header and user data are adjacent: one pass clears both.
      Fill(header, 0, kBlockHeaderSize + place.size);
    }
  }
  header->RawBlock = place.raw;
  header->HeadGuardSize = kGuardSize;
  if (place.guarded) {
    header->TailGuardSize = kGuardSize + place.slack;
    header->TailGuard = user + place.size;
    Fill(header->TailGuard, kGuardByte, header->TailGuardSize);
    Fill(header->HeadGuard, kGuardByte, kGuardSize);
  } else if (!place.clear) {
    header->TailGuard = nullptr;
    header->TailGuardSize = 0;
  }
  header->Signature = kHeaderSignature;
  header->Id = id;
  header->UserData = user;
  header->Size = place.size;
  header->Source = place.source;
  // A cleared header holds these zeros already; every store saved here is
  // one the live-list lock's atomic instruction need not wait for.
  if (!place.clear) {
    header->ReleasedAfterTeardown = 0;
    header->Underrun = 0;
    header->Overrun = 0;
    header->Next = nullptr;
    header->Prev = nullptr;
  }
  return header;
}

// The first failure of each strategy in the process runs the in-use dump.
void DumpOnFirstFailure(std::atomic<bool>& dumped) {
  if (!dumped.exchange(true)) DumpLiveBlocks();
}

int32_t CurrentMode() { return Settings.Mode.load(std::memory_order_acquire); }

uint64_t PageSizeOrAsk() {
  uint64_t pageSize = Settings.PageSize.load();
  if (pageSize == 1) {
    SYSTEM_INFO info;
    std::memset(&info, 0, sizeof info);
    GetSystemInfo(&info);
    pageSize = info.dwPageSize;
    Settings.PageSize.store(pageSize);
  }
  return pageSize;
}

}  // namespace

void BreakIfDebugged() {
  if (IsDebuggerPresent()) DebugBreak();
}

bool GiveBackRawBlock(const BlockHeader* header) {
  void* raw = header->RawBlock;
  switch (header->Source) {
    case SourceHeap: {
      // SetMode may have cleared Heap while blocks of Source 0 live. Every
      // such block came from the process heap (the only heap Heap is ever
      // set to), so it goes back there rather than leaking.
      HANDLE heap = Settings.Heap.load();
      if (heap == nullptr) heap = GetProcessHeap();
      return HeapFreeInline(heap, 0, raw) != FALSE;
    }
    case SourceRuntime:
      std::free(raw);
      return true;
    case SourcePages:
      return VirtualFree(raw, 0, MEM_RELEASE) != FALSE;
    default:
      BreakIfDebugged();
      return false;
  }
}

void* BlockAllocator::operator new(std::size_t size) noexcept { return std::malloc(size); }

void BlockAllocator::operator delete(void* object) noexcept { std::free(object); }

uint8_t* BlockAllocator::Allocate(uint64_t size, HANDLE heap) {
  if (size == 0) return nullptr;
  const int32_t mode = CurrentMode();
  const bool guarded = mode == kModeGuardedHeap || mode == kModeGuardedRuntime;
  uint64_t total = 0;
  if (!LayoutTotal(size, kBlockHeaderSize + (guarded ? kGuardSize : 0), &total)) return nullptr;
  const bool fromHeap = (mode == kModeHeaders || mode == kModeGuardedHeap) && heap != nullptr;
  // Heap blocks read as zero-filled; WriteHeader clears the parts that show
  // instead of the heap clearing all of them, guard areas included.
  void* raw = fromHeap ? HeapAllocInline(heap, 0, total) : std::malloc(total);
  if (raw == nullptr) {
    DumpOnFirstFailure(HeapFailureDumped);
    return nullptr;
  }
  const auto base = reinterpret_cast<uintptr_t>(raw);
  Placement place =
      Place(raw, fromHeap ? SourceHeap : SourceRuntime, base + total, size, guarded, fromHeap);
  if (place.user - kBlockHeaderSize < base + kOwnerWordSize) {
    // Cannot happen for a total that fits in 64 bits and raw memory aligned
    // to 8 bytes (the header then starts 8 to 24 bytes in, room for its
    // owner word); the memory is not kept either way.
    BreakIfDebugged();
    if (fromHeap) HeapFreeInline(heap, 0, raw); else std::free(raw);
    return nullptr;
  }
  CurrentHeader = WriteHeader(place);
  return CurrentHeader->UserData;
}

void BlockAllocator::ReleaseUserData(void* userData) {
  BlockHeader* header = HeaderOf(userData);
  if (header == nullptr) return;
  if (header == CurrentHeader) CurrentHeader = nullptr;
  GiveBackRawBlock(header);
}

void BlockAllocator::ReleaseCurrent() {
  if (CurrentHeader == nullptr) return;
  BlockHeader* header = CurrentHeader;
  CurrentHeader = nullptr;
  GiveBackRawBlock(header);
}

uint8_t* GuardPageAllocator::Allocate(uint64_t size, HANDLE heap) {
  if (CurrentMode() != kModeGuardPages) return nullptr;
  uint64_t total = 0;
  if (!LayoutTotal(size, kBlockHeaderSize + kGuardSize, &total)) return nullptr;
  const uint64_t pageSize = PageSizeOrAsk();
  if (pageSize == 0) return nullptr;
  // The span is always larger than total: a total that is a whole number of
  // pages still gets one page more.
  uint64_t span = 0, reach = 0;
  if (__builtin_mul_overflow(total / pageSize + 1, pageSize, &span) ||
      __builtin_add_overflow(span, 2 * pageSize, &reach)) {
    return nullptr;
  }
  auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, reach, MEM_COMMIT, PAGE_NOACCESS));
  if (base == nullptr) {
    DumpOnFirstFailure(PageFailureDumped);
    return BlockAllocator::Allocate(size, nullptr);
  }
  DWORD previous = 0;
  if (!VirtualProtect(base + pageSize, span, PAGE_READWRITE, &previous)) {
    DumpOnFirstFailure(PageFailureDumped);
    if (!VirtualFree(base, 0, MEM_RELEASE)) BreakIfDebugged();
    return BlockAllocator::Allocate(size, nullptr);
  }
  const auto spanStart = reinterpret_cast<uintptr_t>(base) + pageSize;
  // Fresh pages are zero-filled already.
  Placement place = Place(base, SourcePages, spanStart + span, size, true, false);
  if (place.user - kBlockHeaderSize < spanStart + kOwnerWordSize) {
    BreakIfDebugged();
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  CurrentHeader = WriteHeader(place);
  return CurrentHeader->UserData;
}
