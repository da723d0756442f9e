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

void EnterReportLock();
void LeaveReportLock();

// Holds the report lock for one scope.
class ReportLockScope {
 public:
  ReportLockScope() { EnterReportLock(); }
  ~ReportLockScope() { LeaveReportLock(); }
  ReportLockScope(const ReportLockScope&) = delete;
  ReportLockScope& operator=(const ReportLockScope&) = delete;
};
