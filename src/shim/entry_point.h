// The library's entry: InitializePrintMonitor2's work and the detach that
// destroys the MonitorShim. The exported symbols live in dll_main.cpp.
#pragma once

#include "platform/spooler.h"
#include "shim/monitor_shim.h"

namespace portshim {

// Null at load; the MonitorShim of the last accepted initialisation.
extern MonitorShim* TheShim;

inline constexpr WCHAR kDefaultMonitorName[] = u"KVMONIMP.DLL";

MONITOR2* InitializeShim(MONITORINIT* init, HANDLE* monitorHandleOut);

// DLL_PROCESS_DETACH: destroys TheShim, which keeps its value.
void DestroyShimAtDetach();

}  // namespace portshim
