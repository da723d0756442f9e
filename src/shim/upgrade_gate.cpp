// Reader/writer gate between forwarded calls and a replacement.
#include "shim/upgrade_gate.h"

#include "platform/sync.h"

namespace portshim {
namespace {

// Writer preference keeps a steady stream of forwarded calls from holding
// an upgrade off for ever; it is safe because no thread acquires it twice.
SRWLOCK gGateLock = SRWLOCK_INIT;

// Shared holds of this thread, and whether it holds the exclusive side.
thread_local int tSharedDepth = 0;
thread_local bool tExclusive = false;

}  // namespace

SharedGate::SharedGate() : Held(true) {
  if (tSharedDepth == 0 && !tExclusive) AcquireSRWLockShared(&gGateLock);
  ++tSharedDepth;
}

SharedGate::~SharedGate() { Release(); }

void SharedGate::Release() {
  if (!Held) return;
  Held = false;
  --tSharedDepth;
  if (tSharedDepth == 0 && !tExclusive) ReleaseSRWLockShared(&gGateLock);
}

ExclusiveGate::ExclusiveGate() : Held(false) {
  // A thread that is inside a forwarded call cannot wait for all readers:
  // it is one of them. Callers check ThreadHoldsGate first; here it only
  // refuses to lock rather than deadlock.
  if (tSharedDepth != 0 || tExclusive) return;
  AcquireSRWLockExclusive(&gGateLock);
  tExclusive = true;
  Held = true;
}

ExclusiveGate::~ExclusiveGate() { Release(); }

void ExclusiveGate::Release() {
  if (!Held) return;
  Held = false;
  tExclusive = false;
  ReleaseSRWLockExclusive(&gGateLock);
}

bool ThreadHoldsGate() { return tSharedDepth != 0 || tExclusive; }

}  // namespace portshim
