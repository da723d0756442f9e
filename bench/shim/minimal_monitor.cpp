// The smallest real monitor the shim can forward to: every member does as
// little as its contract allows, so a benchmark that calls pfnWritePort
// through the shim and directly sees the shim's own cost and little else.
//
// Port and Xcv handles are small numbers, not pointers to state: nothing is
// allocated, so no member takes a lock or touches memory another thread
// writes (handle numbers come in per-thread runs, each port's open count
// has a line of its own), and threads sharing one handle do not contend
// inside the monitor.
//
// What a benchmark can set when the monitor is initialised: the time a
// port open keeps its processor busy (BENCH_SHIM_OPEN_US, as a monitor
// that talks to a device would, without sleeping), the same for a port
// close (BENCH_SHIM_CLOSE_US). Opens are counted per port whose name ends
// in a number below kCountedPorts, so that a benchmark can tell each
// handle opened once from some opened twice and others never.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/spooler.h"

namespace {

// Handles start at 1 so that none is null; the monitor handle is a fixed
// non-null value, since the monitor keeps no per-initialisation state.
// Each thread takes handle numbers in runs of its own, so that opens on
// several threads do not meet on one counter.
constexpr uintptr_t kHandleRun = 4096;
std::atomic<uintptr_t> gNextHandleRun{1};
thread_local uintptr_t tNextHandle = 0;
thread_local uintptr_t tHandlesLeft = 0;
int gMonitorHandleTarget = 0;

HANDLE NextHandle() {
  if (tHandlesLeft == 0) {
    tNextHandle = gNextHandleRun.fetch_add(kHandleRun, std::memory_order_relaxed);
    tHandlesLeft = kHandleRun;
  }
  --tHandlesLeft;
  return reinterpret_cast<HANDLE>(tNextHandle++);
}

BOOL Refuse(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL EnumPorts(HANDLE, LPWSTR, DWORD Level, LPBYTE, DWORD, LPDWORD pcbNeeded, LPDWORD pcReturned) {
  if (Level != 1 && Level != 2) return Refuse(ERROR_INVALID_LEVEL);
  if (pcbNeeded == nullptr || pcReturned == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  // No ports to list: nothing needs a buffer.
  *pcbNeeded = 0;
  *pcReturned = 0;
  return TRUE;
}

// Microseconds a port open and a port close keep the processor busy, as
// read at the last initialisation.
std::atomic<int> gOpenWaitUs{0};
std::atomic<int> gCloseWaitUs{0};

constexpr long kCountedPorts = 100000;
// Opens per port number since this copy was loaded or the counts were
// cleared (BenchClearOpens).
// A line each: ports next to one another are opened on different threads.
struct alignas(64) OpenCount {
  std::atomic<uint32_t> Value;
};
OpenCount gOpensOf[kCountedPorts];

// Works, without sleeping, for `us` microseconds.
void Busy(int us) {
  if (us <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The number a port name ends in, or -1.
long NumberOf(const WCHAR* name) {
  const WCHAR* end = name;
  while (*end != 0) ++end;
  const WCHAR* digits = end;
  while (digits > name && digits[-1] >= u'0' && digits[-1] <= u'9') --digits;
  if (digits == end || end - digits > 6) return -1;
  long number = 0;
  for (const WCHAR* d = digits; d < end; ++d) number = number * 10 + (*d - u'0');
  return number < kCountedPorts ? number : -1;
}

BOOL OpenPort(HANDLE, LPWSTR pName, PHANDLE pHandle) {
  if (pName == nullptr || pHandle == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  Busy(gOpenWaitUs.load(std::memory_order_relaxed));
  *pHandle = NextHandle();
  if (long number = NumberOf(pName); number >= 0) gOpensOf[number].Value.fetch_add(1, std::memory_order_relaxed);
  return TRUE;
}

BOOL StartDocPort(HANDLE hPort, LPWSTR, DWORD, DWORD, LPBYTE) {
  return hPort == nullptr ? Refuse(ERROR_INVALID_HANDLE) : TRUE;
}

// Reports the whole buffer written without reading it: the benchmark
// measures the call, not a copy.
BOOL WritePort(HANDLE hPort, LPBYTE, DWORD cbBuf, LPDWORD pcbWritten) {
  if (hPort == nullptr) return Refuse(ERROR_INVALID_HANDLE);
  if (pcbWritten == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  *pcbWritten = cbBuf;
  return TRUE;
}

BOOL ReadPort(HANDLE hPort, LPBYTE, DWORD, LPDWORD pcbRead) {
  if (hPort == nullptr) return Refuse(ERROR_INVALID_HANDLE);
  if (pcbRead == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  *pcbRead = 0;
  return TRUE;
}

BOOL EndDocPort(HANDLE hPort) { return hPort == nullptr ? Refuse(ERROR_INVALID_HANDLE) : TRUE; }

BOOL ClosePort(HANDLE hPort) {
  if (hPort == nullptr) return Refuse(ERROR_INVALID_HANDLE);
  Busy(gCloseWaitUs.load(std::memory_order_relaxed));
  return TRUE;
}

// Port administration has nothing to administer here.
BOOL AddPort(HANDLE, LPWSTR, HWND, LPWSTR) { return Refuse(ERROR_NOT_SUPPORTED); }

BOOL AddPortEx(HANDLE, LPWSTR, DWORD, LPBYTE, LPWSTR) { return Refuse(ERROR_NOT_SUPPORTED); }

BOOL ConfigurePort(HANDLE, LPWSTR, HWND, LPWSTR) { return Refuse(ERROR_NOT_SUPPORTED); }

BOOL DeletePort(HANDLE, LPWSTR, HWND, LPWSTR) { return Refuse(ERROR_NOT_SUPPORTED); }

BOOL GetPrinterDataFromPort(HANDLE, DWORD, LPWSTR, LPWSTR, DWORD, LPWSTR, DWORD, LPDWORD) {
  return Refuse(ERROR_NOT_SUPPORTED);
}

BOOL SetPortTimeOuts(HANDLE hPort, LPCOMMTIMEOUTS, DWORD) {
  return hPort == nullptr ? Refuse(ERROR_INVALID_HANDLE) : TRUE;
}

BOOL XcvOpenPort(HANDLE, LPCWSTR, ACCESS_MASK, PHANDLE phXcv) {
  if (phXcv == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  *phXcv = NextHandle();
  return TRUE;
}

// No configuration requests are known: each one is refused by its result.
DWORD XcvDataPort(HANDLE hXcv, LPCWSTR, PBYTE, DWORD, PBYTE, DWORD, PDWORD) {
  return hXcv == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED;
}

BOOL XcvClosePort(HANDLE hXcv) { return hXcv == nullptr ? Refuse(ERROR_INVALID_HANDLE) : TRUE; }

void Shutdown(HANDLE) {}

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

MONITOR2 gTable = MakeTable();

}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(
    PMONITORINIT pMonitorInit, PHANDLE phMonitor) {
  if (pMonitorInit == nullptr || phMonitor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const char* openWait = std::getenv("BENCH_SHIM_OPEN_US");
  const char* closeWait = std::getenv("BENCH_SHIM_CLOSE_US");
  gOpenWaitUs.store(openWait != nullptr ? std::atoi(openWait) : 0, std::memory_order_relaxed);
  gCloseWaitUs.store(closeWait != nullptr ? std::atoi(closeWait) : 0, std::memory_order_relaxed);
  *phMonitor = &gMonitorHandleTarget;
  return &gTable;
}

// Opens of port number `number` since the counts were last cleared.
extern "C" __attribute__((visibility("default"))) long BenchOpensOf(long number) {
  return number >= 0 && number < kCountedPorts ? gOpensOf[number].Value.load(std::memory_order_relaxed) : -1;
}

extern "C" __attribute__((visibility("default"))) void BenchClearOpens() {
  for (OpenCount& count : gOpensOf) count.Value.store(0, std::memory_order_relaxed);
}
