// A real port monitor whose port open is slow: each open waits until a
// given number of opens are inside it at the same time, or until the test
// says that no other open can come (its other threads all wait for good).
// Opens that the shim serialises never meet, so each one waits until the
// threads behind it are asleep, and the most seen together stays 1; opens
// that run side by side meet as soon as both are inside. No clock decides
// either: only a hang guard, which a working shim never reaches, bounds
// the wait. The test sets it up and reads it through the exported Slow*
// functions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/spooler.h"

namespace {

// Handles are small numbers: nothing is allocated, so a port the shim
// never closes (its monitor was unloaded under it) leaks nothing.
std::atomic<uintptr_t> gNextHandle{1};

std::atomic<int> gTogether{0};    // opens to wait for; 0: do not wait
std::atomic<int> gHangGuardMs{0};
// The test's answer to "can another open still come?"; null: always yes.
std::atomic<int (*)()> gNobodyElseComes{nullptr};
std::atomic<int> gInside{0};
std::atomic<int> gMostInside{0};
std::mutex gLock;
std::vector<std::u16string> gOpened;  // names, in the order opens began
int gMonitorHandleTarget = 0;

BOOL OpenPort(HANDLE, LPWSTR pName, PHANDLE pHandle) {
  if (pName == nullptr || pHandle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> hold(gLock);
    gOpened.emplace_back(pName);
  }
  int inside = gInside.fetch_add(1) + 1;
  for (int most = gMostInside.load(); inside > most && !gMostInside.compare_exchange_weak(most, inside);) {
  }
  const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(gHangGuardMs.load());
  while (gTogether.load() > 0 && gMostInside.load() < gTogether.load() &&
         std::chrono::steady_clock::now() < guard) {
    int (*nobodyElse)() = gNobodyElseComes.load();
    if (nobodyElse != nullptr && nobodyElse() != 0) break;
    // Runnable all along, so the test never takes this open for one that waits.
    std::this_thread::yield();
  }
  gInside.fetch_sub(1);
  *pHandle = reinterpret_cast<HANDLE>(gNextHandle.fetch_add(1));
  return TRUE;
}

BOOL WritePort(HANDLE hPort, LPBYTE, DWORD cbBuf, LPDWORD pcbWritten) {
  if (hPort == nullptr) return FALSE;
  if (pcbWritten != nullptr) *pcbWritten = cbBuf;
  return TRUE;
}

BOOL Succeed(HANDLE hPort) { return hPort != nullptr; }

BOOL ClosePort(HANDLE hPort) { return Succeed(hPort); }

BOOL StartDocPort(HANDLE hPort, LPWSTR, DWORD, DWORD, LPBYTE) { return Succeed(hPort); }

BOOL ReadPort(HANDLE hPort, LPBYTE, DWORD, LPDWORD pcbRead) {
  if (pcbRead != nullptr) *pcbRead = 0;
  return Succeed(hPort);
}

MONITOR2 gTable = [] {
  MONITOR2 table{};
  table.cbSize = sizeof(MONITOR2);
  table.pfnOpenPort = OpenPort;
  table.pfnStartDocPort = StartDocPort;
  table.pfnWritePort = WritePort;
  table.pfnReadPort = ReadPort;
  table.pfnEndDocPort = Succeed;
  table.pfnClosePort = ClosePort;
  return table;
}();

}  // namespace

// Opens from now on wait for `together` of them to be inside at once, until
// `nobodyElseComes` (called on the waiting open's thread) answers non-zero,
// or for at most `hangGuardMs`; the count of opens and the most seen
// together restart.
extern "C" __attribute__((visibility("default"))) void SlowOpenConfigure(int together, int (*nobodyElseComes)(),
                                                                         int hangGuardMs) {
  std::lock_guard<std::mutex> hold(gLock);
  gOpened.clear();
  gMostInside = 0;
  gHangGuardMs = hangGuardMs;
  gNobodyElseComes = nobodyElseComes;
  gTogether = together;
}

extern "C" __attribute__((visibility("default"))) int SlowOpenMostTogether() {
  return gMostInside.load();
}

// How many opens named `name` began since the last configuration.
extern "C" __attribute__((visibility("default"))) int SlowOpenCount(const char16_t* name) {
  std::lock_guard<std::mutex> hold(gLock);
  int count = 0;
  for (const std::u16string& opened : gOpened) count += opened == name;
  return count;
}

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(
    PMONITORINIT, PHANDLE phMonitor) {
  *phMonitor = &gMonitorHandleTarget;
  return &gTable;
}
