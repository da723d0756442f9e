// A minimal real monitor for loading the shim: it accepts initialisation
// and hands back a table with no operations.
#include "platform/spooler.h"

namespace {

MONITOR2 MakeTable() {
  MONITOR2 table{};
  table.cbSize = sizeof table;
  return table;
}

MONITOR2 gTable = MakeTable();
int gMonitorHandle;

}  // namespace

extern "C" __attribute__((visibility("default"))) MONITOR2* InitializePrintMonitor2(
    MONITORINIT* init, HANDLE* monitorHandle) {
  if (init == nullptr || monitorHandle == nullptr) return nullptr;
  *monitorHandle = &gMonitorHandle;
  return &gTable;
}
