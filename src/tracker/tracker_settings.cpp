// The tracker's settings: read once from the machine's registry key, then
// fixed unless the set-and-get interface below changes them.
#include "tracker/tracker_settings.h"

#include <cstring>
#include <mutex>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "tracker/collector_state.h"

TrackerSettings Settings;

namespace {

const WCHAR kSettingsKey[] = u"SOFTWARE\\Varnholt\\VAZadovevu";
const WCHAR kModeValue[] = u"TrackMemoryAllocation";
const WCHAR kDirectoryValue[] = u"TrackMemoryLogLocation";
const WCHAR kFailSizeValue[] = u"TrackMemoryFailSize";
const WCHAR kSymbolServerValue[] = u"AppendQRTSymbolServerPath";

// File paths on this platform end in '/', where registry key paths keep
// their backslashes.
const char kPathSeparator[] = "/";

// Two first callers on two threads could both read the registry and write
// ReportDirectory byte by byte at once. One reader at a time reads, and Mode
// is published last (release) so that a reader who sees a mode other than
// -1 also sees the heap, the fail size and the directory that came with it.
std::mutex gReadMutex;

HKEY OpenSettingsKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

// A 32-bit value read without asking for its type: a string reads as its
// first four bytes, a value longer than four bytes does not read at all.
bool ReadNumber(HKEY key, const WCHAR* name, uint32_t* value) {
  *value = 0;
  DWORD size = sizeof(*value);
  LONG status = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  return status == ERROR_SUCCESS;
}

void ClearDirectory(char* directory) { std::memset(directory, 0, kReportDirectorySize); }

// The data of a string value comes as UTF-16 through the wide query: turn it
// into 8-bit text in place. The length is counted within the 260 bytes read.
bool ConvertWideDirectory(char* directory, DWORD bytesRead) {
  WCHAR copy[kReportDirectorySize / sizeof(WCHAR)];
  std::memcpy(copy, directory, sizeof copy);
  std::memset(directory, 0, bytesRead);
  int length = 0;
  while (length < static_cast<int>(sizeof copy / sizeof copy[0]) && copy[length] != 0) ++length;
  // An empty text converts to an empty text; the conversion routine itself
  // refuses a length of 0.
  if (length == 0) return true;
  int written = WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, copy, length, directory,
                                    static_cast<int>(kReportDirectorySize), nullptr, nullptr);
  return written > 0;
}

// Reads "TrackMemoryLogLocation" into `directory`, appends the separator
// and creates the last folder of the path.
void ReadReportDirectory(HKEY key, char* directory) {
  ClearDirectory(directory);
  DWORD bytesRead = kReportDirectorySize;
  if (RegQueryValueExW(key, kDirectoryValue, nullptr, nullptr, reinterpret_cast<BYTE*>(directory),
                       &bytesRead) != ERROR_SUCCESS) {
    ClearDirectory(directory);
    return;
  }
  if (directory[0] == 0 || directory[1] == 0) {
    // Chosen here: a text whose 8-bit form does not fit in 260 bytes is not
    // used at all (the reports go to the temporary directory), rather than
    // a cut path that would name some other folder.
    if (!ConvertWideDirectory(directory, bytesRead)) {
      ClearDirectory(directory);
      return;
    }
  }
  SetLastError(0);
  // Chosen here: a text that leaves no room for the separator (or holds no
  // terminator within 260 bytes) is dropped the same way.
  if (strcat_s(directory, kReportDirectorySize, kPathSeparator) != 0) {
    ClearDirectory(directory);
    return;
  }
  if (!CreateDirectoryA(directory, nullptr) && GetLastError() == ERROR_PATH_NOT_FOUND) {
    // A folder above the configured one is missing: only the last folder is
    // ever created, so the temporary directory stands in. Only a failure
    // (0) empties the text; an answer of 259 or more is the size the path
    // would need, and GetTempPathA then leaves the buffer as it was.
    if (GetTempPathA(kReportDirectorySize - 1, directory) == 0) ClearDirectory(directory);
  }
}

// Mode from the value of "TrackMemoryAllocation"; sets Heap with it.
int32_t ModeFromValue(uint32_t value) {
  switch (value) {
    case 2:
      Settings.Heap.store(nullptr);
      return kModeGuardPages;
    case 3:
      Settings.Heap.store(GetProcessHeap());
      return kModeGuardedHeap;
    case 4:
      Settings.Heap.store(nullptr);
      return kModeGuardedRuntime;
    default:
      Settings.Heap.store(GetProcessHeap());
      return kModeHeaders;
  }
}

void ReadSettings() {
  std::lock_guard<std::mutex> guard(gReadMutex);
  if (Settings.Mode.load(std::memory_order_acquire) != kModeNotRead) return;
  HKEY key = OpenSettingsKey();
  if (key == nullptr) return;  // Mode stays -1: the next call tries again.
  int32_t mode = kModeOff;
  uint32_t value = 0;
  if (ReadNumber(key, kModeValue, &value) && value != 0) {
    mode = ModeFromValue(value);
    ReadReportDirectory(key, Settings.ReportDirectory);
    uint32_t failSize = 0;
    if (ReadNumber(key, kFailSizeValue, &failSize) && failSize != 0) {
      Settings.FailSize.store(failSize);
    }
  }
  RegCloseKey(key);
  Settings.Mode.store(mode, std::memory_order_release);
}

}  // namespace

bool TrackingEnabled() {
  if (Settings.Mode.load(std::memory_order_acquire) == kModeNotRead) ReadSettings();
  int32_t mode = Settings.Mode.load(std::memory_order_acquire);
  if ((mode == kModeHeaders || mode == kModeGuardedHeap) && Settings.Heap.load() == nullptr) {
    Settings.Heap.store(GetProcessHeap());
  }
  return mode >= kModeHeaders;
}

bool ReadAppendSymbolServerPath() {
  HKEY key = OpenSettingsKey();
  if (key == nullptr) return false;
  uint32_t value = 0;
  bool on = ReadNumber(key, kSymbolServerValue, &value) && value != 0;
  RegCloseKey(key);
  return on;
}

bool IsPageGuardMode() { return GetMode() == kModeGuardPages; }

void SetMode(int32_t mode) {
  Settings.FailSize.store(0);
  if (mode != kModeHeaders && mode != kModeGuardedHeap) Settings.Heap.store(nullptr);
  Settings.Mode.store(mode, std::memory_order_release);
}

void SetFailSize(uint64_t size) { Settings.FailSize.store(size); }

void SetBreakId(uint32_t id) { Settings.BreakId.store(id); }

void SetBreakAllocationId(uint32_t id) { SetBreakId(id); }

uint8_t* GetGuardPattern() { return GuardPattern; }

bool QueryPageSize(uint64_t* pageSize) {
  SYSTEM_INFO info;
  std::memset(&info, 0, sizeof info);
  GetSystemInfo(&info);
  Settings.PageSize.store(info.dwPageSize);
  // Chosen here: a null place is tolerated; the answer still lands in
  // PageSize.
  if (pageSize != nullptr) *pageSize = info.dwPageSize;
  return info.dwPageSize != 0;
}

void ResetTrackerSettings() {
  std::lock_guard<std::mutex> guard(gReadMutex);
  Settings.Heap.store(nullptr);
  Settings.FailSize.store(0);
  ClearDirectory(Settings.ReportDirectory);
  Settings.BreakId.store(0);
  Settings.PageSize.store(1);
  Settings.Mode.store(kModeNotRead, std::memory_order_release);
}
