// Reader/writer gate between forwarded calls and a replacement.
//
// Forwarded calls are many and short, replacements rare: the shared side is
// one counter per group of threads, each on a cache line of its own, so
// calls on different threads do not contend on one lock word. A
// replacement raises the writer flag, then waits until every counter is
// back to zero; a call that finds the flag raised steps back and waits on
// the writer lock, which the replacement holds exclusively. Both sides
// write their own word first and read the other's after (sequentially
// consistent), so at least one of them sees the other.
#include "shim/upgrade_gate.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/sync.h"

namespace portshim {
namespace {

constexpr unsigned kReaderSlots = 64;

struct alignas(64) ReaderSlot {
  std::atomic<int64_t> Inside{0};
};

ReaderSlot gReaders[kReaderSlots];
std::atomic<bool> gWriterWaiting{false};
// Held exclusively by a replacement from before it raises the flag until
// after it lowers it: one replacement at a time, and calls that stepped back
// sleep here rather than spin.
SRWLOCK gWriterLock = SRWLOCK_INIT;
std::atomic<unsigned> gNextSlot{0};

// Shared holds of this thread, and whether it holds the exclusive side.
thread_local int tSharedDepth = 0;
thread_local bool tExclusive = false;
thread_local unsigned tSlot = gNextSlot.fetch_add(1, std::memory_order_relaxed) % kReaderSlots;

void EnterShared() {
  std::atomic<int64_t>& inside = gReaders[tSlot].Inside;
  for (;;) {
    inside.fetch_add(1, std::memory_order_seq_cst);
    if (!gWriterWaiting.load(std::memory_order_seq_cst)) return;
    inside.fetch_sub(1, std::memory_order_seq_cst);
    AcquireSRWLockShared(&gWriterLock);  // returns once the replacement is done
    ReleaseSRWLockShared(&gWriterLock);
  }
}

void LeaveShared() { gReaders[tSlot].Inside.fetch_sub(1, std::memory_order_release); }

void EnterExclusive() {
  AcquireSRWLockExclusive(&gWriterLock);
  gWriterWaiting.store(true, std::memory_order_seq_cst);
  // Calls already inside the real monitor finish first. Replacements are
  // rare, so the wait yields rather than sleeps on an event.
  for (ReaderSlot& slot : gReaders) {
    while (slot.Inside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

void LeaveExclusive() {
  gWriterWaiting.store(false, std::memory_order_seq_cst);
  ReleaseSRWLockExclusive(&gWriterLock);
}

}  // namespace

SharedGate::SharedGate() : Held(true) {
  if (tSharedDepth == 0 && !tExclusive) EnterShared();
  ++tSharedDepth;
}

SharedGate::~SharedGate() { Release(); }

void SharedGate::Release() {
  if (!Held) return;
  Held = false;
  --tSharedDepth;
  if (tSharedDepth == 0 && !tExclusive) LeaveShared();
}

ExclusiveGate::ExclusiveGate() : Held(false) {
  // A thread that is inside a forwarded call cannot wait for all readers:
  // it is one of them. Callers check ThreadHoldsGate first; here it only
  // refuses to lock rather than deadlock.
  if (tSharedDepth != 0 || tExclusive) return;
  EnterExclusive();
  tExclusive = true;
  Held = true;
}

ExclusiveGate::~ExclusiveGate() { Release(); }

void ExclusiveGate::Release() {
  if (!Held) return;
  Held = false;
  tExclusive = false;
  LeaveExclusive();
}

bool ThreadHoldsGate() { return tSharedDepth != 0 || tExclusive; }

}  // namespace portshim
