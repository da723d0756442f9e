// Naming, safe creation and writing of the report files, and the registry
// note of the newest text report.
#include "tracker/report_files.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "tracker/debug_output.h"
#include "tracker/module_names.h"
#include "tracker/record_writer.h"
#include "tracker/report_lock.h"
#include "tracker/tracker_settings.h"

HANDLE LeakImageFile = nullptr;
HANDLE LeakLogFile = nullptr;

namespace {

// Enough to step past any plausible number of same-second reports or
// planted names, and few enough that a hostile directory cannot keep the
// reporting thread busy.
constexpr unsigned kMaxNameAttempts = 100;
// Room for the message about files that could not be created: two report
// names, a directory and a reason.
constexpr std::size_t kMessageSize = 2 * kReportNameSize + 512;

// The report buffers: what the writers were given and no file holds yet,
// room for kRecordsPerFlush images, and for as many texts of up to
// kTextRoomPerRecord bytes (a record names one module, function and file,
// and is rarely a quarter of that). A text buffer that could not take one
// more text of the longest length is flushed with the images sooner.
// Static storage: the buffers are there even when the run-time heap is
// exhausted.
constexpr std::size_t kTextRoomPerRecord = 512;
constexpr std::size_t kImageBufferSize = kRecordsPerFlush * kBlockHeaderSize;
constexpr std::size_t kLogBufferSize = kRecordsPerFlush * kTextRoomPerRecord;
static_assert(kLogBufferSize >= kRecordSize + sizeof kReportBanner);

template <std::size_t Size>
struct FileBuffer {
  std::size_t Used;
  unsigned char Bytes[Size];
};

FileBuffer<kImageBufferSize> ImageBuffer;
FileBuffer<kLogBufferSize> LogBuffer;
// Records whose image waits in ImageBuffer.
std::size_t BufferedRecords = 0;

bool IsOpen(HANDLE file) { return file != nullptr && file != INVALID_HANDLE_VALUE; }

// Write errors are ignored, as for every report write: the bytes are
// dropped either way, so a failing file cannot hold the buffer.
template <std::size_t Size>
void FlushBuffer(HANDLE file, FileBuffer<Size>& buffer) {
  if (buffer.Used != 0 && IsOpen(file)) {
    DWORD written = 0;
    WriteFile(file, buffer.Bytes, static_cast<DWORD>(buffer.Used), &written, nullptr);
  }
  buffer.Used = 0;
}

// Both buffers, images first: a cut between the two writes leaves the
// binary file one flush ahead, never the text file.
void FlushBoth() {
  FlushBuffer(LeakImageFile, ImageBuffer);
  FlushBuffer(LeakLogFile, LogBuffer);
  BufferedRecords = 0;
}

// Appends to one buffer; when it lacks room, both are flushed first, so
// that the two files stay in step whatever one writer is given.
template <std::size_t Size>
bool Append(HANDLE file, FileBuffer<Size>& buffer, const void* data, std::size_t length) {
  if (!IsOpen(file) || data == nullptr) return false;
  if (length > Size - buffer.Used) FlushBoth();
  if (length >= Size) {
    DWORD written = 0;
    return WriteFile(file, data, static_cast<DWORD>(length), &written, nullptr) != FALSE;
  }
  std::memcpy(buffer.Bytes + buffer.Used, data, length);
  buffer.Used += length;
  return true;
}

struct NameParts {
  const char* directory;
  const char* exeName;
  const char* moduleName;
  const char* processId;
  int stamp;
};

// "<dir><exe>_<module>_<pid>_<stamp>[_<counter>].mlk" plus `suffix`.
bool BuildName(char* name, const NameParts& parts, unsigned counter, const char* suffix) {
  char counterText[16] = "";
  if (counter != 0 && sprintf_s(counterText, sizeof counterText, "_%u", counter) < 0) return false;
  return sprintf_s(name, kReportNameSize, "%s%s%s%s%s%s%s%d%s%s%s", parts.directory,
                   parts.exeName, "_", parts.moduleName, "_", parts.processId, "_", parts.stamp,
                   counterText, ".mlk", suffix) >= 0;
}

HANDLE CreateNewReportFile(const char* name) {
  return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

void RemoveFile(const char* name) {
  WCHAR wide[kReportNameSize];
  if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, kReportNameSize) > 0) DeleteFileW(wide);
}

// Why a file of the pair is missing: the last error of its creation.
struct PairFailure {
  DWORD Image = ERROR_SUCCESS;
  DWORD Log = ERROR_SUCCESS;
};

// The files live in a shared temporary directory under predictable names,
// so each is created NEW: a planted link is never followed and an existing
// file (an earlier report of this process in the same second, or a
// stranger's) is never truncated. A taken name moves both files of the pair
// to the next counter, so the pair always shares one name and no earlier
// report is lost. Any other failure leaves INVALID_HANDLE_VALUE, as a
// failed creation always did, and its error in `failure`.
void CreatePair(const NameParts& parts, char* imageName, char* logName, PairFailure* failure) {
  DWORD error = ERROR_FILE_EXISTS;  // what is left when every counter is taken
  for (unsigned counter = 0; counter < kMaxNameAttempts; ++counter) {
    if (!BuildName(imageName, parts, counter, "") || !BuildName(logName, parts, counter, ".log")) {
      error = ERROR_FILENAME_EXCED_RANGE;
      break;
    }
    HANDLE image = CreateNewReportFile(imageName);
    const DWORD imageError = image == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (imageError == ERROR_FILE_EXISTS) continue;
    HANDLE log = CreateNewReportFile(logName);
    const DWORD logError = log == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (logError == ERROR_FILE_EXISTS) {
      // Only the text name is taken: give back the image file made just now
      // and try the next pair.
      if (IsOpen(image)) {
        CloseHandle(image);
        RemoveFile(imageName);
      }
      continue;
    }
    LeakImageFile = image;
    LeakLogFile = log;
    failure->Image = imageError;
    failure->Log = logError;
    return;
  }
  LeakImageFile = INVALID_HANDLE_VALUE;
  LeakLogFile = INVALID_HANDLE_VALUE;
  failure->Image = error;
  failure->Log = error;
}

const char* FailureReason(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
      return "every name that was tried is taken";
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      return "the directory does not exist or is no directory";
    case ERROR_ACCESS_DENIED:
      return "access is denied";
    case ERROR_DISK_FULL:
      return "the disk is full";
    case ERROR_FILENAME_EXCED_RANGE:
      return "the name is too long";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "not enough memory";
    default:
      return nullptr;
  }
}

// One debugger message saying which report file could not be created in
// `directory` and why; `imageName` names the binary file when only the
// text file is missing.
void NoteMissingFiles(const char* directory, const PairFailure& failure, const char* imageName) {
  const bool imageMissing = failure.Image != ERROR_SUCCESS;
  const bool logMissing = failure.Log != ERROR_SUCCESS;
  if (!imageMissing && !logMissing) return;
  const DWORD error = logMissing ? failure.Log : failure.Image;
  char code[32];
  const char* reason = FailureReason(error);
  if (reason == nullptr) {
    if (sprintf_s(code, sizeof code, "error %lu", static_cast<unsigned long>(error)) < 0) return;
    reason = code;
  }
  char* text = static_cast<char*>(std::calloc(1, kMessageSize));
  if (text == nullptr) return;
  int length;
  if (imageMissing && logMissing) {
    length = sprintf_s(text, kMessageSize,
                       "No memory leak report file could be created in %s: %s\r\n", directory,
                       reason);
  } else if (logMissing) {
    length = sprintf_s(text, kMessageSize,
                       "No memory leak text report could be created in %s: %s; the header "
                       "images go to %s\r\n",
                       directory, reason, imageName);
  } else {
    length = sprintf_s(text, kMessageSize,
                       "No memory leak image file could be created in %s: %s\r\n", directory,
                       reason);
  }
  if (length > 0) DebugOutput(text, static_cast<std::size_t>(length));
  std::free(text);
}

const char* ReportDirectoryOr(const char* temporary) {
  return Settings.ReportDirectory[0] != '\0' ? Settings.ReportDirectory : temporary;
}

}  // namespace

bool OpenReportFiles(const char* ownerModulePath, bool noteLocation) {
  ReportLockScope lock;
  if (LeakImageFile != nullptr && LeakLogFile != nullptr) return true;
  if (ownerModulePath == nullptr) return false;

  const char* processPath = ProcessPath();
  char* temporary = TempDirectory();
  char* processId = ProcessIdText();
  const char* directory = ReportDirectoryOr(temporary);
  NameParts parts{directory, FileNamePart(processPath), FileNamePart(ownerModulePath), processId,
                  static_cast<int>(std::time(nullptr))};

  bool ready = false;
  if (processPath != nullptr && directory != nullptr && processId != nullptr &&
      parts.exeName != nullptr && parts.moduleName != nullptr) {
    char* imageName = static_cast<char*>(std::calloc(1, kReportNameSize));
    char* logName = static_cast<char*>(std::calloc(1, kReportNameSize));
    if (imageName != nullptr && logName != nullptr && BuildName(imageName, parts, 0, "") &&
        BuildName(logName, parts, 0, ".log")) {
      PairFailure failure;
      CreatePair(parts, imageName, logName, &failure);
      if (IsOpen(LeakLogFile)) WriteReportText(kReportBanner, sizeof kReportBanner - 1);
      // The note names the text report, so it is written only for one that
      // exists; a file that could not be created is said so instead.
      if (noteLocation) {
        if (IsOpen(LeakLogFile)) NoteReportLocation(logName);
        NoteMissingFiles(directory, failure, imageName);
      }
      ready = LeakImageFile != nullptr && LeakLogFile != nullptr;
    }
    std::free(logName);
    std::free(imageName);
  }
  std::free(processId);
  std::free(temporary);
  return ready;
}

void NoteReportLocation(const char* textFilePath) {
  HKEY key = nullptr;
  if (textFilePath != nullptr &&
      RegCreateKeyExA(HKEY_CURRENT_USER, kLeakNoteKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) == ERROR_SUCCESS) {
    RegSetValueExA(key, kLeakNoteValue, 0, REG_BINARY,
                   reinterpret_cast<const BYTE*>(textFilePath),
                   static_cast<DWORD>(std::strlen(textFilePath)));
    RegCloseKey(key);
  }
  DebugText("Logging memory leak information to:\r\n");
  if (textFilePath != nullptr) DebugText(textFilePath);
  DebugText("\r\n");
}

char* BeginRecord(const BlockHeader* header) {
  ReportLockScope lock;
  // A record starts with a flush when kRecordsPerFlush records wait, or
  // when its text might not fit: image and text then go out together.
  if (BufferedRecords >= kRecordsPerFlush || kRecordSize > kLogBufferSize - LogBuffer.Used) FlushBoth();
  Append(LeakImageFile, ImageBuffer, header, kBlockHeaderSize);
  if (!IsOpen(LeakLogFile)) return nullptr;
  return reinterpret_cast<char*>(LogBuffer.Bytes + LogBuffer.Used);
}

void EndRecord(std::size_t length) {
  ReportLockScope lock;
  // Only a text that BeginRecord gave room for is counted in.
  if (IsOpen(LeakLogFile)) LogBuffer.Used += length < kRecordSize ? length : 0;
  ++BufferedRecords;
}

// WriteHeaderImage and WriteReportText are provided as interface operations.
bool WriteHeaderImage(const BlockHeader* header) {
  ReportLockScope lock;
  return header != nullptr && Append(LeakImageFile, ImageBuffer, header, kBlockHeaderSize);
}

bool WriteReportText(const char* text, std::size_t length) {
  ReportLockScope lock;
  return Append(LeakLogFile, LogBuffer, text, length);
}

void FlushReportFiles() {
  ReportLockScope lock;
  FlushBoth();
}

void CloseReportFiles() {
  ReportLockScope lock;
  FlushBoth();
  if (IsOpen(LeakImageFile)) {
    CloseHandle(LeakImageFile);
    LeakImageFile = nullptr;
  }
  if (IsOpen(LeakLogFile)) {
    CloseHandle(LeakLogFile);
    LeakLogFile = nullptr;
  }
}
