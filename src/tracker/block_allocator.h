// The two allocation strategies that lay a tracked block out around its
// BlockHeader, and the choice between them by the current Mode.
//
// BlockAllocator puts the header, the user data and (modes 3 and 4) the
// guard areas into one heap block; GuardPageAllocator puts them into a span
// of read-write pages between two no-access pages, so that a write running
// past the tail guard faults at once. A strategy object lives for one call
// of an entry point, on that call's stack (WithStrategy, or CreateStrategy
// into a StrategySlot), and ends through its destructor; no heap is
// involved, so a tracked call makes no allocation of its own besides the
// block.
//
// Sizes whose layout arithmetic would not fit in 64 bits give null and
// allocate nothing. Every id comes from the allocating thread's run of ids
// (TakeId, live_list.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/memory.h"
#include "platform/win_types.h"
#include "tracker/block_header.h"
#include "tracker/tracker_settings.h"

// A block has guard areas only in the guarded layouts, which are the ones
// with a tail guard. A mode-2 block that fell back to the unguarded layout
// has no tail guard and an unwritten head guard, so guard checks must pass
// over it: the head guard is checked only when TailGuard is non-null.
inline bool HasGuards(const BlockHeader& header) { return header.TailGuard != nullptr; }

// Set once per process by the first failed raw allocation of each strategy,
// which runs the in-use dump.
extern std::atomic<bool> HeapFailureDumped;
extern std::atomic<bool> PageFailureDumped;

class BlockAllocator {
 public:
  BlockAllocator() = default;
  BlockAllocator(const BlockAllocator&) = delete;
  BlockAllocator& operator=(const BlockAllocator&) = delete;

  // An object made with a new-expression (the entry points use a
  // StrategySlot instead) comes from the run-time heap, never from the
  // tracked operators; a failed malloc gives null instead of an exception.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* object) noexcept;

  // Virtual operations, in slot order. The small ones are defined here, so
  // that a caller who knows the object's class gets them inline.
  virtual uint32_t GetId() { return CurrentHeader != nullptr ? CurrentHeader->Id : 0; }
  virtual uint64_t GetSize() { return CurrentHeader != nullptr ? CurrentHeader->Size : 0; }
  virtual uint8_t* AllocateWithOwner(uint64_t size, const void* owner, HANDLE heap) {
    uint8_t* user = Allocate(size, heap);
    if (user != nullptr) CurrentHeader->Owner = owner;
    return user;
  }
  virtual uint8_t* Allocate(uint64_t size, HANDLE heap);
  // Give back a block that is not (or no longer) in the live list, by its
  // Source; nothing when there is no header.
  virtual void ReleaseUserData(void* userData);
  virtual void ReleaseCurrent();
  virtual uint8_t* GetUserData() { return CurrentHeader != nullptr ? CurrentHeader->UserData : nullptr; }
  virtual BlockHeader* HeaderOf(const void* userData) { return ::HeaderOf(userData); }
  virtual BlockHeader* GetHeader() { return CurrentHeader; }
  virtual ~BlockAllocator() = default;

 protected:
  BlockHeader* CurrentHeader = nullptr;
};

class GuardPageAllocator final : public BlockAllocator {
 public:
  uint8_t* Allocate(uint64_t size, HANDLE heap) override;
  ~GuardPageAllocator() override = default;
};

// Room for either strategy object, on the stack of the call that uses it.
struct StrategySlot {
  alignas(GuardPageAllocator) unsigned char Storage[sizeof(GuardPageAllocator)];
};

// A new strategy for the current Mode (BlockAllocator for 1, 3 and 4,
// GuardPageAllocator for 2) built in `slot`, or null for any other mode.
// End it with DestroyStrategy before the slot goes out of scope. Inline,
// so that the caller sees which class it built.
inline BlockAllocator* CreateStrategy(StrategySlot& slot) {
  switch (Settings.Mode.load(std::memory_order_acquire)) {
    case kModeHeaders:
    case kModeGuardedHeap:
    case kModeGuardedRuntime:
      return ::new (static_cast<void*>(slot.Storage)) BlockAllocator;
    case kModeGuardPages:
      return ::new (static_cast<void*>(slot.Storage)) GuardPageAllocator;
    default:
      return nullptr;
  }
}
// Runs the object's virtual destructor; null is fine.
inline void DestroyStrategy(BlockAllocator* strategy) {
  if (strategy != nullptr) strategy->~BlockAllocator();
}

// The same choice as CreateStrategy for the tracked calls: `use(strategy)`
// on a strategy for the current Mode that lives on this call's stack as an
// object of the class the mode names, so that the compiler knows its class
// and calls its operations directly; `none()` for any other mode.
template <typename Use, typename None>
inline auto WithStrategy(Use&& use, None&& none) {
  switch (Settings.Mode.load(std::memory_order_acquire)) {
    case kModeHeaders:
    case kModeGuardedHeap:
    case kModeGuardedRuntime: {
      BlockAllocator strategy;
      return use(strategy);
    }
    case kModeGuardPages: {
      GuardPageAllocator strategy;
      return use(strategy);
    }
    default:
      return none();
  }
}

// A breakpoint, raised only while a debugger is attached.
void BreakIfDebugged();

// Gives a block's raw memory back the way its Source says (Source 0 only
// while Heap is set). Returns false when nothing could be given back.
bool GiveBackRawBlock(const BlockHeader* header);
// The same, with the heap and run-time heap cases in the caller: every
// tracked release makes one of them.
[[gnu::always_inline]] inline bool GiveBackRawBlockInline(const BlockHeader* header) {
  HANDLE heap = Settings.Heap.load(std::memory_order_relaxed);
  if (header->Source == SourceHeap && heap != nullptr) return HeapFreeInline(heap, 0, header->RawBlock) != FALSE;
  if (header->Source == SourceRuntime) {
    std::free(header->RawBlock);
    return true;
  }
  return GiveBackRawBlock(header);
}
