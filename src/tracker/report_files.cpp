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
#include "tracker/collector.h"
#include "tracker/module_names.h"
#include "tracker/report_block.h"
#include "tracker/report_lock.h"
#include "tracker/tracker_settings.h"

HANDLE LeakImageFile = nullptr;
HANDLE LeakLogFile = nullptr;

namespace {

// Enough to step past any plausible number of same-second reports or
// planted names, and few enough that a hostile directory cannot keep the
// reporting thread busy.
constexpr unsigned kMaxNameAttempts = 100;

bool IsOpen(HANDLE file) { return file != nullptr && file != INVALID_HANDLE_VALUE; }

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

// The files live in a shared temporary directory under predictable names,
// so each is created NEW: a planted link is never followed and an existing
// file (an earlier report of this process in the same second, or a
// stranger's) is never truncated. A taken name moves both files of the pair
// to the next counter, so the pair always shares one name and no earlier
// report is lost. Any other failure leaves INVALID_HANDLE_VALUE, as a
// failed creation always did.
void CreatePair(const NameParts& parts, char* imageName, char* logName) {
  for (unsigned counter = 0; counter < kMaxNameAttempts; ++counter) {
    if (!BuildName(imageName, parts, counter, "") || !BuildName(logName, parts, counter, ".log")) {
      break;
    }
    HANDLE image = CreateNewReportFile(imageName);
    if (image == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
    HANDLE log = CreateNewReportFile(logName);
    if (log == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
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
    return;
  }
  LeakImageFile = INVALID_HANDLE_VALUE;
  LeakLogFile = INVALID_HANDLE_VALUE;
}

const char* ReportDirectoryOr(const char* temporary) {
  return Settings.ReportDirectory[0] != '\0' ? Settings.ReportDirectory : temporary;
}

}  // namespace

bool OpenReportFiles(const char* ownerModulePath) {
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
      CreatePair(parts, imageName, logName);
      if (IsOpen(LeakLogFile)) WriteReportText(kReportBanner, sizeof kReportBanner - 1);
      if (ActiveCollector.load() != nullptr) NoteReportLocation(logName);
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

// WriteHeaderImage and WriteReportText are provided as interface operations
// and are also what ReportBlock writes with.
bool WriteHeaderImage(const BlockHeader* header) {
  if (!IsOpen(LeakImageFile) || header == nullptr) return false;
  DWORD written = 0;
  return WriteFile(LeakImageFile, header, kBlockHeaderSize, &written, nullptr) != FALSE;
}

bool WriteReportText(const char* text, std::size_t length) {
  if (!IsOpen(LeakLogFile) || text == nullptr) return false;
  DWORD written = 0;
  return WriteFile(LeakLogFile, text, static_cast<DWORD>(length), &written, nullptr) != FALSE;
}

void CloseReportFiles() {
  ReportLockScope lock;
  if (IsOpen(LeakImageFile)) {
    CloseHandle(LeakImageFile);
    LeakImageFile = nullptr;
  }
  if (IsOpen(LeakLogFile)) {
    CloseHandle(LeakLogFile);
    LeakLogFile = nullptr;
  }
}
