// The live replacement of the real monitor: the "UpgradePrintMonitor"
// request of the Xcv data operation and MonitorShim::Upgrade.
//
// A replacement holds the exclusive side of the upgrade gate from before it
// looks at the running file to after the new monitor is initialised, so no
// forwarded call sees the unloaded library or a half-set table, and the
// handle lists change under nobody's feet. The running file is kept aside
// first: a new file that cannot be loaded or initialised is put back, so a
// failed replacement leaves the old monitor serving instead of none.
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/strings.h"
#include "shim/allocation.h"
#include "shim/handle_lists.h"
#include "shim/live_upgrade.h"
#include "shim/monitor_shim.h"
#include "shim/version_block.h"
#include "shim/wide_copy.h"

namespace portshim {
namespace {

const WCHAR kUpgradeRequest[] = u"UpgradePrintMonitor";
const WCHAR kPreviousSuffix[] = u".previous";
constexpr size_t kPreviousSuffixChars = sizeof(kPreviousSuffix) / sizeof(WCHAR) - 1;
constexpr size_t kPreviousPathChars = kMonitorNameChars + kPreviousSuffixChars;

// The length of the NUL-terminated UTF-16 text within `bytes`, or -1.
// Code units are read with memcpy: the spooler's buffer need not be aligned.
long TerminatedLength(const BYTE* input, DWORD bytes) {
  for (DWORD unit = 0; unit < bytes / sizeof(WCHAR); ++unit) {
    WCHAR c;
    std::memcpy(&c, input + unit * sizeof(WCHAR), sizeof(WCHAR));
    if (c == 0) return static_cast<long>(unit);
  }
  return -1;
}

// A file's version block with the version found in it; no block, no
// version.
struct VersionRead {
  BYTE* Block = nullptr;
  FileVersion Version{};

  const FileVersion* Found() const { return Block != nullptr ? &Version : nullptr; }
};

VersionRead ReadVersion(const WCHAR* path) {
  VersionRead read;
  const BYTE* fixedInfo = nullptr;
  read.Block = ReadFileVersion(path, &fixedInfo);
  if (read.Block != nullptr) read.Version = FileVersionAt(fixedInfo);
  return read;
}

// The running file's path, or an empty text when there is none. A path cut
// to the buffer would name another file, and copying over that is worse
// than not copying.
void RunningPath(HMODULE module, WCHAR (&path)[kMonitorNameChars]) {
  std::memset(path, 0, sizeof(path));
  if (module == nullptr) return;  // module 0 would name the executable
  DWORD length = GetModuleFileNameW(module, path, kMonitorNameChars);
  if (length >= kMonitorNameChars) path[0] = 0;
}

}  // namespace

bool IsUpgradeRequest(LPCWSTR dataName) {
  return dataName != nullptr && WideCompare(dataName, kUpgradeRequest) == 0;
}

DWORD AcceptUpgradeRequest(const XcvHandleRecord* spoolerRecord, const BYTE* inputData,
                           DWORD inputBytes, WCHAR** pathOut) {
  // Replacing the monitor is administration: a handle opened without that
  // right is refused before anything is forwarded or spent, and the refusal
  // is the result, since a 0 would report it as success.
  if ((spoolerRecord->GrantedAccess & SERVER_ACCESS_ADMINISTER) == 0) return ERROR_ACCESS_DENIED;
  // Input without a terminated, non-empty path inside its byte count is
  // refused the same way; nothing past cbInputData is read.
  if (inputData == nullptr || inputBytes < sizeof(WCHAR)) return ERROR_INVALID_PARAMETER;
  long length = TerminatedLength(inputData, inputBytes);
  if (length <= 0) return ERROR_INVALID_PARAMETER;
  size_t bytes = (static_cast<size_t>(length) + 1) * sizeof(WCHAR);
  auto* path = static_cast<WCHAR*>(ShimAllocate(bytes));
  if (path == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(path, inputData, bytes);
  *pathOut = path;
  return ERROR_SUCCESS;
}

DWORD FinishUpgradeRequest(XcvHandleRecord* spoolerRecord, XcvHandleRecord* record,
                           MONITOR2* table, WCHAR* path, SharedGate& gate) {
  // 2.1, 2.2: the handle is spent whether or not a replacement follows.
  HANDLE spent = SpendRealHandle(record);
  if (table->pfnXcvClosePort != nullptr && spent != nullptr) table->pfnXcvClosePort(spent);
  MonitorShim* shim = spoolerRecord->Shim;
  // The replacement waits for every forwarded call to leave; this one
  // leaves first.
  gate.Release();
  // 2.3
  DWORD result = shim->Upgrade(path, spoolerRecord);
  DWORD outcome = GetLastError();
  ShimRelease(path);
  SetLastError(outcome);
  return result;
}

DWORD MonitorShim::Upgrade(const WCHAR* newPath, XcvHandleRecord* xcvRecord) {
  ExclusiveGate gate;
  if (!gate.Holds()) {
    // Asked from inside another call through the shim (a real monitor
    // calling back): that call would be waited for by its own thread.
    SetLastError(ERROR_NOT_SUPPORTED);
    return ERROR_SUCCESS;
  }
  DWORD callersError = GetLastError();
  // 1.
  WCHAR runningPath[kMonitorNameChars];
  RunningPath(RealModule, runningPath);
  // 2. An empty path names no file, so it has no version.
  VersionRead offered = ReadVersion(newPath);
  VersionRead running = runningPath[0] != 0 ? ReadVersion(runningPath) : VersionRead{};
  // 3.
  bool replace = ShouldReplace(running.Found(), offered.Found());
  // 4.
  ShimRelease(running.Block);
  ShimRelease(offered.Block);
  // 5.
  if (!replace) {
    SetLastError(callersError);
    return ERROR_SUCCESS;
  }
  // The running file is kept aside before anything changes, so a new file
  // that will not run can be taken back. Without the copy nothing is
  // replaced: the request fails with the copy's error and every handle
  // stays as it is. A running path that could not be taken ends here too;
  // the new file would have had nowhere to go.
  WCHAR previousPath[kPreviousPathChars] = {};
  BoundedWideCopy(previousPath, kPreviousPathChars, runningPath);
  BoundedWideCopy(previousPath + WideLengthOf(previousPath), kPreviousSuffixChars + 1,
                  kPreviousSuffix);
  if (!CopyFileW(runningPath, previousPath, FALSE)) return ERROR_SUCCESS;
  // 6.
  HandleNode* node = Find(this, xcvRecord, &ActiveHead);
  Unlink(this, node, &ActiveHead, false);
  // 7.
  Unload();
  // 8.
  BOOL copied = CopyFileW(newPath, runningPath, FALSE);
  DWORD copyError = GetLastError();
  // 9.
  Load();
  DWORD loadError = GetLastError();
  // 10. In front of whatever the list holds, never over it.
  LinkFront(this, node);
  // 11.
  HANDLE started = nullptr;
  DWORD failure = ERROR_SUCCESS;
  if (Initialise(SavedInit, &started) == nullptr && copied) {
    failure = RealModule == nullptr ? loadError : ERROR_DLL_INIT_FAILED;
    if (failure == ERROR_SUCCESS) failure = ERROR_DLL_INIT_FAILED;
    PutPreviousBack(xcvRecord, runningPath, previousPath);
  }
  DeleteFileW(previousPath);
  // The spooler's port enumeration below may call into this monitor from
  // its own threads, so the gate opens first.
  gate.Release();
  // 12.
  if (!copied) {
    SetLastError(copyError);
  } else if (failure != ERROR_SUCCESS) {
    SetLastError(failure);
  } else {
    DWORD bytesNeeded = 0, entries = 0;
    EnumPortsW(nullptr, 2, nullptr, 0, &bytesNeeded, &entries);
    SetLastError(ERROR_SUCCESS);
  }
  // 13.
  return ERROR_SUCCESS;
}

// The new file would not load or initialise: the same swap again, from the
// file kept aside. Handles stay stale and re-open through the old monitor.
void MonitorShim::PutPreviousBack(XcvHandleRecord* xcvRecord, const WCHAR* runningPath,
                                  const WCHAR* previousPath) {
  HandleNode* node = Find(this, xcvRecord, &ActiveHead);
  Unlink(this, node, &ActiveHead, false);
  Unload();
  CopyFileW(previousPath, runningPath, FALSE);
  Load();
  LinkFront(this, node);
  HANDLE started = nullptr;
  Initialise(SavedInit, &started);
}

}  // namespace portshim
