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

}  // namespace

constinit thread_local unsigned tReportLockDepth = 0;

void TakeReportLock() { EnterCriticalSection(&ReportLock()); }
void GiveBackReportLock() { LeaveCriticalSection(&ReportLock()); }
