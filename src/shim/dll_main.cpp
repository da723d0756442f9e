// The library's two entry points: DllMain and the exported
// InitializePrintMonitor2 the spooler calls once it has loaded the monitor.
#include "platform/dll_entry.h"
#include "platform/modules.h"
#include "platform/spooler.h"
#include "shim/entry_point.h"

extern "C" BOOL DllMain(HMODULE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(module);
  } else if (reason == DLL_PROCESS_DETACH) {
    portshim::DestroyShimAtDetach();
  }
  return TRUE;
}

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(
    PMONITORINIT pMonitorInit, PHANDLE phMonitor) {
  return portshim::InitializeShim(pMonitorInit, phMonitor);
}
