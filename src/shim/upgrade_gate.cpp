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
namespace {

enum class SlotState : uint8_t { Unknown, Linked, Counted };

struct GateSlot {
  // 1 while this thread is inside an outermost forwarded call. Written by
  // its own thread only; read by a replacement.
  std::atomic<uint32_t> Inside{0};
  // Shared holds of this thread, nested calls included.
  uint32_t Depth = 0;
  bool Exclusive = false;
  SlotState State = SlotState::Unknown;
  GateSlot* Next = nullptr;
  GateSlot* Prev = nullptr;
};

// Initial-exec: the access is one thread-pointer-relative load, with no
// call into the dynamic linker. Constant-initialised with a trivial
// destructor, so no per-access initialisation check either.
[[gnu::tls_model("initial-exec")]] constinit thread_local GateSlot tSlot;

// What every outermost call reads and only replacements (and the one-time
// setup) write, on a cache line of its own.
struct alignas(64) GateFlags {
  std::atomic<bool> WriterWaiting{false};
  // Set once at load when the kernel gives the process-wide barrier; until
  // then, and without it, readers fence themselves.
  std::atomic<bool> ReadersSkipFence{false};
};
constinit GateFlags gFlags;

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

void UnlinkSlot(GateSlot& slot) {
  AcquireSRWLockExclusive(&gRegistryLock);
  if (slot.State == SlotState::Linked) {
    if (slot.Prev != nullptr) slot.Prev->Next = slot.Next;
    if (slot.Next != nullptr) slot.Next->Prev = slot.Prev;
    if (gRegistryHead == &slot) gRegistryHead = slot.Next;
    slot.Next = slot.Prev = nullptr;
    slot.State = SlotState::Unknown;
  }
  ReleaseSRWLockExclusive(&gRegistryLock);
}

// Runs on a thread that ends, with its own slot.
void SlotThreadExit(LPVOID value) { UnlinkSlot(*static_cast<GateSlot*>(value)); }

// Once per thread, before its first "inside".
void LinkSlot(GateSlot& slot) {
  DWORD index = gExitIndex.load(std::memory_order_acquire);
  if (index == FLS_OUT_OF_INDEXES || !FlsSetValue(index, &slot)) {
    slot.State = SlotState::Counted;
    return;
  }
  AcquireSRWLockExclusive(&gRegistryLock);
  slot.Prev = nullptr;
  slot.Next = gRegistryHead;
  if (gRegistryHead != nullptr) gRegistryHead->Prev = &slot;
  gRegistryHead = &slot;
  slot.State = SlotState::Linked;
  ReleaseSRWLockExclusive(&gRegistryLock);
}

// The fiber-local index and the barrier are set up when the library is
// loaded, before any call; the index goes at unload, so no thread that ends
// later calls back into unloaded code.
struct GateSetup {
  GateSetup() {
    gExitIndex.store(FlsAlloc(&SlotThreadExit), std::memory_order_release);
    gFlags.ReadersSkipFence.store(ProcessWriteBuffersFlushable() == TRUE,
                                  std::memory_order_release);
  }
  ~GateSetup() {
    DWORD index = gExitIndex.exchange(FLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
    if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
  }
};
GateSetup gSetup;

// Whether the replacement's flag is up, after this thread's "inside" was
// published.
bool WriterWaitingAfterPublish() {
  if (gFlags.ReadersSkipFence.load(std::memory_order_relaxed)) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  return gFlags.WriterWaiting.load(std::memory_order_acquire);
}

void WaitForWriter() {
  AcquireSRWLockShared(&gWriterLock);  // returns once the replacement is done
  ReleaseSRWLockShared(&gWriterLock);
}

[[gnu::noinline]] void EnterCounted() {
  for (;;) {
    gCounted.Inside.fetch_add(1, std::memory_order_seq_cst);
    if (!gFlags.WriterWaiting.load(std::memory_order_seq_cst)) return;
    gCounted.Inside.fetch_sub(1, std::memory_order_seq_cst);
    WaitForWriter();
  }
}

[[gnu::noinline]] void EnterSlow(GateSlot& slot) {
  if (slot.State == SlotState::Unknown) LinkSlot(slot);
  if (slot.State == SlotState::Counted) {
    EnterCounted();
    return;
  }
  for (;;) {
    slot.Inside.store(1, std::memory_order_relaxed);
    if (!WriterWaitingAfterPublish()) return;
    slot.Inside.store(0, std::memory_order_release);
    WaitForWriter();
  }
}

inline void EnterShared(GateSlot& slot) {
  if (slot.State == SlotState::Linked) [[likely]] {
    slot.Inside.store(1, std::memory_order_relaxed);
    if (!WriterWaitingAfterPublish()) [[likely]] return;
    slot.Inside.store(0, std::memory_order_release);
    WaitForWriter();
  }
  EnterSlow(slot);
}

inline void LeaveShared(GateSlot& slot) {
  if (slot.State == SlotState::Counted) [[unlikely]] {
    gCounted.Inside.fetch_sub(1, std::memory_order_release);
    return;
  }
  slot.Inside.store(0, std::memory_order_release);
}

using Clock = std::chrono::steady_clock;

// Waits until `inside` reads 0 or the deadline passes. Calls inside the
// real monitor are normally short: a few spins catch them, and a call that
// takes longer is waited for with yields rather than a sleep, so that the
// replacement goes on as soon as it leaves.
template <typename Word>
bool DrainOne(const std::atomic<Word>& inside, Clock::time_point deadline) {
  for (int spin = 0; inside.load(std::memory_order_acquire) != 0; ++spin) {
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
    drained = DrainOne(slot->Inside, deadline);
  }
  ReleaseSRWLockShared(&gRegistryLock);
  return drained;
}

void LowerGate() {
  gFlags.WriterWaiting.store(false, std::memory_order_seq_cst);
  tSlot.Exclusive = false;
  ReleaseSRWLockExclusive(&gWriterLock);
}

}  // namespace

SharedGate::SharedGate() : Held(true) {
  GateSlot& slot = tSlot;
  if (slot.Depth++ == 0 && !slot.Exclusive) EnterShared(slot);
}

SharedGate::~SharedGate() { Release(); }

void SharedGate::Release() {
  if (!Held) return;
  Held = false;
  GateSlot& slot = tSlot;
  if (--slot.Depth == 0 && !slot.Exclusive) LeaveShared(slot);
}

ExclusiveGate::ExclusiveGate(DWORD drainTimeoutMs) : Held(false), DrainTimedOut(false) {
  // A thread that is inside a forwarded call cannot wait for all readers:
  // it is one of them. Callers check ThreadHoldsGate first; here it only
  // refuses to lock rather than deadlock.
  if (ThreadHoldsGate()) return;
  AcquireSRWLockExclusive(&gWriterLock);
  // This thread's own calls from here on pass the gate.
  tSlot.Exclusive = true;
  gFlags.WriterWaiting.store(true, std::memory_order_seq_cst);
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

bool ThreadHoldsGate() { return tSlot.Depth != 0 || tSlot.Exclusive; }

}  // namespace portshim
