// Port handles and their documents: open, start, write, read, end, close.
//
// A document is one new job file in the port's output directory, named
// after the job id, a counter and this build's version, and created new
// (never overwriting) so that two handles on one port, or an instance of
// an older build, can never mix their bytes. The file holds exactly the
// bytes that WritePort accepted; it carries a partial name until EndDocPort
// names it whole (job_files.cpp). Once a write has failed, the document
// can no longer be whole: later writes fail with the same error, and
// EndDocPort removes the file and answers that error.
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "sample_monitor.h"

namespace sample_monitor {
namespace {

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::string StatusText(const PortHandle& port) {
  char text[128];
  if (port.JobFile == nullptr) {
    std::snprintf(text, sizeof(text), "sample monitor %s: idle", Narrow(VersionText()).c_str());
  } else {
    std::snprintf(text, sizeof(text), "sample monitor %s: printing job %u, %llu bytes",
                  Narrow(VersionText()).c_str(), port.JobId,
                  static_cast<unsigned long long>(port.JobBytes));
  }
  return text;
}

}  // namespace

BOOL OpenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle) {
  return GuardedCall([&]() -> BOOL {
    SampleMonitor* monitor = MonitorFrom(hMonitor);
    if (monitor == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (pName == nullptr || pHandle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string directory;
    if (!FindPort(*monitor, pName, &directory)) return Fail(ERROR_UNKNOWN_PORT);
    SweepJobDirectory(directory);
    // Held by the unique_ptr until the handle set holds it, so a failed
    // allocation on the way frees it again.
    std::unique_ptr<PortHandle> port(new (std::nothrow) PortHandle);
    if (port == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    port->Monitor = monitor;
    port->Name = pName;
    port->Directory = std::move(directory);
    {
      std::lock_guard<std::mutex> hold(monitor->Lock);
      monitor->PortHandles.insert(port.get());
    }
    *pHandle = port.release();
    return TRUE;
  });
}

BOOL StartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level, LPBYTE pDocInfo) {
  return GuardedCall([&]() -> BOOL {
    PortHandle* port = PortFrom(hPort);
    if (port == nullptr) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> hold(port->Lock);
    if (port->JobFile != nullptr) return Fail(ERROR_BUSY);  // one document at a time per handle
    DWORD status = CreateJobFileLocked(*port, JobId);
    if (status != ERROR_SUCCESS) return Fail(status);
    return TRUE;
  });
}

BOOL WritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten) {
  return GuardedCall([&]() -> BOOL {
    PortHandle* port = PortFrom(hPort);
    if (port == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (pcbWritten == nullptr || (pBuffer == nullptr && cbBuf != 0)) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    *pcbWritten = 0;
    std::lock_guard<std::mutex> hold(port->Lock);
    if (port->JobFile == nullptr) return Fail(ERROR_NOT_READY);
    if (port->JobError != ERROR_SUCCESS) return Fail(port->JobError);
    DWORD written = 0;
    if (cbBuf != 0 && !WriteFile(port->JobFile, pBuffer, cbBuf, &written, nullptr)) {
      DWORD error = GetLastError();
      port->JobBytes += written;
      port->JobError = error;
      *pcbWritten = written;
      return Fail(error);
    }
    port->JobBytes += written;
    *pcbWritten = written;
    return TRUE;
  });
}

BOOL ReadPort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuffer, LPDWORD pcbRead) {
  return GuardedCall([&]() -> BOOL {
    PortHandle* port = PortFrom(hPort);
    if (port == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (pcbRead == nullptr || pBuffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *pcbRead = 0;
    std::string status;
    {
      std::lock_guard<std::mutex> hold(port->Lock);
      status = StatusText(*port);
    }
    // A status is read whole or not at all: half a status would be misread.
    if (status.size() > cbBuffer) return Fail(ERROR_INSUFFICIENT_BUFFER);
    __builtin_memcpy(pBuffer, status.data(), status.size());
    *pcbRead = static_cast<DWORD>(status.size());
    return TRUE;
  });
}

BOOL EndDocPort(HANDLE hPort) {
  return GuardedCall([&]() -> BOOL {
    PortHandle* port = PortFrom(hPort);
    if (port == nullptr) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> hold(port->Lock);
    if (port->JobFile == nullptr) return Fail(ERROR_NOT_READY);
    const DWORD status = FinishJobLocked(*port);
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
  });
}

BOOL ClosePort(HANDLE hPort) {
  return GuardedCall([&]() -> BOOL {
    PortHandle* port = PortFrom(hPort);
    if (port == nullptr) return Fail(ERROR_INVALID_HANDLE);
    {
      std::lock_guard<std::mutex> hold(port->Monitor->Lock);
      port->Monitor->PortHandles.erase(port);
    }
    {
      // A document still open is ended as EndDocPort ends it: its bytes
      // stay, under its job name.
      std::lock_guard<std::mutex> hold(port->Lock);
      EndJobAtCloseLocked(*port);
      port->Tag = 0;
    }
    delete port;
    return TRUE;
  });
}

BOOL GetPrinterDataFromPort(HANDLE hPort, DWORD ControlID, LPWSTR pValueName, LPWSTR lpInBuffer,
                            DWORD cbInBuffer, LPWSTR lpOutBuffer, DWORD cbOutBuffer,
                            LPDWORD lpcbReturned) {
  return GuardedCall([&]() -> BOOL {
    PortHandle* port = PortFrom(hPort);
    if (port == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (lpcbReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *lpcbReturned = 0;
    if (ControlID != 0) return Fail(ERROR_NOT_SUPPORTED);  // no device controls on a file port
    if (pValueName == nullptr || std::u16string(pValueName) != u"OutputDirectory") {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD needed = static_cast<DWORD>((port->Directory.size() + 1) * sizeof(char16_t));
    *lpcbReturned = needed;
    if (lpOutBuffer == nullptr || cbOutBuffer < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    __builtin_memcpy(lpOutBuffer, port->Directory.c_str(), needed);
    return TRUE;
  });
}

BOOL SetPortTimeOuts(HANDLE hPort, LPCOMMTIMEOUTS lpCTO, DWORD reserved) {
  return GuardedCall([&]() -> BOOL {
    PortHandle* port = PortFrom(hPort);
    if (port == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (lpCTO == nullptr || reserved != 0) return Fail(ERROR_INVALID_PARAMETER);
    // Files take no time-outs; they are kept so that the handle reports what it was given.
    std::lock_guard<std::mutex> hold(port->Lock);
    port->Timeouts = *lpCTO;
    return TRUE;
  });
}

}  // namespace sample_monitor
