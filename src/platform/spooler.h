// The spooler's port-monitor interface, shared by the spooler host, the
// shim and every monitor library.
//
// A monitor library exports InitializePrintMonitor2: given the spooler's
// MONITORINIT and the place of a monitor handle, it returns its MONITOR2
// table (or null) and stores its monitor handle. BOOL members report
// failure through the thread's last error; pfnXcvDataPort returns a Win32
// error code. Calls arrive from any spooler thread, concurrently.
//
// EnumPortsW is the spooler's own port enumeration. The process that plays
// the spooler installs its implementation with SetEnumPortsWHandler; with
// none installed, EnumPortsW fails with RPC_S_SERVER_UNAVAILABLE.
#pragma once

#include "platform/win_types.h"

typedef HANDLE HKEYMONITOR;
typedef HKEYMONITOR* PHKEYMONITOR;

// Access rights given to pfnXcvOpenPort.
#define SERVER_ACCESS_ADMINISTER 0x00000001u
#define SERVER_ACCESS_ENUMERATE 0x00000002u

struct MONITORREG {
  DWORD cbSize;
  LONG (*fpCreateKey)(HKEYMONITOR hcKey, LPCWSTR pszSubKey, DWORD dwOptions, REGSAM samDesired,
                      PSECURITY_ATTRIBUTES pSecurityAttributes, PHKEYMONITOR phckResult,
                      PDWORD pdwDisposition, HANDLE hSpooler);
  LONG (*fpOpenKey)(HKEYMONITOR hcKey, LPCWSTR pszSubKey, REGSAM samDesired,
                    PHKEYMONITOR phkResult, HANDLE hSpooler);
  LONG (*fpCloseKey)(HKEYMONITOR hcKey, HANDLE hSpooler);
  LONG (*fpDeleteKey)(HKEYMONITOR hcKey, LPCWSTR pszSubKey, HANDLE hSpooler);
  LONG (*fpEnumKey)(HKEYMONITOR hcKey, DWORD dwIndex, LPWSTR pszName, PDWORD pcchName,
                    PFILETIME pftLastWriteTime, HANDLE hSpooler);
  LONG (*fpQueryInfoKey)(HKEYMONITOR hcKey, PDWORD pcSubKeys, PDWORD pcbKey, PDWORD pcValues,
                         PDWORD pcbValue, PDWORD pcbData, PDWORD pcbSecurityDescriptor,
                         PFILETIME pftLastWriteTime, HANDLE hSpooler);
  LONG (*fpSetValue)(HKEYMONITOR hcKey, LPCWSTR pszValue, DWORD dwType, const BYTE* pData,
                     DWORD cbData, HANDLE hSpooler);
  LONG (*fpDeleteValue)(HKEYMONITOR hcKey, LPCWSTR pszValue, HANDLE hSpooler);
  LONG (*fpEnumValue)(HKEYMONITOR hcKey, DWORD dwIndex, LPWSTR pszValue, PDWORD pcbValue,
                      PDWORD pType, PBYTE pData, PDWORD pcbData, HANDLE hSpooler);
  LONG (*fpQueryValue)(HKEYMONITOR hcKey, LPCWSTR pszValue, PDWORD pType, PBYTE pData,
                       PDWORD pcbData, HANDLE hSpooler);
};
typedef MONITORREG* PMONITORREG;

struct MONITORINIT {
  DWORD cbSize;
  HANDLE hSpooler;
  HKEYMONITOR hckRegistryRoot;
  PMONITORREG pMonitorReg;
  BOOL bLocal;
  LPCWSTR pszServerName;
};
typedef MONITORINIT* PMONITORINIT;

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
typedef COMMTIMEOUTS* LPCOMMTIMEOUTS;

struct MONITOR2;
typedef MONITOR2* LPMONITOR2;
typedef MONITOR2* PMONITOR2;

struct BIDI_REQUEST_CONTAINER;
struct BIDI_RESPONSE_CONTAINER;

struct MONITOR2 {
  DWORD cbSize;
  BOOL (*pfnEnumPorts)(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf,
                       LPDWORD pcbNeeded, LPDWORD pcReturned);
  BOOL (*pfnOpenPort)(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle);
  BOOL (*pfnOpenPortEx)(HANDLE hMonitor, HANDLE hMonitorPort, LPWSTR pPortName,
                        LPWSTR pPrinterName, PHANDLE pHandle, MONITOR2* pMonitor2);
  BOOL (*pfnStartDocPort)(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level,
                          LPBYTE pDocInfo);
  BOOL (*pfnWritePort)(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten);
  BOOL (*pfnReadPort)(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuffer, LPDWORD pcbRead);
  BOOL (*pfnEndDocPort)(HANDLE hPort);
  BOOL (*pfnClosePort)(HANDLE hPort);
  BOOL (*pfnAddPort)(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pMonitorName);
  BOOL (*pfnAddPortEx)(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE lpBuffer,
                       LPWSTR lpMonitorName);
  BOOL (*pfnConfigurePort)(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName);
  BOOL (*pfnDeletePort)(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName);
  BOOL (*pfnGetPrinterDataFromPort)(HANDLE hPort, DWORD ControlID, LPWSTR pValueName,
                                    LPWSTR lpInBuffer, DWORD cbInBuffer, LPWSTR lpOutBuffer,
                                    DWORD cbOutBuffer, LPDWORD lpcbReturned);
  BOOL (*pfnSetPortTimeOuts)(HANDLE hPort, LPCOMMTIMEOUTS lpCTO, DWORD reserved);
  BOOL (*pfnXcvOpenPort)(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess,
                         PHANDLE phXcv);
  DWORD (*pfnXcvDataPort)(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData,
                          PBYTE pOutputData, DWORD cbOutputData, PDWORD pcbOutputNeeded);
  BOOL (*pfnXcvClosePort)(HANDLE hXcv);
  void (*pfnShutdown)(HANDLE hMonitor);
  DWORD (*pfnSendRecvBidiDataFromPort)(HANDLE hPort, DWORD dwAccessBit, LPCWSTR pAction,
                                       BIDI_REQUEST_CONTAINER* pReqData,
                                       BIDI_RESPONSE_CONTAINER** ppResData);
};

typedef LPMONITOR2 (*InitializePrintMonitor2Fn)(PMONITORINIT pMonitorInit, PHANDLE phMonitor);

// Port enumeration records (levels 1 and 2).
struct PORT_INFO_1W {
  LPWSTR pName;
};
struct PORT_INFO_2W {
  LPWSTR pPortName;
  LPWSTR pMonitorName;
  LPWSTR pDescription;
  DWORD fPortType;
  DWORD Reserved;
};
#define PORT_TYPE_WRITE 0x0001u
#define PORT_TYPE_READ 0x0002u

// Document description given to pfnStartDocPort at level 1.
struct DOC_INFO_1W {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
};

typedef BOOL (*EnumPortsWFn)(LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf,
                             LPDWORD pcbNeeded, LPDWORD pcReturned);

PLATFORM_API BOOL EnumPortsW(LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf,
                             LPDWORD pcbNeeded, LPDWORD pcReturned);
// Installs the spooler's implementation (null removes it); returns the old one.
PLATFORM_API EnumPortsWFn SetEnumPortsWHandler(EnumPortsWFn handler);
