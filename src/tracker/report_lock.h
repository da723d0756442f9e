// The report lock: serialises everything that writes reports or asks the
// symbol handler, so that records of several threads never interleave and
// the report file handles, the module-name cache and the symbol handler
// (not safe for concurrent use) are touched by one thread at a time.
//
// Lock order: LiveListLock -> report lock -> symbol handler. Nothing that
// holds the report lock allocates tracked memory or takes LiveListLock.
// The lock is recursive (ReportBlock holds it while the resolver takes it
// again), initialised once on first use and never deleted, so it keeps
// working after the collector's teardown deleted LiveListLock.
#pragma once

// How deep this thread holds the report lock. A record passes through a
// dozen scopes that each hold the lock; only the outermost takes the
// critical section, so the inner ones cost an increment and a decrement
// inline. Initial-exec: one load from the thread pointer, no call, no
// allocation.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local unsigned tReportLockDepth;

// The outermost scope's taking and giving back of the critical section.
void TakeReportLock();
void GiveBackReportLock();

inline void EnterReportLock() {
  if (tReportLockDepth++ == 0) TakeReportLock();
}
inline void LeaveReportLock() {
  if (--tReportLockDepth == 0) GiveBackReportLock();
}

// Holds the report lock for one scope.
class ReportLockScope {
 public:
  ReportLockScope() { EnterReportLock(); }
  ~ReportLockScope() { LeaveReportLock(); }
  ReportLockScope(const ReportLockScope&) = delete;
  ReportLockScope& operator=(const ReportLockScope&) = delete;
};
