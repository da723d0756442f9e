// The sample monitor's entry point, its monitor table and its shutdown.
//
// Every InitializePrintMonitor2 call makes a monitor object of its own,
// which is the monitor handle the spooler receives; the port table is read
// from the spooler's registry key at that point. pfnShutdown releases the
// object together with every handle that is still open on it.
#include <new>

#include "platform/errors.h"
#include "platform/files.h"
#include "sample_monitor.h"

#ifndef SAMPLE_MONITOR_VERSION
#define SAMPLE_MONITOR_VERSION "1.0"
#endif

namespace sample_monitor {
namespace {

// The build gives the version as narrow text; the empty wide literal makes
// the concatenation a UTF-16 text.
const char16_t kVersionText[] = u"" SAMPLE_MONITOR_VERSION;

MONITOR2 MakeTable() {
  MONITOR2 table{};
  table.cbSize = sizeof(MONITOR2);
  table.pfnEnumPorts = EnumPorts;
  table.pfnOpenPort = OpenPort;
  table.pfnOpenPortEx = nullptr;  // a language monitor's member; this is a port monitor
  table.pfnStartDocPort = StartDocPort;
  table.pfnWritePort = WritePort;
  table.pfnReadPort = ReadPort;
  table.pfnEndDocPort = EndDocPort;
  table.pfnClosePort = ClosePort;
  table.pfnAddPort = AddPort;
  table.pfnAddPortEx = AddPortEx;
  table.pfnConfigurePort = ConfigurePort;
  table.pfnDeletePort = DeletePort;
  table.pfnGetPrinterDataFromPort = GetPrinterDataFromPort;
  table.pfnSetPortTimeOuts = SetPortTimeOuts;
  table.pfnXcvOpenPort = XcvOpenPort;
  table.pfnXcvDataPort = XcvDataPort;
  table.pfnXcvClosePort = XcvClosePort;
  table.pfnShutdown = Shutdown;
  table.pfnSendRecvBidiDataFromPort = nullptr;
  return table;
}

const MONITOR2 kTable = MakeTable();

}  // namespace

const char16_t* VersionText() { return kVersionText; }

bool NameLess::operator()(const std::u16string& a, const std::u16string& b) const {
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; };
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = fold(a[i]);
    char16_t y = fold(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

SampleMonitor* MonitorFrom(HANDLE handle) {
  auto* monitor = static_cast<SampleMonitor*>(handle);
  return (monitor != nullptr && monitor->Tag == kMonitorTag) ? monitor : nullptr;
}

PortHandle* PortFrom(HANDLE handle) {
  auto* port = static_cast<PortHandle*>(handle);
  return (port != nullptr && port->Tag == kPortTag) ? port : nullptr;
}

XcvHandle* XcvFrom(HANDLE handle) {
  auto* xcv = static_cast<XcvHandle*>(handle);
  return (xcv != nullptr && xcv->Tag == kXcvTag) ? xcv : nullptr;
}

void Shutdown(HANDLE hMonitor) {
  GuardedCall([&]() -> BOOL {
    ShutdownMonitor(hMonitor);
    return TRUE;
  });
}

void ShutdownMonitor(HANDLE hMonitor) {
  SampleMonitor* monitor = MonitorFrom(hMonitor);
  if (monitor == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return;
  }
  // The spooler makes no further call on this monitor or its handles, so
  // the handles go with it; a job still open is ended with the bytes
  // written so far, as ClosePort ends it.
  for (PortHandle* port : monitor->PortHandles) {
    {
      std::lock_guard<std::mutex> hold(port->Lock);
      EndJobAtCloseLocked(*port);
      port->Tag = 0;
    }
    delete port;  // after the guard: the lock lives inside the handle
  }
  for (XcvHandle* xcv : monitor->XcvHandles) {
    xcv->Tag = 0;
    delete xcv;
  }
  monitor->Tag = 0;
  delete monitor;
}

}  // namespace sample_monitor

using namespace sample_monitor;

extern "C" __attribute__((visibility("default"))) LPMONITOR2
InitializePrintMonitor2(PMONITORINIT pMonitorInit, PHANDLE phMonitor) {
  if (pMonitorInit == nullptr || phMonitor == nullptr || pMonitorInit->pMonitorReg == nullptr ||
      pMonitorInit->cbSize < sizeof(MONITORINIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* monitor = new (std::nothrow) SampleMonitor;
  if (monitor == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  monitor->Init = *pMonitorInit;
  monitor->Init.pszServerName = nullptr;  // not kept: the spooler owns that text
  DWORD status = GuardedStatus([&] { return LoadPorts(*monitor); });
  if (status != ERROR_SUCCESS) {
    // A port table that cannot be read (or held) would make the next
    // AddPort look like the only port and hide the others; refuse instead.
    delete monitor;
    SetLastError(status);
    return nullptr;
  }
  *phMonitor = monitor;
  return const_cast<LPMONITOR2>(&kTable);
}
