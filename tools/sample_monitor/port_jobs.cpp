// Port handles and their documents: open, start, write, read, end, close.
//
// A document is one new job file in the port's output directory, named
// after the job id, a counter and this build's version, and created new
// (never overwriting) so that two handles on one port, or an instance of
// an older build, can never mix their bytes. The file holds exactly the
// bytes that WritePort accepted.
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "sample_monitor.h"

namespace sample_monitor {
namespace {

// Job files are named from this counter; a name that exists already (left
// by an earlier instance, whose counter started at 1 as well) is skipped.
std::atomic<uint32_t> gJobCounter{1};
constexpr int kMaxNameAttempts = 100000;

std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::u16string JobFileName(DWORD jobId, uint32_t counter) {
  char name[96];
  std::snprintf(name, sizeof(name), "job-%u-%u-v%s.prn", jobId, counter,
                Narrow(VersionText()).c_str());
  return Ascii(name);
}

// Creates a new job file; the caller holds the port's lock.
DWORD CreateJobFileLocked(PortHandle& port, DWORD jobId) {
  if (!CreateDirectoryW(port.Directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return GetLastError();
  }
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::u16string path = port.Directory + u"/" + JobFileName(jobId, gJobCounter.fetch_add(1));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE && file != nullptr) {
      port.JobFile = file;
      port.JobId = jobId;
      port.JobBytes = 0;
      port.JobPath = std::move(path);  // moving cannot fail once the file exists
      return ERROR_SUCCESS;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return GetLastError();
  }
  return ERROR_FILE_EXISTS;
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
    DWORD written = 0;
    if (cbBuf != 0 && !WriteFile(port->JobFile, pBuffer, cbBuf, &written, nullptr)) {
      DWORD error = GetLastError();
      port->JobBytes += written;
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
    CloseJobLocked(*port);
    return TRUE;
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
      // A document still open is ended: its bytes stay in its job file.
      std::lock_guard<std::mutex> hold(port->Lock);
      CloseJobLocked(*port);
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
