// The "UpgradePrintMonitor" request of the Xcv data operation.
//
// The request is checked before anything is forwarded: the handle must have
// been opened to administer, and the input must hold a NUL-terminated UTF-16
// path within its byte count. The path is copied out of the spooler's
// buffer then, so the replacement never reads the input again. After the
// real monitor has seen the request, the calling Xcv handle is spent and the
// MonitorShim's Upgrade runs.
#pragma once

#include "platform/spooler.h"
#include "shim/handle_records.h"
#include "shim/upgrade_gate.h"

namespace portshim {

// Exact, case-sensitive, whole-string comparison; null is no request.
bool IsUpgradeRequest(LPCWSTR dataName);

// ERROR_SUCCESS and *pathOut (release with ShimRelease) when the request may
// go on; otherwise the refusal's error code, nothing allocated.
DWORD AcceptUpgradeRequest(const XcvHandleRecord* spoolerRecord, const BYTE* inputData,
                           DWORD inputBytes, WCHAR** pathOut);

// Spends the record used for the real monitor, leaves the gate and runs the
// replacement for the spooler's record. Always ERROR_SUCCESS; the outcome is
// in the thread's last error.
DWORD FinishUpgradeRequest(XcvHandleRecord* spoolerRecord, XcvHandleRecord* record,
                           MONITOR2* table, WCHAR* path, SharedGate& gate);

}  // namespace portshim
