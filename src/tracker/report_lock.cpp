// The report lock, initialised once and never deleted.
#include "tracker/report_lock.h"

#include "platform/sync.h"

namespace {

// A function-local static is initialised exactly once even when the first
// reports of several threads race (the compiler's guarded initialisation
// allocates nothing), and a CRITICAL_SECTION has no destructor, so the
// lock outlives every exit-time handler that may still report.
CRITICAL_SECTION& ReportLock() {
  static CRITICAL_SECTION* const lock = [] {
    static CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    return &section;
  }();
  return *lock;
}

// How deep this thread holds the report lock. A record passes through a
// dozen scopes that each hold the lock; only the outermost takes the
// critical section, so the inner ones cost no locked instruction.
// Initial-exec: one load from the thread pointer, no call, no allocation.
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned tHeldDepth = 0;

}  // namespace

void EnterReportLock() {
  if (tHeldDepth++ == 0) EnterCriticalSection(&ReportLock());
}

void LeaveReportLock() {
  if (--tHeldDepth == 0) LeaveCriticalSection(&ReportLock());
}
