// The shim's own monitor table and the operations behind its members.
//
// Each operation checks the handle it is given, takes the real monitor's
// table and handles afresh from the MonitorShim, and calls the same member
// with the caller's other arguments unchanged; the real result comes back
// unchanged. Refusals of the shim are FALSE with ERROR_INVALID_HANDLE or
// ERROR_CALL_NOT_IMPLEMENTED as the last error (an error code as the result
// for ShimXcvDataPort). Every operation holds the shared side of the upgrade
// gate while it uses the real monitor.
#pragma once

#include "platform/spooler.h"

namespace portshim {

struct RecordLinks;

BOOL ShimEnumPorts(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf,
                   LPDWORD pcbNeeded, LPDWORD pcReturned);
BOOL ShimOpenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle);
BOOL ShimStartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level,
                      LPBYTE pDocInfo);
BOOL ShimWritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten);
BOOL ShimReadPort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuffer, LPDWORD pcbRead);
BOOL ShimEndDocPort(HANDLE hPort);
BOOL ShimClosePort(HANDLE hPort);
BOOL ShimAddPort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pMonitorName);
BOOL ShimAddPortEx(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE lpBuffer,
                   LPWSTR lpMonitorName);
BOOL ShimConfigurePort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName);
BOOL ShimDeletePort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName);
BOOL ShimGetPrinterDataFromPort(HANDLE hPort, DWORD ControlID, LPWSTR pValueName,
                                LPWSTR lpInBuffer, DWORD cbInBuffer, LPWSTR lpOutBuffer,
                                DWORD cbOutBuffer, LPDWORD lpcbReturned);
BOOL ShimSetPortTimeOuts(HANDLE hPort, LPCOMMTIMEOUTS lpCTO, DWORD reserved);
BOOL ShimXcvOpenPort(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess,
                     PHANDLE phXcv);
DWORD ShimXcvDataPort(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData,
                      PBYTE pOutputData, DWORD cbOutputData, PDWORD pcbOutputNeeded);
BOOL ShimXcvClosePort(HANDLE hXcv);
void ShimShutdown(HANDLE hMonitor);

// The open operations as Remap's re-open uses them: the same calls and
// records, registered with `superseding` (handle_lists.h Register).
BOOL ReopenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle, RecordLinks* superseding);
BOOL ReopenXcv(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv,
               RecordLinks* superseding);

// The table handed to the spooler.
MONITOR2* ShimMonitorTable();

}  // namespace portshim
