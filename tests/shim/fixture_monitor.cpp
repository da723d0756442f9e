// A real port monitor for the shim's tests: it answers every member of the
// monitor table, records each call with its arguments in the shared call log
// (fixture_log.h) and answers as the log's controls say. Built several times
// with different versions; FIXTURE_VERSION tells the copies apart in the log.
// With FIXTURE_NULL_INIT its InitializePrintMonitor2 returns null; with
// FIXTURE_UNLOADABLE it needs a symbol nobody defines, so it cannot load.
// With FIXTURE_RESOURCES it holds what a real monitor holds: a descriptor
// and memory for the monitor from its initialisation to its pfnShutdown,
// and a descriptor and memory for each open port until its ClosePort.
// Every member waits inside while the log holds its op (fixture::HoldCalls),
// and the library records its own unloading (kUnloaded).
//
// For the tests that kill a process in the middle of a replacement, a copy
// stops for good at a chosen point when the environment says so:
// FIXTURE_STOP_AT="<point>:<version>" (points: load, the library's static
// constructor; init, InitializePrintMonitor2; close, a ClosePort; unload,
// the library's exit code), and FIXTURE_STOP_FILE names a file it creates
// when it gets there, before it waits to be killed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fixture_log.h"
#include "platform/errors.h"
#include "platform/spooler.h"

#ifndef FIXTURE_VERSION
// Without a version from the build, the log entries of this copy carry version 0.
#define FIXTURE_VERSION 0
#endif

namespace {

using fixture::Op;

// Keeps the address as a number for Args. Nothing is read through it, so tests may pass made-up
// pointers such as 0x11.
uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Stops here for good when the environment names this point and version:
// says so through the stop file, then waits for the signal that ends it.
void StopIfAsked(const char* point) {
  const char* at = std::getenv("FIXTURE_STOP_AT");
  const char* file = std::getenv("FIXTURE_STOP_FILE");
  if (at == nullptr || file == nullptr) return;
  const size_t length = std::strlen(point);
  if (std::strncmp(at, point, length) != 0 || at[length] != ':') return;
  if (std::atoi(at + length + 1) != FIXTURE_VERSION) return;
  int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  for (;;) pause();
}

__attribute__((constructor)) void StopAtLoad() { StopIfAsked("load"); }

// Records the call and applies the behaviour set for it; returns the result.
uintptr_t Answer(Op op, HANDLE handle, std::initializer_list<uintptr_t> args,
                 const WCHAR* name = nullptr) {
  fixture::Call call;
  call.Operation = op;
  call.Version = FIXTURE_VERSION;
  call.Handle = handle;
  call.Args = args;
  call.NameWasNull = name == nullptr;
  if (name != nullptr) call.Name = name;
  fixture::Record(call);
  fixture::PassInside(op);
  fixture::Behaviour b = fixture::BehaviourOf(op);
  if (!b.LeaveError) SetLastError(b.Error);
  return b.Result;
}

#ifdef FIXTURE_RESOURCES
constexpr size_t kPortMemory = 64 * 1024;
constexpr size_t kMonitorMemory = 1024 * 1024;
int gMonitorDescriptor = -1;
void* gMonitorMemory = nullptr;

// Memory that counts towards the resident size: every page is written.
void* TouchedMemory(size_t bytes) {
  void* memory = std::malloc(bytes);
  if (memory != nullptr) std::memset(memory, 0x5A, bytes);
  return memory;
}

void TakeResources(HANDLE handle) {
  fixture::Port* port = fixture::PortOf(handle);
  if (port == nullptr) return;
  port->Descriptor = open("/dev/null", O_RDWR | O_CLOEXEC);
  port->Memory = TouchedMemory(kPortMemory);
}

void GiveResourcesBack(HANDLE handle) {
  fixture::Port* port = fixture::PortOf(handle);
  if (port == nullptr) return;
  if (port->Descriptor >= 0) close(port->Descriptor);
  port->Descriptor = -1;
  std::free(port->Memory);
  port->Memory = nullptr;
}
#else
void TakeResources(HANDLE) {}
void GiveResourcesBack(HANDLE) {}
#endif

BOOL EnumPorts(HANDLE m, LPWSTR pName, DWORD level, LPBYTE ports, DWORD cb, LPDWORD needed,
               LPDWORD returned) {
  return Answer(fixture::kEnumPorts, m, {W(pName), level, W(ports), cb, W(needed), W(returned)});
}

BOOL OpenPort(HANDLE m, LPWSTR pName, PHANDLE pHandle) {
  uintptr_t result = Answer(fixture::kOpenPort, m, {W(pName), W(pHandle)}, pName);
  if (result != 0) {
    *pHandle = fixture::NewPort(FIXTURE_VERSION, pName, 0, false);
    TakeResources(*pHandle);
  }
  return static_cast<BOOL>(result);
}

BOOL StartDocPort(HANDLE h, LPWSTR printer, DWORD job, DWORD level, LPBYTE info) {
  return Answer(fixture::kStartDocPort, h, {W(printer), job, level, W(info)});
}

BOOL WritePort(HANDLE h, LPBYTE buffer, DWORD cb, LPDWORD written) {
  BOOL result = Answer(fixture::kWritePort, h, {W(buffer), cb, W(written)});
  fixture::Port* port = fixture::PortOf(h);
  // The bytes are kept only for a result of exactly 1 on a known port. In that case buffer must
  // really hold cb bytes; otherwise it is not read and *written is not set.
  if (result == 1 && port != nullptr) {
    fixture::AppendData(port, buffer, cb);
    if (written != nullptr) *written = cb;
  }
  return result;
}

BOOL ReadPort(HANDLE h, LPBYTE buffer, DWORD cb, LPDWORD read) {
  return Answer(fixture::kReadPort, h, {W(buffer), cb, W(read)});
}

BOOL EndDocPort(HANDLE h) { return Answer(fixture::kEndDocPort, h, {}); }

BOOL ClosePort(HANDLE h) {
  StopIfAsked("close");
  BOOL result = Answer(fixture::kClosePort, h, {});
  if (result == 1 && fixture::PortOf(h) != nullptr) {
    fixture::PortOf(h)->Closed = true;
    GiveResourcesBack(h);
  }
  return result;
}

BOOL AddPort(HANDLE m, LPWSTR pName, HWND wnd, LPWSTR monitorName) {
  return Answer(fixture::kAddPort, m, {W(pName), W(wnd), W(monitorName)});
}

BOOL AddPortEx(HANDLE m, LPWSTR pName, DWORD level, LPBYTE buffer, LPWSTR monitorName) {
  return Answer(fixture::kAddPortEx, m, {W(pName), level, W(buffer), W(monitorName)});
}

BOOL ConfigurePort(HANDLE m, LPWSTR pName, HWND wnd, LPWSTR portName) {
  return Answer(fixture::kConfigurePort, m, {W(pName), W(wnd), W(portName)});
}

BOOL DeletePort(HANDLE m, LPWSTR pName, HWND wnd, LPWSTR portName) {
  return Answer(fixture::kDeletePort, m, {W(pName), W(wnd), W(portName)});
}

BOOL GetPrinterData(HANDLE h, DWORD control, LPWSTR valueName, LPWSTR in, DWORD cbIn, LPWSTR out,
                    DWORD cbOut, LPDWORD returned) {
  return Answer(fixture::kGetPrinterData, h,
                {control, W(valueName), W(in), cbIn, W(out), cbOut, W(returned)});
}

BOOL SetPortTimeOuts(HANDLE h, LPCOMMTIMEOUTS cto, DWORD reserved) {
  return Answer(fixture::kSetPortTimeOuts, h, {W(cto), reserved});
}

BOOL XcvOpenPort(HANDLE m, LPCWSTR object, ACCESS_MASK access, PHANDLE phXcv) {
  uintptr_t result = Answer(fixture::kXcvOpenPort, m, {W(object), access, W(phXcv)}, object);
  if (result != 0) {
    *phXcv = fixture::NewPort(FIXTURE_VERSION, object, access, true);
    TakeResources(*phXcv);
  }
  return static_cast<BOOL>(result);
}

DWORD XcvDataPort(HANDLE h, LPCWSTR dataName, PBYTE in, DWORD cbIn, PBYTE out, DWORD cbOut,
                  PDWORD needed) {
  // The result is an error code, not a BOOL, so 0 means success. The buffers are logged as
  // addresses and are neither read nor filled.
  return static_cast<DWORD>(Answer(fixture::kXcvDataPort, h,
                                   {W(dataName), W(in), cbIn, W(out), cbOut, W(needed)}, dataName));
}

BOOL XcvClosePort(HANDLE h) {
  BOOL result = Answer(fixture::kXcvClosePort, h, {});
  if (fixture::PortOf(h) != nullptr) fixture::PortOf(h)->Closed = true;
  GiveResourcesBack(h);
  return result;
}

void Shutdown(HANDLE m) {
  Answer(fixture::kShutdown, m, {});
#ifdef FIXTURE_RESOURCES
  if (gMonitorDescriptor >= 0) close(gMonitorDescriptor);
  gMonitorDescriptor = -1;
  std::free(gMonitorMemory);
  gMonitorMemory = nullptr;
#endif
}

__attribute__((destructor)) void RecordUnloading() {
  StopIfAsked("unload");
  fixture::Call call;
  call.Operation = fixture::kUnloaded;
  call.Version = FIXTURE_VERSION;
  fixture::Record(call);
}

// Handed out by address and filled again at each initialisation. It lives in this library, so the
// pointer is good only while the library stays loaded.
MONITOR2 gTable;

// Gives null when the bit for op is set in the mask. For kOpenPort, which is 2, the bit is 1 << 2
// = 4. F is the member's own function pointer type, so the null fits the table slot.
template <typename F>
F Unless(uint32_t missing, Op op, F member) {
  return (missing & (1u << op)) != 0 ? nullptr : member;
}

#ifdef FIXTURE_UNLOADABLE
extern "C" int fixture_symbol_nobody_defines;
// The attribute keeps this otherwise unreferenced pointer in the library. Its initial value needs
// the symbol's address, and such data references are resolved at load time even with lazy binding,
// so loading fails.
__attribute__((used)) int* gNeedsMissingSymbol = &fixture_symbol_nobody_defines;
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(
    PMONITORINIT init, PHANDLE phMonitor) {
  StopIfAsked("init");
  fixture::Call call;
  call.Operation = fixture::kInit;
  call.Version = FIXTURE_VERSION;
  if (init != nullptr) call.Init = *init;
  fixture::Record(call);
  uint32_t m = fixture::Missing();
  gTable = MONITOR2{};
  gTable.cbSize = sizeof(MONITOR2);
  gTable.pfnEnumPorts = Unless(m, fixture::kEnumPorts, EnumPorts);
  gTable.pfnOpenPort = Unless(m, fixture::kOpenPort, OpenPort);
  gTable.pfnStartDocPort = Unless(m, fixture::kStartDocPort, StartDocPort);
  gTable.pfnWritePort = Unless(m, fixture::kWritePort, WritePort);
  gTable.pfnReadPort = Unless(m, fixture::kReadPort, ReadPort);
  gTable.pfnEndDocPort = Unless(m, fixture::kEndDocPort, EndDocPort);
  gTable.pfnClosePort = Unless(m, fixture::kClosePort, ClosePort);
  gTable.pfnAddPort = Unless(m, fixture::kAddPort, AddPort);
  gTable.pfnAddPortEx = Unless(m, fixture::kAddPortEx, AddPortEx);
  gTable.pfnConfigurePort = Unless(m, fixture::kConfigurePort, ConfigurePort);
  gTable.pfnDeletePort = Unless(m, fixture::kDeletePort, DeletePort);
  gTable.pfnGetPrinterDataFromPort = Unless(m, fixture::kGetPrinterData, GetPrinterData);
  gTable.pfnSetPortTimeOuts = Unless(m, fixture::kSetPortTimeOuts, SetPortTimeOuts);
  gTable.pfnXcvOpenPort = Unless(m, fixture::kXcvOpenPort, XcvOpenPort);
  gTable.pfnXcvDataPort = Unless(m, fixture::kXcvDataPort, XcvDataPort);
  gTable.pfnXcvClosePort = Unless(m, fixture::kXcvClosePort, XcvClosePort);
  gTable.pfnShutdown = Unless(m, fixture::kShutdown, Shutdown);
#ifdef FIXTURE_RESOURCES
  if (gMonitorDescriptor < 0) gMonitorDescriptor = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (gMonitorMemory == nullptr) gMonitorMemory = TouchedMemory(kMonitorMemory);
#endif
#ifdef FIXTURE_NULL_INIT
  return nullptr;
#else
  *phMonitor = fixture::MonitorHandleFor(FIXTURE_VERSION);
  return &gTable;
#endif
}
