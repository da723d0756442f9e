// The sample port monitor's state: the monitor object, its port table and
// the per-handle records that it gives the spooler.
//
// Ports are named entries with an output directory. They live in the
// monitor's spooler registry key (subkey "Ports\<name>", value
// "OutputDirectory") and are reached only through the spooler's MONITORREG
// functions, so that a second instance of this library (after a live
// replacement) finds the ports that the first one added. Each port handle
// writes its documents into new job files of the port's directory, each
// under a partial name until EndDocPort names it whole (job_files.cpp):
// "job-<id>-<n>-v<version>.prn" is always a whole document, and what a kill
// leaves is a ".job-...partial" file, removed at the port's next open.
//
// Locks: SampleMonitor::Lock guards the port table and the handle sets;
// PortHandle::Lock guards one handle's job state. A thread may take a
// handle's lock and then the monitor's, never the other way round.
//
// Exceptions: the spooler calls every member through a C table, so no
// exception may leave one. Each member runs its body through GuardedCall
// (or GuardedStatus for the Xcv data call), which turns a failed allocation
// into FALSE with ERROR_NOT_ENOUGH_MEMORY (the status ERROR_NOT_ENOUGH_MEMORY),
// and the bodies allocate everything they need before they change the
// registry or a table, so a failure at any allocation changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/errors.h"
#include "platform/spooler.h"
#include "platform/win_types.h"

namespace sample_monitor {

// The error code of the exception being handled: ERROR_NOT_ENOUGH_MEMORY
// for a failed allocation, ERROR_INVALID_FUNCTION for anything else (a lock
// the run-time library could not take). Called only inside a catch block.
inline DWORD ErrorOfCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INVALID_FUNCTION;
  }
}

template <typename Body>
BOOL GuardedCall(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    SetLastError(ErrorOfCurrentException());
    return FALSE;
  }
}

template <typename Body>
DWORD GuardedStatus(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return ErrorOfCurrentException();
  }
}

// Port names become registry key names and job file names, so they are
// kept short and free of the key separator and of the "name|directory"
// separator of the configuration requests.
inline constexpr size_t kMaxPortName = 63;

inline constexpr uint32_t kMonitorTag = 0x534D4F4Eu;  // "SMON"
inline constexpr uint32_t kPortTag = 0x53504F52u;     // "SPOR"
inline constexpr uint32_t kXcvTag = 0x53584356u;      // "SXCV"

// Case-insensitive (ASCII) order, as the registry compares key names.
struct NameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

struct PortHandle;
struct XcvHandle;

struct SampleMonitor {
  uint32_t Tag = kMonitorTag;
  MONITORINIT Init{};  // the spooler's record; pMonitorReg stays the spooler's
  std::mutex Lock;
  std::map<std::u16string, std::u16string, NameLess> Ports;  // name -> directory
  std::set<PortHandle*> PortHandles;
  std::set<XcvHandle*> XcvHandles;
};

struct PortHandle {
  uint32_t Tag = kPortTag;
  SampleMonitor* Monitor = nullptr;
  std::u16string Name;
  std::u16string Directory;  // taken at open: a later DeletePort does not strand a job
  std::mutex Lock;
  HANDLE JobFile = nullptr;  // null while no document is started
  DWORD JobId = 0;
  uint32_t JobNumber = 0;       // the <n> of the document's names
  uint64_t JobBytes = 0;
  DWORD JobError = 0;           // the first failed write's error: the document can no longer be whole
  std::u16string JobPath;       // the partial file (job_files.cpp)
  COMMTIMEOUTS Timeouts{};
};

struct XcvHandle {
  uint32_t Tag = kXcvTag;
  SampleMonitor* Monitor = nullptr;
  std::u16string Object;  // empty: the monitor itself
  ACCESS_MASK Access = 0;
};

// The version text of this build ("1.0" or "1.1").
const char16_t* VersionText();

// Handle checks: the object behind a handle when its tag matches, else null.
SampleMonitor* MonitorFrom(HANDLE handle);
PortHandle* PortFrom(HANDLE handle);
XcvHandle* XcvFrom(HANDLE handle);

// Port table (port_table.cpp). Each returns a Win32 error code.
DWORD LoadPorts(SampleMonitor& monitor);
DWORD ValidatePortName(const std::u16string& name);
// Splits "name|directory" and checks both parts.
DWORD ParsePortSpec(const std::u16string& spec, std::u16string& name, std::u16string& directory);
DWORD AddPortEntry(SampleMonitor& monitor, const std::u16string& name,
                   const std::u16string& directory);
// Changes a known port's directory; open handles keep the one they took.
DWORD SetPortDirectory(SampleMonitor& monitor, const std::u16string& name,
                       const std::u16string& directory);
DWORD DeletePortEntry(SampleMonitor& monitor, const std::u16string& name);
bool FindPort(SampleMonitor& monitor, const std::u16string& name, std::u16string* directory);

// A NUL-terminated UTF-16 text held within `bytes` bytes at `data`, or
// false when there is none (no data, or no NUL inside the bytes).
bool TextWithin(const BYTE* data, DWORD bytes, std::u16string& text);

// Monitor members.
BOOL EnumPorts(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf,
               LPDWORD pcbNeeded, LPDWORD pcReturned);
BOOL OpenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle);
BOOL StartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level, LPBYTE pDocInfo);
BOOL WritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten);
BOOL ReadPort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuffer, LPDWORD pcbRead);
BOOL EndDocPort(HANDLE hPort);
BOOL ClosePort(HANDLE hPort);
BOOL AddPort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pMonitorName);
BOOL AddPortEx(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE lpBuffer, LPWSTR lpMonitorName);
BOOL ConfigurePort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName);
BOOL DeletePort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName);
BOOL GetPrinterDataFromPort(HANDLE hPort, DWORD ControlID, LPWSTR pValueName, LPWSTR lpInBuffer,
                            DWORD cbInBuffer, LPWSTR lpOutBuffer, DWORD cbOutBuffer,
                            LPDWORD lpcbReturned);
BOOL SetPortTimeOuts(HANDLE hPort, LPCOMMTIMEOUTS lpCTO, DWORD reserved);
BOOL XcvOpenPort(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv);
DWORD XcvDataPort(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData,
                  PBYTE pOutputData, DWORD cbOutputData, PDWORD pcbOutputNeeded);
BOOL XcvClosePort(HANDLE hXcv);
void Shutdown(HANDLE hMonitor);

// Shutdown's work: releases the monitor and every handle still open on it.
void ShutdownMonitor(HANDLE hMonitor);

// Job files (job_files.cpp). The caller of each *Locked function holds the
// handle's lock.
//
// Removes partial files of processes that have ended from a port's
// directory and raises the job counter above every number it holds; at
// every port open. A directory that is a link is left alone.
void SweepJobDirectory(const std::u16string& directory);
// Starts a document: a new partial file in the port's directory.
DWORD CreateJobFileLocked(PortHandle& port, DWORD jobId);
// Ends the document: whole under its job name, or removed with the error
// that kept it from being whole. Throws only std::bad_alloc, before
// anything has changed.
DWORD FinishJobLocked(PortHandle& port);
// ClosePort's and Shutdown's end of a document still open: as EndDocPort,
// and when even that cannot be done the partial file is removed.
void EndJobAtCloseLocked(PortHandle& port) noexcept;

}  // namespace sample_monitor
