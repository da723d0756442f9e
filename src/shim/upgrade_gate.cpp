// Reader/writer gate between forwarded calls and a replacement, in the
// manner of userspace RCU's membarrier flavour.
//
// Each thread says "inside" in a slot of its own with a plain store, then
// reads the writer's flag. A replacement raises the flag, forces a barrier
// on every thread of the process, then reads every slot. The barrier sits
// between the two halves of each reader's handshake wherever that reader
// is, so at least one side sees the other: the reader steps back and waits,
// or the replacement waits for the reader to leave. Readers never execute a
// fence or a locked instruction of their own, unless the kernel refused the
// process-wide barrier, in which case both sides fence.
//
// Slots live in the threads' own static TLS, linked into a registry at each
// thread's first call and unlinked by a fiber-local callback when the
// thread ends, so the replacement finds every slot without allocating and
// never reads the storage of a thread that is gone. A thread that cannot
// get that callback (no fiber-local index) cannot be linked safely; it
// counts itself in one shared counter instead, with locked instructions.
#include "shim/upgrade_gate.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/fiber_storage.h"
#include "platform/process_barrier.h"
#include "platform/sync.h"

namespace portshim {
namespace gate_detail {

constinit thread_local GateSlot tSlot;
constinit GateFlags gFlags;

}  // namespace gate_detail

namespace {

using namespace gate_detail;

// Threads that could not be linked; locked instructions on this line.
struct alignas(64) SharedCounter {
  std::atomic<uint64_t> Inside{0};
};
constinit SharedCounter gCounted;

// Held exclusively by a replacement from before it raises the flag until
// after it lowers it: one replacement at a time, and calls that stepped
// back sleep here rather than spin.
SRWLOCK gWriterLock = SRWLOCK_INIT;
// Guards the registry's links; a replacement holds it while it reads the
// slots, so no slot leaves under its feet.
SRWLOCK gRegistryLock = SRWLOCK_INIT;
GateSlot* gRegistryHead = nullptr;
std::atomic<DWORD> gExitIndex{FLS_OUT_OF_INDEXES};

uint32_t WordOf(const GateSlot& slot) { return slot.Word.load(std::memory_order_relaxed); }

void UnlinkSlot(GateSlot& slot) {
  AcquireSRWLockExclusive(&gRegistryLock);
  if ((WordOf(slot) & kLinked) != 0) {
    if (slot.Prev != nullptr) slot.Prev->Next = slot.Next;
    if (slot.Next != nullptr) slot.Next->Prev = slot.Prev;
    if (gRegistryHead == &slot) gRegistryHead = slot.Next;
    slot.Next = slot.Prev = nullptr;
    slot.Word.store(WordOf(slot) & ~kLinked, std::memory_order_relaxed);
  }
  ReleaseSRWLockExclusive(&gRegistryLock);
}

// Runs on a thread that ends, with its own slot.
void SlotThreadExit(LPVOID value) { UnlinkSlot(*static_cast<GateSlot*>(value)); }

// Once per thread, before its first "inside"; the slot is then linked or
// counted.
void LinkSlot(GateSlot& slot) {
  DWORD index = gExitIndex.load(std::memory_order_acquire);
  if (index == FLS_OUT_OF_INDEXES || !FlsSetValue(index, &slot)) {
    slot.Word.store(WordOf(slot) | kCounted, std::memory_order_relaxed);
    return;
  }
  AcquireSRWLockExclusive(&gRegistryLock);
  slot.Prev = nullptr;
  slot.Next = gRegistryHead;
  if (gRegistryHead != nullptr) gRegistryHead->Prev = &slot;
  gRegistryHead = &slot;
  slot.Word.store(WordOf(slot) | kLinked, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(&gRegistryLock);
}

// The fiber-local index and the barrier are set up when the library is
// loaded, before any call; the index goes at unload, so no thread that ends
// later calls back into unloaded code.
struct GateSetup {
  GateSetup() {
    gExitIndex.store(FlsAlloc(&SlotThreadExit), std::memory_order_release);
    if (ProcessWriteBuffersFlushable()) {
      gFlags.Word.fetch_and(~kReadersFence, std::memory_order_seq_cst);
    }
  }
  ~GateSetup() {
    DWORD index = gExitIndex.exchange(FLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
    if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
  }
};
GateSetup gSetup;

// Whether a replacement's flag is up, once this thread's "inside" is
// published: a full fence of its own first when the process-wide barrier
// is missing.
bool WriterWaitingAfterPublish() {
  // Keeps the compiler from moving the slot's store after the load below;
  // the processor is kept from it by a replacement's barrier, or by the
  // full fence when there is none.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  uint32_t flags = gFlags.Word.load(std::memory_order_acquire);
  if ((flags & kReadersFence) != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    flags = gFlags.Word.load(std::memory_order_acquire);
  }
  return (flags & kWriterWaiting) != 0;
}

void WaitForWriter() {
  AcquireSRWLockShared(&gWriterLock);  // returns once the replacement is done
  ReleaseSRWLockShared(&gWriterLock);
}

void EnterCounted() {
  for (;;) {
    gCounted.Inside.fetch_add(1, std::memory_order_seq_cst);
    if ((gFlags.Word.load(std::memory_order_seq_cst) & kWriterWaiting) == 0) return;
    gCounted.Inside.fetch_sub(1, std::memory_order_seq_cst);
    WaitForWriter();
  }
}

// Publishes a depth of 1 in a linked slot until no replacement is waiting;
// while one is, the slot says "outside" and the thread sleeps on it.
void PublishLinked(GateSlot& slot, bool published) {
  uint32_t idle = WordOf(slot) & ~kDepthMask;
  for (;;) {
    if (!published) slot.Word.store(idle | 1, std::memory_order_relaxed);
    published = false;
    if (!WriterWaitingAfterPublish()) return;
    slot.Word.store(idle, std::memory_order_release);
    WaitForWriter();
  }
}

using Clock = std::chrono::steady_clock;

// Waits until `inside` reads 0 or the deadline passes. Calls inside the
// real monitor are normally short: a few spins catch them, and a call that
// takes longer is waited for with yields rather than a sleep, so that the
// replacement goes on as soon as it leaves.
template <typename Word>
bool DrainOne(const std::atomic<Word>& inside, Clock::time_point deadline, Word mask = ~Word{0}) {
  for (int spin = 0; (inside.load(std::memory_order_acquire) & mask) != 0; ++spin) {
    if (spin < 64) continue;
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool DrainReaders(DWORD timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool drained = DrainOne(gCounted.Inside, deadline);
  AcquireSRWLockShared(&gRegistryLock);
  for (GateSlot* slot = gRegistryHead; drained && slot != nullptr; slot = slot->Next) {
    drained = DrainOne(slot->Word, deadline, kDepthMask);
  }
  ReleaseSRWLockShared(&gRegistryLock);
  return drained;
}

void LowerGate() {
  gFlags.Word.fetch_and(~kWriterWaiting, std::memory_order_seq_cst);
  tSlot.Word.store(WordOf(tSlot) & ~kExclusive, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(&gWriterLock);
}

}  // namespace

namespace gate_detail {

void EnterSlow(GateSlot& slot, bool published) {
  if (published) {
    PublishLinked(slot, true);
    return;
  }
  uint32_t word = WordOf(slot);
  // Nested calls, and the calls of the thread that holds the exclusive
  // side, only count.
  if ((word & kDepthMask) != 0 || (word & kExclusive) != 0) {
    slot.Word.store(word + 1, std::memory_order_relaxed);
    return;
  }
  if ((word & (kLinked | kCounted)) == 0) LinkSlot(slot);
  if ((WordOf(slot) & kCounted) != 0) {
    EnterCounted();
    slot.Word.store(WordOf(slot) + 1, std::memory_order_relaxed);
    return;
  }
  PublishLinked(slot, false);
}

void LeaveSlow(GateSlot& slot, uint32_t word) {
  if ((word & kCounted) != 0 && (word & kDepthMask) == 1 && (word & kExclusive) == 0) {
    gCounted.Inside.fetch_sub(1, std::memory_order_release);
  }
  slot.Word.store(word - 1, std::memory_order_release);
}

}  // namespace gate_detail

ExclusiveGate::ExclusiveGate(DWORD drainTimeoutMs) : Held(false), DrainTimedOut(false) {
  // A thread that is inside a forwarded call cannot wait for all readers:
  // it is one of them. Callers check ThreadHoldsGate first; here it only
  // refuses to lock rather than deadlock.
  if (ThreadHoldsGate()) return;
  AcquireSRWLockExclusive(&gWriterLock);
  // This thread's own calls from here on pass the gate.
  tSlot.Word.store(WordOf(tSlot) | kExclusive, std::memory_order_relaxed);
  gFlags.Word.fetch_or(kWriterWaiting, std::memory_order_seq_cst);
  FlushProcessWriteBuffers();
  if (!DrainReaders(drainTimeoutMs)) {
    LowerGate();
    DrainTimedOut = true;
    return;
  }
  Held = true;
}

ExclusiveGate::~ExclusiveGate() { Release(); }

void ExclusiveGate::Release() {
  if (!Held) return;
  Held = false;
  LowerGate();
}

bool ThreadHoldsGate() { return (WordOf(tSlot) & (kDepthMask | kExclusive)) != 0; }

}  // namespace portshim
