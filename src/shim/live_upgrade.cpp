// The live replacement of the real monitor: the "UpgradePrintMonitor"
// request of the Xcv data operation and MonitorShim::Upgrade.
//
// The steps, in order; only step 6 holds forwarded calls off:
//   1. Decide: the offered file is opened once, non-blocking and only if it
//      is a regular file, and its version is compared with the running
//      file's. Not newer: nothing else happens.
//   2. Lock: the running file's replacement lock, then what a killed
//      replacement left beside it is cleared (replacement_record.h), and
//      the side files of processes that are gone (leftover_files.h).
//   3. Record and stage: the record naming the staged copy is written and
//      flushed, then the copy is created exclusively beside the running
//      file (with the running file's permission bits, never wider), filled
//      from the offered file's descriptor and flushed, and its version is
//      read again and compared with the running file's as it is under the
//      lock, so what was checked is what gets installed.
//   4. Load: the staged copy is loaded under its own name (its static
//      constructors run), and its entry point is found. A file that will
//      not load ends the request here, with nothing swapped.
//   5. (The outgoing monitor keeps serving through all of this.)
//   6. Swap, under the exclusive gate: the drain of calls inside the real
//      monitor (bounded; a drain that times out ends the request with
//      ERROR_BUSY), the new monitor's initialisation from the saved record,
//      and the constant-time swap of the lists and the table.
//   7. Retire the outgoing monitor: its handles closed, its shutdown, its
//      unload (monitor_retirement.h).
//   8. Install: the staged copy is renamed over the running file and the
//      directory flushed; the record goes. The running file is replaced
//      only by a copy that has initialised, so at every moment it is a
//      whole file that started once.
// When step 7's unload or step 8's rename fails, the previous file is
// started again under the gate and the new one retired in turn: the request
// fails with that error and nothing was renamed.
#include "shim/live_upgrade.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "shim/allocation.h"
#include "shim/leftover_files.h"
#include "shim/monitor_retirement.h"
#include "shim/monitor_shim.h"
#include "shim/replacement_record.h"
#include "shim/side_files.h"
#include "shim/version_block.h"
#include "shim/wide_copy.h"

namespace portshim {
namespace {

const WCHAR kUpgradeRequest[] = u"UpgradePrintMonitor";
// Staged names are created exclusively; one that is taken (by a file of
// anyone's) is passed over for the next.
constexpr int kNameAttempts = 16;
constexpr DWORD kStagingChunk = 8192;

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
// version. The words stay readable after the block went back.
struct VersionRead {
  BYTE* Block = nullptr;
  bool Has = false;
  FileVersion Version{};
  const FileVersion* Found() const { return Has ? &Version : nullptr; }
  void ReleaseBlock() {
    ShimRelease(Block);
    Block = nullptr;
  }
  VersionRead() = default;
  VersionRead(VersionRead&& other) noexcept : Block(other.Block), Has(other.Has), Version(other.Version) {
    other.Block = nullptr;
  }
  VersionRead(const VersionRead&) = delete;
  VersionRead& operator=(const VersionRead&) = delete;
  ~VersionRead() { ReleaseBlock(); }
};

// Opens a regular file to read, never waiting in the open: a FIFO or a
// device is refused with ERROR_NOT_SUPPORTED by what the descriptor is, so
// nothing can swap the name between the look and the use.
HANDLE OpenForReading(const WCHAR* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE || GetFileType(file) == FILE_TYPE_DISK) return file;
  CloseHandle(file);
  SetLastError(ERROR_NOT_SUPPORTED);
  return INVALID_HANDLE_VALUE;
}

void CloseIfOpen(HANDLE& file) {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
}

VersionRead ReadVersionOf(HANDLE file) {
  VersionRead read;
  if (file == INVALID_HANDLE_VALUE) return read;
  const BYTE* fixedInfo = nullptr;
  read.Block = ReadFileVersion(file, &fixedInfo);
  if (read.Block == nullptr) return read;
  read.Has = true;
  read.Version = FileVersionAt(fixedInfo);
  return read;
}

// Copies all of `from` into `to` from the start; ERROR_SUCCESS or the
// failing read's or write's error.
DWORD CopyContents(HANDLE from, HANDLE to) {
  BYTE chunk[kStagingChunk];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, chunk, sizeof chunk, &got, nullptr)) return GetLastError();
    if (got == 0) return ERROR_SUCCESS;
    DWORD written = 0;
    if (!WriteFile(to, chunk, got, &written, nullptr)) return GetLastError();
  }
}

// Writes the entries of the directory holding `path` to the disk, so that
// a rename into it outlives a crash. A directory that cannot be opened or
// flushed leaves the rename to the file system's own commit: it has
// happened either way, and the files on both sides of it are whole.
void FlushDirectoryOf(const WCHAR* path) {
  WCHAR directory[kMonitorNameChars];
  BoundedWideCopy(directory, kMonitorNameChars, path);
  WCHAR* cut = nullptr;
  for (WCHAR* c = directory; *c != 0; ++c) {
    if (*c == u'/' || *c == u'\\') cut = c;
  }
  if (cut == nullptr) {
    directory[0] = u'.';
    directory[1] = 0;
  } else {
    cut[cut == directory ? 1 : 0] = 0;
  }
  HANDLE handle = CreateFileW(directory, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(handle);
  CloseHandle(handle);
}

}  // namespace

// What the steps before the gate came to.
struct UpgradePlan {
  enum Outcome { NotReplacing, Failed, Ready } Result = Failed;
  DWORD Error = ERROR_SUCCESS;  // of Failed
  WCHAR RunningPath[kMonitorNameChars] = {};
  HANDLE Offered = INVALID_HANDLE_VALUE;
  WCHAR Staged[kSideNameChars] = {};
  bool StagedExists = false;

  ~UpgradePlan() {
    CloseIfOpen(Offered);
    RemoveStaged();
  }
  void RemoveStaged() {
    if (StagedExists) DeleteFileW(Staged);
    StagedExists = false;
  }
};

// A monitor library loaded and not yet initialised.
struct IncomingMonitor {
  HMODULE Module = nullptr;
  InitializePrintMonitor2Fn Entry = nullptr;
};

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
  // The handle is spent whether or not a replacement follows: the real
  // handle of the record that reached the real monitor (after a re-open,
  // the re-opened one, not the spooler's) is closed now, once.
  HANDLE spent = SpendRealHandle(record);
  if (table->pfnXcvClosePort != nullptr && spent != nullptr) table->pfnXcvClosePort(spent);
  MonitorShim* shim = spoolerRecord->Shim;
  // The replacement waits for every forwarded call to leave; this one
  // leaves first.
  gate.Release();
  // The record handed on is the spooler's, whose entry the replacement
  // keeps out of the move to the stale list.
  DWORD result = shim->Upgrade(path, spoolerRecord);
  DWORD outcome = GetLastError();
  ShimRelease(path);
  SetLastError(outcome);
  return result;
}

// Step 1: the decision, from one descriptor of each file. An empty running
// path names no file, so it has no version.
void MonitorShim::Prepare(const WCHAR* newPath, UpgradePlan* plan) {
  std::memcpy(plan->RunningPath, RunningFile, sizeof(plan->RunningPath));
  const WCHAR* runningPath = plan->RunningPath;
  HANDLE runningFile = runningPath[0] != 0 ? OpenForReading(runningPath) : INVALID_HANDLE_VALUE;
  HANDLE offeredFile = OpenForReading(newPath);
  DWORD offeredError = offeredFile == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  // The new file first, then the running one, as the decision reads them.
  VersionRead offered = ReadVersionOf(offeredFile);
  VersionRead running = ReadVersionOf(runningFile);
  CloseIfOpen(runningFile);
  bool replace = ShouldReplace(running.Found(), offered.Found());
  // Both blocks are held through the decision; the running one goes back
  // first.
  running.ReleaseBlock();
  offered.ReleaseBlock();
  plan->Result = UpgradePlan::Failed;
  if (!replace) {
    plan->Result = UpgradePlan::NotReplacing;
  } else if (runningPath[0] == 0) {
    // No running path that could be trusted: the new file would have
    // nowhere to go.
    plan->Error = ERROR_PATH_NOT_FOUND;
  } else if (offeredFile == INVALID_HANDLE_VALUE) {
    plan->Error = offeredError;
  } else {
    plan->Result = UpgradePlan::Ready;
    plan->Offered = offeredFile;
    return;
  }
  CloseIfOpen(offeredFile);
}

// Step 3, under the lock. The record is made before the copy it names, so
// that no kill can leave a copy nobody knows of; a copy name that is taken
// gets a record of its own for the next name.
DWORD MonitorShim::Stage(UpgradePlan* plan, ReplacementRecord* record) {
  const WCHAR* runningPath = plan->RunningPath;
  HANDLE runningFile = OpenForReading(runningPath);
  if (runningFile == INVALID_HANDLE_VALUE) return GetLastError();
  VersionRead running = ReadVersionOf(runningFile);
  running.ReleaseBlock();
  HANDLE staged = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kNameAttempts && error == ERROR_FILE_EXISTS; ++attempt) {
    if (!NumberedSideName(runningPath, kStagedInfix, GetCurrentProcessId(), NextSideNumber(), plan->Staged)) {
      error = ERROR_FILENAME_EXCED_RANGE;
      break;
    }
    error = record->Create(runningPath, plan->Staged);
    if (error != ERROR_SUCCESS) break;
    staged = CreateFileW(plan->Staged, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, runningFile);
    error = staged != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
    if (error != ERROR_SUCCESS) record->Remove();
  }
  CloseIfOpen(runningFile);
  if (error != ERROR_SUCCESS) return error;
  plan->StagedExists = true;
  error = CopyContents(plan->Offered, staged);
  CloseIfOpen(plan->Offered);
  // The decision stands only for the bytes that will be installed: the
  // staged copy's version is compared with the running file's as it is
  // now, under the lock.
  if (error == ERROR_SUCCESS && !ShouldReplace(running.Found(), ReadVersionOf(staged).Found())) {
    plan->Result = UpgradePlan::NotReplacing;
  } else if (error == ERROR_SUCCESS && !FlushFileBuffers(staged)) {
    error = GetLastError();
  }
  CloseHandle(staged);
  if (error != ERROR_SUCCESS || plan->Result != UpgradePlan::Ready) {
    plan->RemoveStaged();
    record->Remove();
  }
  return error;
}

DWORD MonitorShim::Upgrade(const WCHAR* newPath, XcvHandleRecord* xcvRecord) {
  if (ThreadHoldsGate()) {
    // Asked from inside another call through the shim (a real monitor
    // calling back): that call would be waited for by its own thread.
    SetLastError(ERROR_NOT_SUPPORTED);
    return ERROR_SUCCESS;
  }
  DWORD callersError = GetLastError();
  AcquireSRWLockExclusive(&UpgradeLock);
  UpgradePlan plan;
  Prepare(newPath, &plan);
  DWORD outcome = plan.Error;
  if (plan.Result == UpgradePlan::Ready) {
    ReplacementLock lock;
    outcome = lock.Take(plan.RunningPath);
    if (outcome == ERROR_SUCCESS) outcome = RecoverUnfinishedReplacement(plan.RunningPath);
    if (outcome == ERROR_SUCCESS) RemoveLeftovers(plan.RunningPath);
    ReplacementRecord record;
    if (outcome == ERROR_SUCCESS) outcome = Stage(&plan, &record);
    if (outcome == ERROR_SUCCESS && plan.Result == UpgradePlan::Ready) {
      outcome = Replace(xcvRecord, &plan, &record);
    }
  }
  ReleaseSRWLockExclusive(&UpgradeLock);
  if (plan.Result == UpgradePlan::NotReplacing) {
    // Nothing else changes: not the lists, not the monitor, not the last
    // error.
    SetLastError(callersError);
    return ERROR_SUCCESS;
  }
  if (outcome == ERROR_SUCCESS) {
    // The spooler's port enumeration may call into this monitor from its
    // own threads, so it comes after the gate and the lock.
    DWORD bytesNeeded = 0, entries = 0;
    EnumPortsW(nullptr, 2, nullptr, 0, &bytesNeeded, &entries);
  }
  SetLastError(outcome);
  return ERROR_SUCCESS;
}

// Steps 4 to 8.
DWORD MonitorShim::Replace(XcvHandleRecord* xcvRecord, UpgradePlan* plan, ReplacementRecord* record) {
  IncomingMonitor incoming;
  incoming.Module = LoadLibraryW(plan->Staged);
  DWORD error = incoming.Module != nullptr ? ERROR_SUCCESS : GetLastError();
  if (incoming.Module != nullptr) {
    incoming.Entry = reinterpret_cast<InitializePrintMonitor2Fn>(
        GetProcAddress(incoming.Module, "InitializePrintMonitor2"));
  }
  OutgoingMonitor outgoing;
  if (error == ERROR_SUCCESS) {
    error = incoming.Entry != nullptr ? StartUnderGate(xcvRecord, incoming, record, false, &outgoing)
                                      : ERROR_DLL_INIT_FAILED;
  }
  if (error != ERROR_SUCCESS) {
    // Nothing was swapped: the running monitor serves on, every handle as
    // it was.
    if (incoming.Module != nullptr) FreeLibrary(incoming.Module);
    plan->RemoveStaged();
    record->Remove();
    return error;
  }
  DWORD unloadError = RetireMonitor(this, outgoing);
  DWORD installError = unloadError;
  if (unloadError == ERROR_SUCCESS) {
    installError = MoveFileExW(plan->Staged, plan->RunningPath, MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS
                                                                                             : GetLastError();
  }
  if (installError != ERROR_SUCCESS) {
    return RestorePrevious(xcvRecord, outgoing, installError, unloadError, plan, record);
  }
  plan->StagedExists = false;
  // The rename is made durable before the record, the staged copy's
  // other trace, goes.
  FlushDirectoryOf(plan->RunningPath);
  record->Remove();
  return ERROR_SUCCESS;
}

// Step 6: the drain, the initialisation and the swap, with writers held
// off. The record notes the initialisation before the gate is raised, so
// that a start after a kill inside it sets the file aside instead of trying
// it again, and its outcome after the gate is lowered: no system call that
// could wait on the disk runs under the gate. A kill in the drain or just
// after the swap therefore also sets the offered file aside; that costs an
// offer, never the running file.
DWORD MonitorShim::StartUnderGate(XcvHandleRecord* xcvRecord, const IncomingMonitor& incoming,
                                  ReplacementRecord* record, bool restoring, OutgoingMonitor* outgoing) {
  if (SavedInit == nullptr) return ERROR_DLL_INIT_FAILED;
  record->Note(restoring ? ReplacementPhase::Restoring : ReplacementPhase::Initialising);
  MONITOR2* table = nullptr;
  {
    ExclusiveGate gate(kDrainTimeoutMs);
    if (!gate.Holds()) {
      // Calls inside the real monitor did not leave in time; the gate has
      // let the held calls go on, and nothing was touched.
      record->Note(ReplacementPhase::Refused);
      return gate.TimedOut() ? ERROR_BUSY : ERROR_NOT_SUPPORTED;
    }
    HANDLE handle = nullptr;
    table = incoming.Entry(SavedInit, &handle);
    if (table != nullptr) *outgoing = SwapMonitor(this, xcvRecord, incoming.Module, table, handle);
  }
  if (table == nullptr) {
    record->Note(ReplacementPhase::Refused);
    return ERROR_DLL_INIT_FAILED;
  }
  if (!restoring) record->Note(ReplacementPhase::Serving);
  return ERROR_SUCCESS;
}

// The unload of the outgoing monitor or the rename over the running file
// failed: the previous file starts again and the new monitor is retired in
// its turn. After a failed unload the outgoing module is still loaded, and
// still this shim's reference, so it is started as it is (taking another
// reference would keep it mapped for good); otherwise the running file,
// which was not replaced, is loaded again. Handles re-open through it.
DWORD MonitorShim::RestorePrevious(XcvHandleRecord* xcvRecord, OutgoingMonitor& outgoing, DWORD installError,
                                   DWORD unloadError, UpgradePlan* plan, ReplacementRecord* record) {
  IncomingMonitor previous;
  previous.Module = unloadError != ERROR_SUCCESS ? outgoing.Module : LoadLibraryW(plan->RunningPath);
  if (previous.Module != nullptr) {
    previous.Entry = reinterpret_cast<InitializePrintMonitor2Fn>(
        GetProcAddress(previous.Module, "InitializePrintMonitor2"));
  }
  OutgoingMonitor replaced;
  DWORD error = previous.Entry != nullptr ? StartUnderGate(xcvRecord, previous, record, true, &replaced)
                                          : ERROR_DLL_INIT_FAILED;
  if (error != ERROR_SUCCESS) {
    // The new monitor serves on from its staged copy. The copy and the
    // record stay: the next start runs the running file, which is the
    // previous one, and removes them.
    if (previous.Module != nullptr && unloadError == ERROR_SUCCESS) FreeLibrary(previous.Module);
    plan->StagedExists = false;
    return installError;
  }
  // A module whose unload fails too stays loaded; its file goes all the
  // same, and nothing maps the running file through it.
  RetireMonitor(this, replaced);
  plan->RemoveStaged();
  record->Remove();
  return installError;
}

}  // namespace portshim
