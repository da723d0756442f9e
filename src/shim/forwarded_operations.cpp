// The shim's monitor table: every member checks its handle, maps it to the
// current real monitor and forwards the call unchanged.
#include "shim/forwarded_operations.h"

#include <atomic>

#include "platform/errors.h"
#include "shim/allocation.h"
#include "shim/handle_records.h"
#include "shim/handle_lists.h"
#include "shim/live_upgrade.h"
#include "shim/monitor_shim.h"
#include "shim/upgrade_gate.h"

namespace portshim {
namespace {

// Every forwarded call sets the last error at least once: written straight
// into the platform library's thread-local value rather than through a call.
inline void SetError(DWORD error) { ThreadLastError = error; }

MonitorShim* ShimOf(HANDLE hMonitor) { return static_cast<MonitorShim*>(hMonitor); }

PortHandleRecord* PortRecordOf(HANDLE handle) {
  auto* record = static_cast<PortHandleRecord*>(handle);
  return record != nullptr && record->Tag == kPortRecordTag ? record : nullptr;
}

XcvHandleRecord* XcvRecordOf(HANDLE handle) {
  auto* record = static_cast<XcvHandleRecord*>(handle);
  return record != nullptr && record->Tag == kXcvRecordTag ? record : nullptr;
}

// Remap, answered from the record's cache while no unload has moved the
// lists since the answer was made. The generation is read before the walk:
// an answer made while an unload runs is stored under the older generation
// and so never used. Within one generation a record's answer does not
// change (re-opens of one record are serialised), and a failed re-open is
// not cached, so the next call tries again.
uint32_t GenerationOf(MonitorShim* shim) {
  return static_cast<uint32_t>(
      std::atomic_ref<uint64_t>(shim->ListGeneration).load(std::memory_order_acquire));
}

// The cached answer, or null when there is none for this generation.
template <typename Record>
[[gnu::always_inline]] inline Record* CachedAnswer(Record* spoolerRecord, MonitorShim* shim) {
  const uint32_t generation = GenerationOf(shim);
  if (std::atomic_ref<uint32_t>(spoolerRecord->RemapGeneration).load(std::memory_order_acquire) !=
      generation) {
    return nullptr;
  }
  return static_cast<Record*>(
      std::atomic_ref<void*>(spoolerRecord->RemapAnswer).load(std::memory_order_relaxed));
}

template <typename Record>
[[gnu::always_inline]] inline Record* RemapCached(Record* spoolerRecord) {
  MonitorShim* shim = spoolerRecord->Shim;
  const uint32_t generation = GenerationOf(shim);
  if (Record* cached = CachedAnswer(spoolerRecord, shim)) return cached;
  void* answer = Remap(shim, spoolerRecord);
  if (answer != nullptr) {
    std::atomic_ref<void*>(spoolerRecord->RemapAnswer).store(answer, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(spoolerRecord->RemapGeneration)
        .store(generation, std::memory_order_release);
  }
  return static_cast<Record*>(answer);
}

[[gnu::always_inline]] inline PortHandleRecord* RemapPort(PortHandleRecord* spoolerRecord) {
  return RemapCached(spoolerRecord);
}

[[gnu::always_inline]] inline XcvHandleRecord* RemapXcv(XcvHandleRecord* spoolerRecord) {
  return RemapCached(spoolerRecord);
}

// The real monitor's table for a monitor-level call, with the last error
// set as the refusal would leave it.
MONITOR2* MonitorTableFor(HANDLE hMonitor) {
  SetError(ERROR_CALL_NOT_IMPLEMENTED);
  return ShimOf(hMonitor)->GetRealMonitor();
}

// After a real open succeeded but the shim cannot keep a record for it: the
// handle is closed again through the real monitor, so that nothing stays
// open that no one can reach, and the open fails as out of memory.
template <typename Close>
BOOL FailOpenWithoutMemory(Close close, PHANDLE handlePlace) {
  if (close != nullptr) close(*handlePlace);
  *handlePlace = nullptr;
  SetError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

// A close gives back the record it used for the real monitor and, after a
// re-open, the spooler's own record too: nothing can use either again.
void ReleaseClosed(void* spoolerRecord, void* record, uint32_t kind) {
  if (record != spoolerRecord) ReleaseRecord(spoolerRecord, kind);
  ReleaseRecord(record, kind);
}

// Registers a filled record under the name it was opened with and hands it
// to the spooler in place of the real handle; a record that cannot be
// registered is released and the real handle closed again.
template <typename Close>
BOOL HandOutRecord(MonitorShim* shim, LPCWSTR name, void* record, uint32_t kind, Close close,
                   PHANDLE handlePlace, BOOL result, RecordLinks* superseding) {
  if (!Register(shim, name, record, kind, superseding)) {
    ShimRelease(record);
    return FailOpenWithoutMemory(close, handlePlace);
  }
  *handlePlace = record;
  return result;
}

}  // namespace

// Monitor-level operations: the monitor handle is the shim itself; the real
// member is tested, with ERROR_CALL_NOT_IMPLEMENTED set before the test.

template <auto Member, typename... Args>
BOOL ForwardMonitorCall(HANDLE hMonitor, Args... args) {
  SetError(ERROR_INVALID_HANDLE);
  if (hMonitor == nullptr) return FALSE;
  SharedGate gate;
  MONITOR2* table = MonitorTableFor(hMonitor);
  if (table == nullptr || table->*Member == nullptr) return FALSE;
  return (table->*Member)(ShimOf(hMonitor)->GetRealMonitorHandle(), args...);
}

BOOL ShimEnumPorts(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf,
                   LPDWORD pcbNeeded, LPDWORD pcReturned) {
  return ForwardMonitorCall<&MONITOR2::pfnEnumPorts>(hMonitor, pName, Level, pPorts, cbBuf,
                                                      pcbNeeded, pcReturned);
}

BOOL ShimAddPort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pMonitorName) {
  return ForwardMonitorCall<&MONITOR2::pfnAddPort>(hMonitor, pName, hWnd, pMonitorName);
}

BOOL ShimAddPortEx(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE lpBuffer,
                   LPWSTR lpMonitorName) {
  return ForwardMonitorCall<&MONITOR2::pfnAddPortEx>(hMonitor, pName, Level, lpBuffer,
                                                      lpMonitorName);
}

BOOL ShimConfigurePort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName) {
  return ForwardMonitorCall<&MONITOR2::pfnConfigurePort>(hMonitor, pName, hWnd, pPortName);
}

BOOL ShimDeletePort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName) {
  return ForwardMonitorCall<&MONITOR2::pfnDeletePort>(hMonitor, pName, hWnd, pPortName);
}

void ShimShutdown(HANDLE hMonitor) {
  SetError(ERROR_INVALID_HANDLE);
  if (hMonitor == nullptr) return;
  SharedGate gate;
  MONITOR2* table = MonitorTableFor(hMonitor);
  if (table == nullptr || table->pfnShutdown == nullptr) return;
  table->pfnShutdown(ShimOf(hMonitor)->GetRealMonitorHandle());
}

// Opens.

namespace {

BOOL OpenPortRecord(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle, RecordLinks* superseding) {
  SetError(ERROR_INVALID_HANDLE);
  if (hMonitor == nullptr || pName == nullptr || pHandle == nullptr) return FALSE;
  SharedGate gate;
  MonitorShim* shim = ShimOf(hMonitor);
  MONITOR2* table = MonitorTableFor(hMonitor);
  if (table == nullptr || table->pfnOpenPort == nullptr) return FALSE;
  BOOL result = table->pfnOpenPort(shim->GetRealMonitorHandle(), pName, pHandle);
  if (result != 1) return result;
  auto* record = static_cast<PortHandleRecord*>(AllocateRecord());
  if (record == nullptr) return FailOpenWithoutMemory(table->pfnClosePort, pHandle);
  record->RealHandle = *pHandle;
  record->Shim = shim;
  record->Tag = kPortRecordTag;
  return HandOutRecord(shim, pName, record, kPortKind, table->pfnClosePort, pHandle, result, superseding);
}

BOOL OpenXcvRecord(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv,
                   RecordLinks* superseding) {
  SetError(ERROR_INVALID_HANDLE);
  if (hMonitor == nullptr) return FALSE;
  SharedGate gate;
  MonitorShim* shim = ShimOf(hMonitor);
  MONITOR2* table = MonitorTableFor(hMonitor);
  if (table == nullptr || table->pfnXcvOpenPort == nullptr) return FALSE;
  BOOL result = table->pfnXcvOpenPort(shim->GetRealMonitorHandle(), pszObject, GrantedAccess, phXcv);
  // The place is not the spooler's to leave out, but a real monitor that
  // reports success without one gives the shim nothing to wrap.
  if (result != 1 || phXcv == nullptr) return result;
  auto* record = static_cast<XcvHandleRecord*>(AllocateRecord());
  if (record == nullptr) return FailOpenWithoutMemory(table->pfnXcvClosePort, phXcv);
  record->RealHandle = *phXcv;
  record->Shim = shim;
  record->Monitor = shim;
  record->Tag = kXcvRecordTag;
  record->GrantedAccess = GrantedAccess;
  return HandOutRecord(shim, pszObject, record, kXcvKind, table->pfnXcvClosePort, phXcv, result, superseding);
}

}  // namespace

BOOL ShimOpenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle) {
  return OpenPortRecord(hMonitor, pName, pHandle, nullptr);
}

BOOL ShimXcvOpenPort(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv) {
  return OpenXcvRecord(hMonitor, pszObject, GrantedAccess, phXcv, nullptr);
}

BOOL ReopenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle, RecordLinks* superseding) {
  return OpenPortRecord(hMonitor, pName, pHandle, superseding);
}

BOOL ReopenXcv(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv,
               RecordLinks* superseding) {
  return OpenXcvRecord(hMonitor, pszObject, GrantedAccess, phXcv, superseding);
}

// Port operations. A record that Remap cannot re-open fails with the
// re-open's last error. The five members every real monitor must have are
// called without setting ERROR_CALL_NOT_IMPLEMENTED first; a monitor that
// lacks one anyway is refused with that error instead of being called
// through null. The optional members set it before they are tested.

enum class MemberTest { Mandatory, Optional };

[[gnu::noinline, gnu::cold]] BOOL RefuseNotImplemented() {
  SetError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

// The member's call once the record to use is known.
template <auto Member, MemberTest kTest, typename... Args>
[[gnu::always_inline]] inline BOOL CallPortMember(MonitorShim* shim, PortHandleRecord* record,
                                                  Args... args) {
  if constexpr (kTest == MemberTest::Optional) SetError(ERROR_CALL_NOT_IMPLEMENTED);
  MONITOR2* table = shim->GetRealMonitor();
  if (table == nullptr || table->*Member == nullptr) [[unlikely]] return RefuseNotImplemented();
  return (table->*Member)(record->RealHandle, args...);
}

// The first call on a record since the last replacement: out of line, so
// that the common path keeps nothing alive across a call but the gate.
template <auto Member, MemberTest kTest, typename... Args>
[[gnu::noinline]] BOOL RemapAndCallPortMember(PortHandleRecord* spoolerRecord, Args... args) {
  PortHandleRecord* record = RemapPort(spoolerRecord);
  if (record == nullptr) return FALSE;
  return CallPortMember<Member, kTest>(spoolerRecord->Shim, record, args...);
}

// Noexcept: no monitor may throw through its C entry points, and without
// an unwinding path the gate's state stays in registers.
template <auto Member, MemberTest kTest, typename... Args>
[[gnu::always_inline]] inline BOOL ForwardPortCall(HANDLE hPort, Args... args) noexcept {
  SetError(ERROR_INVALID_HANDLE);
  PortHandleRecord* spoolerRecord = PortRecordOf(hPort);
  if (spoolerRecord == nullptr) return FALSE;
  SharedGate gate;
  // A re-opened record belongs to the same shim as the spooler's.
  MonitorShim* shim = spoolerRecord->Shim;
  PortHandleRecord* record = CachedAnswer(spoolerRecord, shim);
  if (record == nullptr) [[unlikely]] {
    return RemapAndCallPortMember<Member, kTest>(spoolerRecord, args...);
  }
  return CallPortMember<Member, kTest>(shim, record, args...);
}

BOOL ShimStartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level,
                      LPBYTE pDocInfo) {
  return ForwardPortCall<&MONITOR2::pfnStartDocPort, MemberTest::Mandatory>(
      hPort, pPrinterName, JobId, Level, pDocInfo);
}

BOOL ShimWritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten) {
  return ForwardPortCall<&MONITOR2::pfnWritePort, MemberTest::Mandatory>(hPort, pBuffer, cbBuf,
                                                                          pcbWritten);
}

BOOL ShimReadPort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuffer, LPDWORD pcbRead) {
  return ForwardPortCall<&MONITOR2::pfnReadPort, MemberTest::Mandatory>(hPort, pBuffer, cbBuffer,
                                                                         pcbRead);
}

BOOL ShimEndDocPort(HANDLE hPort) {
  return ForwardPortCall<&MONITOR2::pfnEndDocPort, MemberTest::Mandatory>(hPort);
}

BOOL ShimClosePort(HANDLE hPort) {
  SetError(ERROR_INVALID_HANDLE);
  PortHandleRecord* spoolerRecord = PortRecordOf(hPort);
  if (spoolerRecord == nullptr) return FALSE;
  SharedGate gate;
  MonitorShim* shim = spoolerRecord->Shim;
  PortHandleRecord* record = RemapPort(spoolerRecord);
  if (record == nullptr) {
    // A stale handle that cannot be re-opened has no real handle left to
    // close: the monitor that issued it is gone. Its records go, and the
    // close succeeds, with the re-open's last error left as it was.
    Unregister(shim, spoolerRecord);
    ReleaseRecord(spoolerRecord, kPortKind);
    return TRUE;
  }
  MONITOR2* table = record->Shim->GetRealMonitor();
  if (table == nullptr || table->pfnClosePort == nullptr) {
    SetError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  BOOL result = table->pfnClosePort(record->RealHandle);
  if (result != 1) return result;
  Unregister(shim, spoolerRecord);
  ReleaseClosed(spoolerRecord, record, kPortKind);
  return result;
}

BOOL ShimGetPrinterDataFromPort(HANDLE hPort, DWORD ControlID, LPWSTR pValueName,
                                LPWSTR lpInBuffer, DWORD cbInBuffer, LPWSTR lpOutBuffer,
                                DWORD cbOutBuffer, LPDWORD lpcbReturned) {
  return ForwardPortCall<&MONITOR2::pfnGetPrinterDataFromPort, MemberTest::Optional>(
      hPort, ControlID, pValueName, lpInBuffer, cbInBuffer, lpOutBuffer, cbOutBuffer,
      lpcbReturned);
}

BOOL ShimSetPortTimeOuts(HANDLE hPort, LPCOMMTIMEOUTS lpCTO, DWORD reserved) {
  return ForwardPortCall<&MONITOR2::pfnSetPortTimeOuts, MemberTest::Optional>(hPort, lpCTO,
                                                                               reserved);
}

// Xcv operations.

DWORD ShimXcvDataPort(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData,
                      PBYTE pOutputData, DWORD cbOutputData, PDWORD pcbOutputNeeded) {
  XcvHandleRecord* spoolerRecord = XcvRecordOf(hXcv);
  if (spoolerRecord == nullptr) return ERROR_INVALID_HANDLE;
  bool upgrade = IsUpgradeRequest(pszDataName);
  WCHAR* path = nullptr;
  if (upgrade) {
    DWORD refusal = AcceptUpgradeRequest(spoolerRecord, pInputData, cbInputData, &path);
    if (refusal != ERROR_SUCCESS) {
      SetError(refusal);
      return refusal;
    }
  }
  SharedGate gate;
  XcvHandleRecord* record = RemapXcv(spoolerRecord);
  DWORD refusal = ERROR_SUCCESS;
  MONITOR2* table = nullptr;
  // Read once: an upgrade request on another thread may spend the handle.
  HANDLE realHandle = record != nullptr ? LoadRealHandle(record) : nullptr;
  if (record == nullptr && spoolerRecord->Shim->GetRealMonitor() == nullptr) {
    // No real monitor to re-open through: answered as for any call without
    // a real table.
    SetError(ERROR_CALL_NOT_IMPLEMENTED);
    refusal = ERROR_INVALID_FUNCTION;
  } else if (record == nullptr) {
    // The re-open failed; its last error says why, and is the result.
    refusal = ThreadLastError != ERROR_SUCCESS ? ThreadLastError : ERROR_INVALID_HANDLE;
  } else {
    // Without a real table every Xcv data call is answered alike, a spent
    // handle too; a spent handle is refused only where a monitor could
    // otherwise be asked.
    SetError(ERROR_CALL_NOT_IMPLEMENTED);
    table = record->Shim->GetRealMonitor();
    if (table == nullptr || table->pfnXcvDataPort == nullptr) {
      refusal = ERROR_INVALID_FUNCTION;
    } else if (realHandle == nullptr) {
      // A spent handle: its real handle was closed by an upgrade request,
      // and a real handle of 0 means nothing to the real monitor.
      refusal = ERROR_INVALID_HANDLE;
      SetError(refusal);
    }
  }
  if (refusal != ERROR_SUCCESS) {
    ShimRelease(path);
    return refusal;
  }
  DWORD result = table->pfnXcvDataPort(realHandle, pszDataName, pInputData, cbInputData,
                                       pOutputData, cbOutputData, pcbOutputNeeded);
  if (!upgrade) return result;
  return FinishUpgradeRequest(spoolerRecord, record, table, path, gate);
}

BOOL ShimXcvClosePort(HANDLE hXcv) {
  SetError(ERROR_INVALID_HANDLE);
  XcvHandleRecord* spoolerRecord = XcvRecordOf(hXcv);
  if (spoolerRecord == nullptr) return FALSE;
  SharedGate gate;
  MonitorShim* shim = spoolerRecord->Shim;
  XcvHandleRecord* record = RemapXcv(spoolerRecord);
  BOOL result = FALSE;
  if (record != nullptr) {
    MONITOR2* table = record->Shim->GetRealMonitor();
    SetError(ERROR_CALL_NOT_IMPLEMENTED);
    if (table != nullptr && table->pfnXcvClosePort != nullptr) {
      HANDLE realHandle = LoadRealHandle(record);
      result = realHandle == nullptr ? TRUE : table->pfnXcvClosePort(realHandle);
    }
  } else {
    // A stale handle that cannot be re-opened has no real handle left to
    // close: it went with the unloaded monitor. The close succeeds, with
    // the re-open's last error left as it was.
    record = spoolerRecord;
    result = TRUE;
  }
  Unregister(shim, spoolerRecord);
  ReleaseClosed(spoolerRecord, record, kXcvKind);
  return result;
}

MONITOR2* ShimMonitorTable() {
  // cbSize is the size of the whole table as this library declares it: the
  // shim fills every member it knows, and a reader that checks the size
  // before reading a member finds them all.
  static MONITOR2 table = {
      sizeof(MONITOR2),     ShimEnumPorts,     ShimOpenPort,
      nullptr,              ShimStartDocPort,  ShimWritePort,
      ShimReadPort,         ShimEndDocPort,    ShimClosePort,
      ShimAddPort,          ShimAddPortEx,     ShimConfigurePort,
      ShimDeletePort,       ShimGetPrinterDataFromPort, ShimSetPortTimeOuts,
      ShimXcvOpenPort,      ShimXcvDataPort,   ShimXcvClosePort,
      ShimShutdown,         nullptr,
  };
  return &table;
}

}  // namespace portshim
