// A minimal real monitor for the end-to-end tests: the five port members
// the shim calls without a test, OpenPort, and the three Xcv members, all
// of them answering success. Built twice, at versions 1.0.0.0 and 2.0.0.0.
//
// The build with SCRIBBLE_ON_SAVED_RECORD is a buggy monitor: given a
// MONITORINIT without a server name it writes one byte just past the
// record's cbSize bytes. Only the newer build scribbles, because the host
// hands the first initialisation a record without a server name as well;
// the newer build is only ever initialised after a replacement, from the
// shim's saved copy, so the byte always lands past the shim's own block.

#include "platform/errors.h"
#include "platform/spooler.h"

namespace {

// Handles are addresses of these tokens: opaque to the shim, never freed.
int gMonitorToken;
int gPortToken;
int gXcvToken;

BOOL EnumPorts(HANDLE, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD needed, LPDWORD returned) {
  if (needed != nullptr) *needed = 0;
  if (returned != nullptr) *returned = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL OpenPort(HANDLE, LPWSTR name, PHANDLE handle) {
  if (name == nullptr || handle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *handle = &gPortToken;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL StartDocPort(HANDLE, LPWSTR, DWORD, DWORD, LPBYTE) {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WritePort(HANDLE, LPBYTE, DWORD bytes, LPDWORD written) {
  if (written != nullptr) *written = bytes;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ReadPort(HANDLE, LPBYTE, DWORD, LPDWORD read) {
  if (read != nullptr) *read = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL EndDocPort(HANDLE) {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ClosePort(HANDLE) {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL XcvOpenPort(HANDLE, LPCWSTR, ACCESS_MASK, PHANDLE xcv) {
  if (xcv == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *xcv = &gXcvToken;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD XcvDataPort(HANDLE, LPCWSTR, PBYTE, DWORD, PBYTE, DWORD, PDWORD needed) {
  if (needed != nullptr) *needed = 0;
  return ERROR_SUCCESS;
}

BOOL XcvClosePort(HANDLE) {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

MONITOR2 gTable = {
    sizeof(MONITOR2), EnumPorts,  OpenPort,    nullptr,     StartDocPort, WritePort,
    ReadPort,         EndDocPort, ClosePort,   nullptr,     nullptr,      nullptr,
    nullptr,          nullptr,    nullptr,     XcvOpenPort, XcvDataPort,  XcvClosePort,
    nullptr,          nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(
    PMONITORINIT init, PHANDLE monitor) {
  if (init == nullptr || monitor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
#ifdef SCRIBBLE_ON_SAVED_RECORD
  if (init->pszServerName == nullptr) {
    // The bug on purpose: one byte past the record, through a volatile
    // pointer so the compiler keeps a store it could prove out of bounds.
    volatile BYTE* past = reinterpret_cast<BYTE*>(init) + init->cbSize;
    *past = 0x5A;
  }
#endif
  *monitor = &gMonitorToken;
  return &gTable;
}
