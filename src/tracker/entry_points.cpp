// Binding of the entry points, the tracked allocation and release with the
// live-block list, and the plain implementations.
#include "tracker/entry_points.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/memory.h"
#include "platform/sync.h"
#include "tracker/block_allocator.h"
#include "tracker/collector.h"
#include "tracker/guard_check.h"
#include "tracker/live_list.h"
#include "tracker/report_block.h"
#include "tracker/tracker_settings.h"

// Read at every call and written almost never: kept off the cache lines of
// the counters and locks that every call writes.
alignas(64) std::atomic<AllocateFunction> BoundAllocate{nullptr};
alignas(64) std::atomic<ReleaseFunction> BoundRelease{nullptr};
alignas(64) std::atomic<SizeFunction> BoundSize{nullptr};

namespace {

// ---- Collectors owned by the binders ----

// Storage for one binder's collector. It is constructed in place, not as a
// static object, so that its destruction is the one handler registered
// with atexit right after construction, and nothing else.
struct CollectorSlot {
  alignas(VQMemCollector) unsigned char storage[sizeof(VQMemCollector)];
  bool constructed;
  VQMemCollector* Object() { return reinterpret_cast<VQMemCollector*>(storage); }
};

// Chosen here: the binders decide and construct under one mutex, so racing
// first calls construct one collector, not two. It is recursive so that a
// construction that (against the rules) allocated through the operators
// would find its own slot marked and not deadlock.
std::recursive_mutex gBindMutex;

void ConstructOnce(CollectorSlot& slot, void (*destroy)()) {
  if (slot.constructed) return;
  slot.constructed = true;
  ::new (static_cast<void*>(slot.storage)) VQMemCollector();
  std::atexit(destroy);
}

// While no collector is active: construct the binder's own object unless it
// was constructed before; the allocation binder also makes an object that
// was constructed before active again.
void ConstructIfNoneActive(CollectorSlot& slot, void (*destroy)(), bool activate) {
  std::lock_guard<std::recursive_mutex> guard(gBindMutex);
  if (ActiveCollector.load() != nullptr) return;
  ConstructOnce(slot, destroy);
  if (activate) ActiveCollector.store(slot.Object());
}

// ---- Plain blocks ----

constexpr uintptr_t kPlainStamp = 0x5A17B10C6E5D0A11u;

struct PlainPrefix {
  HANDLE heap;      // the heap the block came from; null for malloc
  uintptr_t stamp;  // the user address XOR kPlainStamp
};
static_assert(sizeof(PlainPrefix) == 16, "the prefix keeps malloc's 16-byte alignment");

PlainPrefix* PrefixOf(const void* pointer) {
  return reinterpret_cast<PlainPrefix*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(pointer)) -
                                        sizeof(PlainPrefix));
}

void ReleasePlainBlock(void* pointer) {
  PlainPrefix* prefix = PrefixOf(pointer);
  HANDLE heap = prefix->heap;
  // A stale stamp in reused memory could make a later block look plain.
  prefix->stamp = 0;
  if (heap != nullptr) {
    HeapFree(heap, 0, prefix);
  } else {
    std::free(prefix);
  }
}

// ---- Releases ----

// A released block's way out of the lists, its guard check and its memory.
// A block of this thread's list is unlinked first and checked after, as
// ever; a block of another thread's list is checked first, since it may
// be handed to its owner, who can give its memory back at once.
void ReleaseTrackedBlock(BlockHeader* header) {
  const bool guarded = GetMode() > kModeHeaders;
  // After teardown every release is unlinked and reported first, then
  // checked, whoever's list it lies in.
  const bool checkFirst = guarded && !IsOwnBlock(header) &&
                          (ListState.load(std::memory_order_acquire) & kTornDown) == 0;
  const bool damaged = checkFirst && ScanAtRelease(header);
  switch (UnlinkReleased(header, damaged)) {
    case ListRelease::HandedOver:
      return;
    case ListRelease::NotListed:
      // Released a second time while its first release waits for its owner.
      BreakIfDebugged();
      return;
    case ListRelease::GiveBack:
      break;
  }
  if (checkFirst) {
    if (damaged) ReportBlock(header, MemoryAccessViolation);
  } else if (guarded) {
    // The check runs for every block while the mode is guarded, so its
    // one-time debugger lookup happens at the first guarded-mode release;
    // a block without guards passes its scans (guard_check.cpp).
    ReleaseCheck(header);
  }
  GiveBackReleased(header);
}

// The first call of an entry point binds it and calls the binding. Out of
// line, so that every later call keeps no registers for it and ends in a
// jump to the binding.
template <typename Function, typename... Args>
[[gnu::noinline, gnu::cold]] auto BindAndCall(std::atomic<Function>& binding, Function (*bind)(),
                                              Args... args) {
  Function function = bind();
  binding.store(function, std::memory_order_release);
  return function(args...);
}

template <typename Function, typename... Args>
auto CallBound(std::atomic<Function>& binding, Function (*bind)(), Args... args) {
  Function function = binding.load(std::memory_order_acquire);
  if (__builtin_expect(function == nullptr, 0)) return BindAndCall(binding, bind, args...);
  return function(args...);
}

}  // namespace

// ---- Binders ----

AllocateFunction BindAllocate() {
  static CollectorSlot slot;
  ConstructIfNoneActive(slot, [] { slot.Object()->~VQMemCollector(); }, true);
  return TrackingEnabled() ? TrackedAllocate : PlainAllocate;
}

ReleaseFunction BindRelease() {
  static CollectorSlot slot;
  ConstructIfNoneActive(slot, [] { slot.Object()->~VQMemCollector(); }, false);
  return TrackingEnabled() ? TrackedRelease : PlainRelease;
}

SizeFunction BindSize() {
  static CollectorSlot slot;
  ConstructIfNoneActive(slot, [] { slot.Object()->~VQMemCollector(); }, false);
  return TrackingEnabled() ? TrackedSize : PlainSize;
}

// ---- Tracked implementations ----

void* TrackedAllocate(uint64_t size, int32_t arrayForm, const void* owner, uint32_t* idOut) {
  const uint64_t failSize = Settings.FailSize.load();
  if (failSize != 0 && size >= failSize) return nullptr;
  // Chosen here: a thread that can get no list of its own (the run-time
  // heap cannot supply one) gets no tracked block either.
  LiveList* own = OwnList();
  if (__builtin_expect(own == nullptr, 0)) return nullptr;
  return WithStrategy(
      [&](auto& strategy) -> void* {
        uint8_t* user = strategy.AllocateWithOwner(size, owner, Settings.Heap.load());
        BlockHeader* header = user != nullptr ? strategy.GetHeader() : nullptr;
        if (header != nullptr) {
          header->ArrayForm = static_cast<uint32_t>(arrayForm);
          if (idOut != nullptr) *idOut = header->Id;
          // Before linking, so the dump lists the blocks before this one.
          if (header->Id == Settings.BreakId.load()) DumpLiveBlocks();
          LinkOwnBlock(own, header);
        }
        return user;
      },
      // Chosen here: with no strategy (Mode is not 1 to 4 while the tracked
      // path is bound) the allocation fails with null.
      []() -> void* { return nullptr; });
}

bool TrackedRelease(void** pointerPlace, int32_t arrayForm) {
  void* pointer = *pointerPlace;
  if (pointer == nullptr) return false;
  // Chosen here: a block of the plain implementation (the bindings differ in
  // kind) goes back the plain way instead of being kept or misread.
  if (IsPlainBlock(pointer)) {
    ReleasePlainBlock(pointer);
    return false;
  }
  // Header lookup through the strategy when there is one; the lookup does
  // not depend on it, so a release without a strategy still finds its block.
  BlockHeader* header = WithStrategy([&](auto& strategy) { return strategy.HeaderOf(pointer); },
                                     [&] { return HeaderOf(pointer); });
  if (header == nullptr || header->ArrayForm != static_cast<uint32_t>(arrayForm)) {
    // Unknown, or released in the other form: kept, and so reported as
    // leaked at teardown.
    BreakIfDebugged();
    return false;
  }
  ReleaseTrackedBlock(header);
  return false;
}

uint64_t TrackedSize(const void* pointer) {
  if (pointer == nullptr) return 0;
  if (IsPlainBlock(pointer)) return PlainSize(pointer);
  const BlockHeader* header = WithStrategy([&](auto& strategy) { return strategy.HeaderOf(pointer); },
                                           [&] { return HeaderOf(pointer); });
  return header != nullptr ? header->Size : 0;
}

// ---- Plain implementations ----

bool IsPlainBlock(const void* pointer) {
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  if (address < kBlockHeaderSize) return false;
  return PrefixOf(pointer)->stamp == (address ^ kPlainStamp);
}

void* PlainAllocate(uint64_t size, int32_t arrayForm, const void* owner, uint32_t* idOut) {
  uint64_t total = 0;
  if (size == 0 || __builtin_add_overflow(size, sizeof(PlainPrefix), &total)) return nullptr;
  HANDLE heap = Settings.Heap.load();
  void* raw = heap != nullptr ? HeapAlloc(heap, HEAP_ZERO_MEMORY, total) : std::malloc(total);
  if (raw == nullptr) return nullptr;
  auto* prefix = static_cast<PlainPrefix*>(raw);
  prefix->heap = heap;
  auto* user = reinterpret_cast<uint8_t*>(prefix + 1);
  prefix->stamp = reinterpret_cast<uintptr_t>(user) ^ kPlainStamp;
  return user;
}

bool PlainRelease(void** pointerPlace, int32_t arrayForm) {
  void* pointer = *pointerPlace;
  if (pointer == nullptr) return true;
  if (IsPlainBlock(pointer)) {
    ReleasePlainBlock(pointer);
    *pointerPlace = nullptr;
  } else if (HeaderOf(pointer) != nullptr) {
    // Chosen here: a tracked block met on the plain path (the bindings
    // differ in kind) is released the tracked way, so it leaves the live
    // list and its RawBlock goes back by its Source.
    TrackedRelease(pointerPlace, arrayForm);
  } else {
    // Chosen here: an address neither path handed out is left alone.
    BreakIfDebugged();
  }
  return true;
}

uint64_t PlainSize(const void* pointer) {
  if (pointer == nullptr) return 0;
  if (IsPlainBlock(pointer)) {
    const PlainPrefix* prefix = PrefixOf(pointer);
    uint64_t whole = prefix->heap != nullptr ? HeapSize(prefix->heap, HEAP_NO_SERIALIZE, prefix)
                                             : _msize(const_cast<PlainPrefix*>(prefix));
    return whole - sizeof(PlainPrefix);
  }
  const BlockHeader* header = HeaderOf(pointer);
  return header != nullptr ? header->Size : 0;
}

// ---- Entry points ----

void* AllocateEntry(uint64_t size, int32_t arrayForm, const void* owner) {
  // The operators want no id, and without a place for one the call of the
  // binding is the entry point's last step.
  return CallBound(BoundAllocate, BindAllocate, size, arrayForm, owner, static_cast<uint32_t*>(nullptr));
}

void ReleaseEntry(void* pointer, int32_t arrayForm) {
  if (pointer == nullptr) return;
  // The binding gets a copy, so the caller's variable keeps its value.
  void* copy = pointer;
  CallBound(BoundRelease, BindRelease, &copy, arrayForm);
}

uint64_t BlockSize(const void* pointer) { return CallBound(BoundSize, BindSize, pointer); }

void ResetBindings() {
  BoundAllocate.store(nullptr, std::memory_order_release);
  BoundRelease.store(nullptr, std::memory_order_release);
  BoundSize.store(nullptr, std::memory_order_release);
}
