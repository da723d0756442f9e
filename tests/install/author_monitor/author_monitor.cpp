// A monitor as an author outside the project writes one: the monitor
// interface and the platform's contracts from the installed headers. Its
// one configuration request, "Greeting", answers a text that names the
// project version it was built against.
#include <cstring>

#include "platform/errors.h"
#include "platform/spooler.h"
#include "portshim_version.h"

namespace {

int gMonitor;
int gXcv;

BOOL Refuse(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL EnumPorts(HANDLE, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD needed, LPDWORD returned) {
  if (needed == nullptr || returned == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  *needed = 0;
  *returned = 0;
  return TRUE;
}

BOOL XcvOpenPort(HANDLE, LPCWSTR, ACCESS_MASK, PHANDLE handle) {
  if (handle == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  *handle = &gXcv;
  return TRUE;
}

DWORD XcvDataPort(HANDLE, LPCWSTR name, PBYTE, DWORD, PBYTE out, DWORD outBytes, PDWORD needed) {
  static const char16_t kName[] = u"Greeting";
  if (name == nullptr || std::memcmp(name, kName, sizeof(kName)) != 0) return ERROR_INVALID_PARAMETER;
  const char text[] = "hello from an author monitor, built against " PORTSHIM_VERSION_STRING;
  const DWORD bytes = sizeof(text) * sizeof(char16_t);
  if (needed != nullptr) *needed = bytes;
  if (out == nullptr || outBytes < bytes) return ERROR_INSUFFICIENT_BUFFER;
  for (size_t i = 0; i < sizeof(text); ++i) {
    out[2 * i] = static_cast<BYTE>(text[i]);
    out[2 * i + 1] = 0;
  }
  return ERROR_SUCCESS;
}

BOOL XcvClosePort(HANDLE) { return TRUE; }
void Shutdown(HANDLE) {}

MONITOR2 gTable;

}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2
InitializePrintMonitor2(PMONITORINIT, PHANDLE monitor) {
  gTable.cbSize = sizeof(gTable);
  gTable.pfnEnumPorts = EnumPorts;
  gTable.pfnXcvOpenPort = XcvOpenPort;
  gTable.pfnXcvDataPort = XcvDataPort;
  gTable.pfnXcvClosePort = XcvClosePort;
  gTable.pfnShutdown = Shutdown;
  *monitor = &gMonitor;
  return &gTable;
}
