// The real monitor behind the shim in the leak-report benchmark: it hands
// out a port or configuration handle for every open and never refuses, so
// that the benchmark can leave any number of the shim's records live. The
// handles are small numbers, not pointers: the monitor allocates nothing.
#include <atomic>
#include <cstdint>

#include "platform/errors.h"
#include "platform/spooler.h"

namespace {

std::atomic<uintptr_t> gNextHandle{1};
int gMonitorHandleTarget = 0;

BOOL Refuse(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL OpenPort(HANDLE, LPWSTR pName, PHANDLE pHandle) {
  if (pName == nullptr || pHandle == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  *pHandle = reinterpret_cast<HANDLE>(gNextHandle.fetch_add(1, std::memory_order_relaxed));
  return TRUE;
}

BOOL ClosePort(HANDLE hPort) { return hPort == nullptr ? Refuse(ERROR_INVALID_HANDLE) : TRUE; }

BOOL XcvOpenPort(HANDLE, LPCWSTR, ACCESS_MASK, PHANDLE phXcv) {
  if (phXcv == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  *phXcv = reinterpret_cast<HANDLE>(gNextHandle.fetch_add(1, std::memory_order_relaxed));
  return TRUE;
}

BOOL XcvClosePort(HANDLE hXcv) { return hXcv == nullptr ? Refuse(ERROR_INVALID_HANDLE) : TRUE; }

void Shutdown(HANDLE) {}

MONITOR2 MakeTable() {
  MONITOR2 table{};
  table.cbSize = sizeof(MONITOR2);
  table.pfnOpenPort = OpenPort;
  table.pfnClosePort = ClosePort;
  table.pfnXcvOpenPort = XcvOpenPort;
  table.pfnXcvClosePort = XcvClosePort;
  table.pfnShutdown = Shutdown;
  return table;
}

MONITOR2 gTable = MakeTable();

}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(
    PMONITORINIT pMonitorInit, PHANDLE phMonitor) {
  if (pMonitorInit == nullptr || phMonitor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  *phMonitor = &gMonitorHandleTarget;
  return &gTable;
}
