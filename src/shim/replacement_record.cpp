// The replacement record, its lock, and the recovery at the next start or
// replacement.
#include "shim/replacement_record.h"

#include <cstdio>
#include <cstring>

#include "platform/debugger.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/sync.h"

namespace portshim {
namespace {

const char kHeader[] = "portshim replacement record\n";
const char kPidKey[] = "pid ";
const char kStagedKey[] = "staged ";
// A record is a few lines; anything longer was not written by this shim.
constexpr DWORD kLargestRecord = 4096;
// Crashed names taken already are passed over for the next number, this
// often at most.
constexpr uint32_t kCrashedNameAttempts = 64;

struct PhaseLine {
  ReplacementPhase Phase;
  const char* Line;
};
constexpr PhaseLine kPhaseLines[] = {
    {ReplacementPhase::Initialising, "initialising\n"},
    {ReplacementPhase::Refused, "refused\n"},
    {ReplacementPhase::Serving, "serving\n"},
    {ReplacementPhase::Restoring, "restoring\n"},
};

// UTF-8 of a wide path, empty when it cannot be converted whole.
void Narrow(const WCHAR* wide, char* out, int capacity) {
  if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, capacity, nullptr, nullptr) == 0) out[0] = 0;
}

bool WriteAllBytes(HANDLE file, const char* text, DWORD bytes) {
  DWORD written = 0;
  return WriteFile(file, text, bytes, &written, nullptr) && written == bytes;
}

// What a record says; Whole is false for one cut before its header's last
// line, which no staged copy can follow (a copy is made only after the
// whole record is flushed).
struct RecordContents {
  bool Whole = false;
  DWORD Pid = 0;
  WCHAR Staged[kSideNameChars] = {};
  ReplacementPhase Phase = ReplacementPhase::Prepared;
};

// The line that starts at `at` if a newline ends it before `end`.
const char* LineEnd(const char* at, const char* end) {
  const void* newline = std::memchr(at, '\n', static_cast<size_t>(end - at));
  return static_cast<const char*>(newline);
}

bool ParseDecimal(const char* at, const char* end, DWORD* value) {
  if (at == end) return false;
  uint64_t number = 0;
  for (; at < end; ++at) {
    if (*at < '0' || *at > '9') return false;
    number = number * 10 + static_cast<uint64_t>(*at - '0');
    if (number > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<DWORD>(number);
  return true;
}

void ParseRecord(const char* text, DWORD length, RecordContents* contents) {
  const char* end = text + length;
  const size_t headerLength = sizeof(kHeader) - 1;
  if (length < headerLength || std::memcmp(text, kHeader, headerLength) != 0) return;
  const char* at = text + headerLength;
  const char* pidEnd = LineEnd(at, end);
  if (pidEnd == nullptr || std::strncmp(at, kPidKey, sizeof(kPidKey) - 1) != 0 ||
      !ParseDecimal(at + sizeof(kPidKey) - 1, pidEnd, &contents->Pid)) {
    return;
  }
  at = pidEnd + 1;
  const char* stagedEnd = LineEnd(at, end);
  if (stagedEnd == nullptr || std::strncmp(at, kStagedKey, sizeof(kStagedKey) - 1) != 0) return;
  const char* path = at + sizeof(kStagedKey) - 1;
  int units = MultiByteToWideChar(CP_UTF8, 0, path, static_cast<int>(stagedEnd - path), contents->Staged,
                                  static_cast<int>(kSideNameChars) - 1);
  if (units <= 0) return;
  contents->Staged[units] = 0;
  contents->Whole = true;
  // Each later whole line names a phase; the last one counts.
  for (at = stagedEnd + 1; at < end;) {
    const char* lineEnd = LineEnd(at, end);
    if (lineEnd == nullptr) break;
    for (const PhaseLine& phase : kPhaseLines) {
      size_t bytes = std::strlen(phase.Line);
      if (static_cast<size_t>(lineEnd + 1 - at) == bytes && std::memcmp(at, phase.Line, bytes) == 0) {
        contents->Phase = phase.Phase;
      }
    }
    at = lineEnd + 1;
  }
}

// ERROR_SUCCESS with the record read, ERROR_FILE_NOT_FOUND when there is
// none, or the failing open's or read's error.
DWORD ReadRecord(const WCHAR* path, RecordContents* contents) {
  // A link at the record's name is no record of this shim's: it is not
  // followed, and goes as an unreadable record would.
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ERROR_SUCCESS;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return ERROR_NOT_SUPPORTED;
  }
  char text[kLargestRecord];
  DWORD length = 0;
  DWORD error = ERROR_SUCCESS;
  while (length < sizeof text) {
    DWORD got = 0;
    if (!ReadFile(file, text + length, sizeof text - length, &got, nullptr)) {
      error = GetLastError();
      break;
    }
    if (got == 0) break;
    length += got;
  }
  CloseHandle(file);
  if (error == ERROR_SUCCESS) ParseRecord(text, length, contents);
  return error;
}

void Say(const char* format, const WCHAR* first, const WCHAR* second, DWORD pid) {
  char one[kSideNameChars * 3];
  char two[kSideNameChars * 3];
  Narrow(first, one, sizeof one);
  Narrow(second != nullptr ? second : u"", two, sizeof two);
  char message[sizeof one + sizeof two + 256];
  std::snprintf(message, sizeof message, format, one, static_cast<unsigned long>(pid), two);
  OutputDebugStringA(message);
}

// Renames the staged copy to the first free crashed name; the name it got
// in `crashed`.
DWORD SetAside(const WCHAR* runningPath, const WCHAR* staged, DWORD pid, WCHAR (&crashed)[kSideNameChars]) {
  DWORD error = ERROR_ALREADY_EXISTS;
  for (uint32_t n = 0; n < kCrashedNameAttempts && error == ERROR_ALREADY_EXISTS; ++n) {
    if (!NumberedSideName(runningPath, kCrashedInfix, pid, n, crashed)) return ERROR_FILENAME_EXCED_RANGE;
    // Without MOVEFILE_REPLACE_EXISTING the rename never takes a name
    // that is there, so an earlier crashed file is never lost.
    error = MoveFileExW(staged, crashed, 0) ? ERROR_SUCCESS : GetLastError();
  }
  return error;
}

}  // namespace

ReplacementLock::~ReplacementLock() {
  if (File != INVALID_HANDLE_VALUE) CloseHandle(File);  // the close drops the lock
}

DWORD ReplacementLock::Take(const WCHAR* runningPath) {
  WCHAR path[kSideNameChars];
  if (!SideName(runningPath, kLockSuffix, path)) return ERROR_PATH_NOT_FOUND;
  // Made once and kept: removing a lock file while others may wait on it
  // would let two holders lock two different files of one name. Made
  // exclusively, which never follows a link; an existing name is opened
  // only when it is no link, so a link planted there is never followed to
  // make or open a file elsewhere (the running file's directory is meant
  // to be writable by its owner alone, and one who can swap names between
  // the look and the open can swap the running file too).
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return ERROR_ACCESS_DENIED;
    }
    file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return ERROR_NOT_SUPPORTED;
  }
  OVERLAPPED first{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &first)) {
    DWORD error = GetLastError();
    CloseHandle(file);
    return error;
  }
  File = file;
  return ERROR_SUCCESS;
}

ReplacementRecord::~ReplacementRecord() {
  if (File != INVALID_HANDLE_VALUE) CloseHandle(File);
}

DWORD ReplacementRecord::Create(const WCHAR* runningPath, const WCHAR* stagedPath) {
  if (!SideName(runningPath, kIntentSuffix, Path)) return ERROR_PATH_NOT_FOUND;
  char staged[kSideNameChars * 3];
  Narrow(stagedPath, staged, sizeof staged);
  if (staged[0] == 0) return ERROR_INVALID_NAME;
  char text[sizeof kHeader + sizeof staged + 64];
  int length = std::snprintf(text, sizeof text, "%s%s%lu\n%s%s\n", kHeader, kPidKey,
                             static_cast<unsigned long>(GetCurrentProcessId()), kStagedKey, staged);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof text) return ERROR_INVALID_NAME;
  HANDLE file = CreateFileW(Path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = ERROR_SUCCESS;
  if (!WriteAllBytes(file, text, static_cast<DWORD>(length))) {
    error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
  } else if (!FlushFileBuffers(file)) {
    error = GetLastError();
  }
  if (error != ERROR_SUCCESS) {
    CloseHandle(file);
    DeleteFileW(Path);
    return error;
  }
  File = file;
  return ERROR_SUCCESS;
}

void ReplacementRecord::Note(ReplacementPhase phase) {
  if (File == INVALID_HANDLE_VALUE) return;
  for (const PhaseLine& line : kPhaseLines) {
    if (line.Phase == phase) WriteAllBytes(File, line.Line, static_cast<DWORD>(std::strlen(line.Line)));
  }
}

bool ReplacementRecord::Remove() {
  if (File == INVALID_HANDLE_VALUE) return true;
  CloseHandle(File);
  File = INVALID_HANDLE_VALUE;
  return DeleteFileW(Path) == TRUE;
}

DWORD RecoverUnfinishedReplacement(const WCHAR* runningPath) {
  WCHAR recordPath[kSideNameChars];
  if (!SideName(runningPath, kIntentSuffix, recordPath)) return ERROR_SUCCESS;
  RecordContents contents;
  DWORD error = ReadRecord(recordPath, &contents);
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) return error;
  // A record may only name a staged copy beside this running file; one
  // that names anything else is not this shim's, and nothing it names is
  // touched.
  bool named = contents.Whole && IsNumberedSideName(runningPath, kStagedInfix, contents.Staged);
  bool present = named && GetFileAttributesW(contents.Staged) != INVALID_FILE_ATTRIBUTES;
  if (present && contents.Phase == ReplacementPhase::Initialising) {
    WCHAR crashed[kSideNameChars];
    error = SetAside(runningPath, contents.Staged, contents.Pid, crashed);
    if (error != ERROR_SUCCESS) return error;
    Say("Port monitor recovery: the monitor file offered to replace %s ended process %lu in its "
        "initialisation; the running file is unchanged and the offered file is set aside as %s and "
        "not started again\n",
        runningPath, crashed, contents.Pid);
  } else if (present) {
    if (!DeleteFileW(contents.Staged)) return GetLastError();
    Say("Port monitor recovery: a replacement of %s by process %lu did not finish; the running file "
        "is unchanged and the staged copy %s was removed\n",
        runningPath, contents.Staged, contents.Pid);
  }
  if (!DeleteFileW(recordPath)) return GetLastError();
  return ERROR_SUCCESS;
}

void RecoverAtStart(const WCHAR* runningPath) {
  if (runningPath == nullptr || runningPath[0] == 0) return;
  WCHAR recordPath[kSideNameChars];
  if (!SideName(runningPath, kIntentSuffix, recordPath)) return;
  // No record, nothing to recover: a replacement in progress elsewhere has
  // one, so a start never skips a record it would have to wait for.
  if (GetFileAttributesW(recordPath) == INVALID_FILE_ATTRIBUTES) return;
  ReplacementLock lock;
  DWORD error = lock.Take(runningPath);
  if (error == ERROR_SUCCESS) error = RecoverUnfinishedReplacement(runningPath);
  if (error != ERROR_SUCCESS) {
    Say("Port monitor recovery: what a replacement of %s left could not be cleared (error %lu); "
        "its record %s stays for the next start, and the running file is started as it is\n",
        runningPath, recordPath, error);
  }
}

}  // namespace portshim
