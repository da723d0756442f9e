// Reader/writer gate between forwarded calls and a replacement.
#include "shim/upgrade_gate.h"

#include <pthread.h>

namespace portshim {
namespace {

pthread_rwlock_t* GateLock() {
  // Writer preference keeps a steady stream of forwarded calls from holding
  // an upgrade off for ever; it is safe because no thread read-locks twice.
  static pthread_rwlock_t lock = [] {
    pthread_rwlock_t made;
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&made, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    return made;
  }();
  return &lock;
}

// Shared holds of this thread, and whether it holds the exclusive side.
thread_local int tSharedDepth = 0;
thread_local bool tExclusive = false;

}  // namespace

SharedGate::SharedGate() : Held(true) {
  if (tSharedDepth == 0 && !tExclusive) pthread_rwlock_rdlock(GateLock());
  ++tSharedDepth;
}

SharedGate::~SharedGate() { Release(); }

void SharedGate::Release() {
  if (!Held) return;
  Held = false;
  --tSharedDepth;
  if (tSharedDepth == 0 && !tExclusive) pthread_rwlock_unlock(GateLock());
}

ExclusiveGate::ExclusiveGate() : Held(false) {
  // A thread that is inside a forwarded call cannot wait for all readers:
  // it is one of them. Callers check ThreadHoldsGate first; here it only
  // refuses to lock rather than deadlock.
  if (tSharedDepth != 0 || tExclusive) return;
  pthread_rwlock_wrlock(GateLock());
  tExclusive = true;
  Held = true;
}

ExclusiveGate::~ExclusiveGate() { Release(); }

void ExclusiveGate::Release() {
  if (!Held) return;
  Held = false;
  tExclusive = false;
  pthread_rwlock_unlock(GateLock());
}

bool ThreadHoldsGate() { return tSharedDepth != 0 || tExclusive; }

}  // namespace portshim
