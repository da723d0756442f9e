// A real monitor whose ports open and close without end: every open hands
// out a new small number as the port's handle, so that the shim keeps one
// tracked record per open port, allocated on the opening thread. It
// allocates nothing itself.
#include <atomic>
#include <cstdint>

#include "platform/errors.h"
#include "platform/spooler.h"

namespace {

std::atomic<uintptr_t> gNextHandle{1};
int gMonitorHandle;

BOOL OpenPort(HANDLE, LPWSTR name, PHANDLE handle) {
  if (name == nullptr || handle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *handle = reinterpret_cast<HANDLE>(gNextHandle.fetch_add(1, std::memory_order_relaxed));
  return TRUE;
}

BOOL ClosePort(HANDLE port) { return port != nullptr ? TRUE : FALSE; }

void Shutdown(HANDLE) {}

MONITOR2 MakeTable() {
  MONITOR2 table{};
  table.cbSize = sizeof table;
  table.pfnOpenPort = OpenPort;
  table.pfnClosePort = ClosePort;
  table.pfnShutdown = Shutdown;
  return table;
}

MONITOR2 gTable = MakeTable();

}  // namespace

extern "C" __attribute__((visibility("default"))) MONITOR2* InitializePrintMonitor2(
    MONITORINIT* init, HANDLE* monitorHandle) {
  if (init == nullptr || monitorHandle == nullptr) return nullptr;
  *monitorHandle = &gMonitorHandle;
  return &gTable;
}
