// Job files: a document is written under a partial name and takes its job
// name only when it is whole.
//
// StartDocPort creates ".job-<id>-<n>-v<version>.prn.<pid>-<stamp>.partial"
// (exclusively: never over an existing name, never through a link); the
// leading dot and the suffix say that it is no job, and <pid>-<stamp> name
// the writing process (platform/process_identity.h). EndDocPort flushes
// the file to the disk, renames it to "job-<id>-<n>-v<version>.prn" (never
// over an existing name: a taken name moves the document to the next
// number) and flushes the directory, so a file under a job name is always a
// whole document, also after a crash at any point. A document whose write
// failed, or whose flush or rename fails, is removed: it never gets a job
// name. What a killed process leaves is its partial file, which the next
// open of a port on the directory removes once that process has ended.
//
// Numbers: one counter for the process, raised at every port open above
// the highest number that the port's directory holds (whole or partial),
// so that a restarted monitor never numbers a job below an earlier one.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process_identity.h"
#include "platform/sync.h"
#include "sample_monitor.h"

namespace sample_monitor {
namespace {

std::atomic<uint32_t> gJobCounter{1};
// Names tried before StartDocPort gives up with ERROR_FILE_EXISTS.
constexpr int kMaxNameAttempts = 100000;
// Longest job file name, either form, with room to spare.
constexpr size_t kMaxJobName = 160;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// This build's version as ASCII, into a buffer of the caller's: names are
// made where no allocation may fail.
void VersionAscii(char* out, size_t size) {
  size_t used = 0;
  for (const char16_t* c = VersionText(); *c != u'\0' && used + 1 < size; ++c)
    out[used++] = *c < 0x80 ? static_cast<char>(*c) : '?';
  out[used] = '\0';
}

// Appends the ASCII `name` to `path` after a separator; `path` has the
// room already, so nothing is allocated.
void SetName(std::u16string& path, size_t directoryLength, const char* name) {
  path.resize(directoryLength);
  path.push_back(u'/');
  for (const char* c = name; *c != '\0'; ++c) path.push_back(static_cast<char16_t>(*c));
}

void WholeName(DWORD jobId, uint32_t number, char* name, size_t size) {
  char version[16];
  VersionAscii(version, sizeof version);
  std::snprintf(name, size, "job-%u-%u-v%s.prn", jobId, number, version);
}

void PartialName(DWORD jobId, uint32_t number, char* name, size_t size) {
  char version[16];
  VersionAscii(version, sizeof version);
  const DWORD self = GetCurrentProcessId();
  std::snprintf(name, size, ".job-%u-%u-v%s.prn.%u-%llu.partial", jobId, number, version,
                static_cast<unsigned>(self), static_cast<unsigned long long>(GetProcessStartStamp(self)));
}

// What a directory entry is to this monitor.
struct JobName {
  bool Whole = false;
  bool Partial = false;
  uint32_t Number = 0;
  DWORD WriterPid = 0;
  ULONGLONG WriterStamp = 0;
};

bool EndsWith(const std::string& text, const char* suffix) {
  size_t length = std::strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Parses either form; anything else is neither whole nor partial.
JobName ParseJobName(const std::string& name) {
  JobName parsed;
  unsigned id = 0, number = 0;
  int used = 0;
  if (std::sscanf(name.c_str(), "job-%u-%u-v%n", &id, &number, &used) == 2 && used > 0 &&
      EndsWith(name, ".prn")) {
    parsed.Whole = true;
    parsed.Number = number;
    return parsed;
  }
  if (std::sscanf(name.c_str(), ".job-%u-%u-v%n", &id, &number, &used) != 2 || used == 0 ||
      !EndsWith(name, ".partial")) {
    return parsed;
  }
  const size_t writer = name.rfind(".prn.");
  unsigned pid = 0;
  unsigned long long stamp = 0;
  char end[16] = {};
  if (writer == std::string::npos ||
      std::sscanf(name.c_str() + writer, ".prn.%u-%llu%15s", &pid, &stamp, end) != 3 ||
      std::strcmp(end, ".partial") != 0 || pid == 0) {
    return parsed;
  }
  parsed.Partial = true;
  parsed.Number = number;
  parsed.WriterPid = pid;
  parsed.WriterStamp = stamp;
  return parsed;
}

// A listing ended when the object goes, also when an allocation fails
// half-way through the sweep.
struct ListingHandle {
  explicit ListingHandle(HANDLE handle) : Handle(handle) {}
  HANDLE Handle;
  ListingHandle(const ListingHandle&) = delete;
  ListingHandle& operator=(const ListingHandle&) = delete;
  ~ListingHandle() {
    if (Handle != INVALID_HANDLE_VALUE) FindClose(Handle);
  }
};

void RaiseCounterAbove(uint32_t number) {
  uint32_t current = gJobCounter.load();
  while (current <= number && !gJobCounter.compare_exchange_weak(current, number + 1)) {
  }
}

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The directory is flushed so that the rename survives a crash; a failure
// here loses nothing that a crash would not, and the document already has
// its name, so it is not reported.
void FlushDirectory(const std::u16string& directory) {
  HANDLE handle = CreateFileW(directory.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(handle);
  CloseHandle(handle);
}

void ClearJobLocked(PortHandle& port) {
  port.JobFile = nullptr;
  port.JobId = 0;
  port.JobNumber = 0;
  port.JobBytes = 0;
  port.JobError = ERROR_SUCCESS;
  port.JobPath.clear();
}

// The partial file goes; nothing of the document keeps a job name.
void AbandonJobLocked(PortHandle& port) {
  if (port.JobFile != nullptr) CloseHandle(port.JobFile);
  DeleteFileW(port.JobPath.c_str());
  ClearJobLocked(port);
}

// Renames the closed partial file to its job name, or to the next free
// number when another file holds that name. `whole` has the room for every
// name already.
DWORD RenameToJobName(PortHandle& port, std::u16string& whole) {
  const size_t directoryLength = port.Directory.size();
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    char name[kMaxJobName];
    const uint32_t number = attempt == 0 ? port.JobNumber : gJobCounter.fetch_add(1);
    WholeName(port.JobId, number, name, sizeof name);
    SetName(whole, directoryLength, name);
    if (MoveFileExW(port.JobPath.c_str(), whole.c_str(), 0)) return ERROR_SUCCESS;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
  }
  return ERROR_FILE_EXISTS;
}

}  // namespace

void SweepJobDirectory(const std::u16string& directory) {
  const DWORD attributes = GetFileAttributesW(directory.c_str());
  // Not yet made (StartDocPort makes it), or no directory to trust: a
  // link is never followed, so nothing behind it is looked at or removed.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return;
  }
  WIN32_FIND_DATAW entry;
  const std::u16string pattern = directory + u"/*";
  ListingHandle listing{FindFirstFileW(pattern.c_str(), &entry)};
  if (listing.Handle == INVALID_HANDLE_VALUE) return;
  uint32_t highest = 0;
  do {
    const std::u16string wide = entry.cFileName;
    const JobName name = ParseJobName(Narrow(wide));
    if (!name.Whole && !name.Partial) continue;
    if (name.Partial && IsProcessGone(name.WriterPid, name.WriterStamp)) {
      DeleteFileW((directory + u"/" + wide).c_str());
      continue;
    }
    if (name.Number > highest) highest = name.Number;
  } while (FindNextFileW(listing.Handle, &entry));
  RaiseCounterAbove(highest);
}

DWORD CreateJobFileLocked(PortHandle& port, DWORD jobId) {
  if (!CreateDirectoryW(port.Directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return GetLastError();
  }
  const DWORD attributes = GetFileAttributesW(port.Directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // A link planted at the port's directory is never followed.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ERROR_ACCESS_DENIED;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_PATH_NOT_FOUND;
  // Both names of this document have their room before the file exists,
  // so no allocation can fail between creating it and recording it.
  std::u16string partial = port.Directory;
  partial.reserve(port.Directory.size() + 1 + kMaxJobName);
  std::u16string whole = partial;
  port.JobPath.reserve(partial.capacity());
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const uint32_t number = gJobCounter.fetch_add(1);
    char name[kMaxJobName];
    WholeName(jobId, number, name, sizeof name);
    SetName(whole, port.Directory.size(), name);
    if (Exists(whole)) continue;  // a job of an earlier instance, or planted: stepped over
    PartialName(jobId, number, name, sizeof name);
    SetName(partial, port.Directory.size(), name);
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file != INVALID_HANDLE_VALUE && file != nullptr) {
      port.JobFile = file;
      port.JobId = jobId;
      port.JobNumber = number;
      port.JobBytes = 0;
      port.JobError = ERROR_SUCCESS;
      port.JobPath.assign(partial);  // within the reserved room
      return ERROR_SUCCESS;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return GetLastError();
  }
  return ERROR_FILE_EXISTS;
}

DWORD FinishJobLocked(PortHandle& port) {
  if (port.JobError != ERROR_SUCCESS) {
    // Bytes the caller was told were lost make no whole document.
    const DWORD error = port.JobError;
    AbandonJobLocked(port);
    return error;
  }
  std::u16string whole;
  whole.reserve(port.Directory.size() + 1 + kMaxJobName);  // may throw: nothing has changed yet
  whole = port.Directory;
  HANDLE file = port.JobFile;
  port.JobFile = nullptr;
  DWORD error = FlushFileBuffers(file) ? ERROR_SUCCESS : GetLastError();
  if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
  if (error == ERROR_SUCCESS) error = RenameToJobName(port, whole);
  if (error != ERROR_SUCCESS) {
    AbandonJobLocked(port);
    return error;
  }
  FlushDirectory(port.Directory);
  ClearJobLocked(port);
  return ERROR_SUCCESS;
}

void EndJobAtCloseLocked(PortHandle& port) noexcept {
  if (port.JobFile == nullptr) return;
  try {
    FinishJobLocked(port);
  } catch (...) {
    // No room for the job name: the document cannot be named whole.
    AbandonJobLocked(port);
  }
}

}  // namespace sample_monitor
