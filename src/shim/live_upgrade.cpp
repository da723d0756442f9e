// The live replacement of the real monitor: the "UpgradePrintMonitor"
// request of the Xcv data operation and MonitorShim::Upgrade.
//
// Everything slow or able to block happens before the exclusive gate, while
// forwarded calls run on: the offered file is opened once, non-blocking
// and only if it is a regular file; its version and the running file's are
// compared; it is staged as a new file created exclusively beside the
// running file (with the running file's permission bits, never wider) and
// flushed to the disk, and the version is read again from that staged copy,
// so what was checked is what gets installed; and the running file is kept
// aside under a second name created exclusively, so a new file that will
// not run can be taken back. The gate then covers only the swap: the drain
// of calls inside the real monitor (bounded; a drain that times out ends
// the request with ERROR_BUSY and nothing replaced), the release of the
// outgoing monitor, the unload, one rename of the staged file over the
// running file, the load and the initialisation, and the rollback when
// the new monitor will not start.
#include "shim/live_upgrade.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/debugger.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "shim/allocation.h"
#include "shim/handle_lists.h"
#include "shim/monitor_shim.h"
#include "shim/version_block.h"
#include "shim/wide_copy.h"

namespace portshim {
namespace {

const WCHAR kUpgradeRequest[] = u"UpgradePrintMonitor";
const WCHAR kStagedInfix[] = u".staged-";
const WCHAR kKeptInfix[] = u".kept-";
// The running path, an infix and two 8-digit numbers with a dash.
constexpr size_t kSideNameChars = kMonitorNameChars + 32;
// Names beside the running file are created exclusively; one that is taken
// (by a file of anyone's) is passed over for the next.
constexpr int kNameAttempts = 16;
// A replacement that finds another one finished while it prepared starts
// over from the new running file, this often at most.
constexpr int kPreparationAttempts = 3;
constexpr DWORD kStagingChunk = 8192;

std::atomic<uint32_t> gSideNameCounter{0};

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
};

// The running path, or an empty text when there is none. A path cut to
// the buffer (GetModuleFileNameW fills all 256 characters) would name
// another file, and writing beside that is worse than not writing.
void RunningPath(HMODULE module, WCHAR (&path)[kMonitorNameChars]) {
  std::memset(path, 0, sizeof(path));
  if (module == nullptr) return;  // module 0 would name the executable
  DWORD length = GetModuleFileNameW(module, path, kMonitorNameChars);
  if (length >= kMonitorNameChars) path[0] = 0;
}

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

void AppendHex(WCHAR*& at, uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) {
    *at++ = static_cast<WCHAR>(u"0123456789abcdef"[(value >> shift) & 0xF]);
  }
}

// "<running path><infix><pid>-<n>", each name of this process new.
void SideName(const WCHAR* runningPath, const WCHAR* infix, WCHAR (&name)[kSideNameChars]) {
  std::memset(name, 0, sizeof(name));
  BoundedWideCopy(name, kMonitorNameChars, runningPath);
  WCHAR* at = name + WideLengthOf(name);
  for (const WCHAR* c = infix; *c != 0; ++c) *at++ = *c;
  AppendHex(at, GetCurrentProcessId());
  *at++ = u'-';
  AppendHex(at, gSideNameCounter.fetch_add(1, std::memory_order_relaxed));
  *at = 0;
}

// A file this replacement made beside the running file: removed again
// unless it was consumed (renamed away) or is meant to stay.
struct SideFile {
  WCHAR Path[kSideNameChars] = {};
  bool Exists = false;

  void Remove() {
    if (Exists) DeleteFileW(Path);
    Exists = false;
  }
};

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

// Creates the staged file beside the running file, exclusively, with the
// running file's permission bits (narrowed to owner-writable) when the
// running file could be opened, and copies the offered file into it.
// *stagedOut is the open staged file on success.
DWORD Stage(const WCHAR* runningPath, HANDLE runningFile, HANDLE offeredFile, SideFile* staged,
            HANDLE* stagedOut) {
  HANDLE templateFile = runningFile != INVALID_HANDLE_VALUE ? runningFile : nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kNameAttempts && error == ERROR_FILE_EXISTS; ++attempt) {
    SideName(runningPath, kStagedInfix, staged->Path);
    file = CreateFileW(staged->Path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, templateFile);
    error = file != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
  }
  if (error != ERROR_SUCCESS) return error;
  staged->Exists = true;
  error = CopyContents(offeredFile, file);
  if (error != ERROR_SUCCESS) {
    CloseHandle(file);
    staged->Remove();
    return error;
  }
  *stagedOut = file;
  return ERROR_SUCCESS;
}

// Gives the running file a second name, created exclusively. A hard link
// costs nothing and cannot be half-written; where the file system refuses
// links, a whole copy made under a fresh name does the same.
DWORD KeepAside(const WCHAR* runningPath, SideFile* kept) {
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < kNameAttempts && error == ERROR_ALREADY_EXISTS; ++attempt) {
    SideName(runningPath, kKeptInfix, kept->Path);
    error = CreateHardLinkW(kept->Path, runningPath, nullptr) ? ERROR_SUCCESS : GetLastError();
  }
  if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) {
    error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < kNameAttempts && error == ERROR_FILE_EXISTS; ++attempt) {
      SideName(runningPath, kKeptInfix, kept->Path);
      error = CopyFileW(runningPath, kept->Path, TRUE) ? ERROR_SUCCESS : GetLastError();
    }
  }
  kept->Exists = error == ERROR_SUCCESS;
  return error;
}

// Says in one debugger message where the only good copy of the monitor
// file lies when it could not be put back.
void ReportKeptFile(const WCHAR* keptPath, const WCHAR* runningPath, DWORD error) {
  char kept[kSideNameChars * 3];
  char running[kMonitorNameChars * 3];
  if (WideCharToMultiByte(CP_UTF8, 0, keptPath, -1, kept, sizeof kept, nullptr, nullptr) == 0) kept[0] = 0;
  if (WideCharToMultiByte(CP_UTF8, 0, runningPath, -1, running, sizeof running, nullptr, nullptr) == 0)
    running[0] = 0;
  char message[sizeof kept + sizeof running + 200];
  std::snprintf(message, sizeof message,
                "Port monitor upgrade: the new monitor did not start and the previous monitor file "
                "could not be put back at %s (error %lu); it is kept at %s\n",
                running, static_cast<unsigned long>(error), kept);
  OutputDebugStringA(message);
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

// What the preparation before the gate came to.
struct UpgradePlan {
  enum Outcome { NotReplacing, Failed, Ready } Result = Failed;
  DWORD Error = ERROR_SUCCESS;  // of Failed
  WCHAR RunningPath[kMonitorNameChars] = {};
  SideFile Staged;
  SideFile Kept;
  uint64_t Generation = 0;  // ListGeneration when the running file was looked at
  bool Renamed = false;     // a file was renamed over the running file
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

void MonitorShim::Prepare(const WCHAR* newPath, UpgradePlan* prepared) {
  {
    // A replacement on another thread may be swapping the module right
    // now; the shared side of the gate waits for it to finish, and keeps
    // the next one out while the running module is named.
    SharedGate naming;
    prepared->Generation = std::atomic_ref<uint64_t>(ListGeneration).load(std::memory_order_acquire);
    RunningPath(RealModule, prepared->RunningPath);
  }
  const WCHAR* runningPath = prepared->RunningPath;
  // Each file is opened once and everything about it is read through that
  // descriptor. An empty path names no file, so it has no version.
  HANDLE runningFile = runningPath[0] != 0 ? OpenForReading(runningPath) : INVALID_HANDLE_VALUE;
  HANDLE offeredFile = OpenForReading(newPath);
  DWORD offeredError = offeredFile == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  // The new file first, then the running one, as the decision reads them.
  VersionRead offered = ReadVersionOf(offeredFile);
  VersionRead running = ReadVersionOf(runningFile);
  bool replace = ShouldReplace(running.Found(), offered.Found());
  // Both blocks are held through the decision; the running one goes back
  // first.
  running.ReleaseBlock();
  offered.ReleaseBlock();
  HANDLE stagedFile = INVALID_HANDLE_VALUE;
  prepared->Result = UpgradePlan::Failed;
  if (!replace) {
    prepared->Result = UpgradePlan::NotReplacing;
  } else if (runningPath[0] == 0) {
    // No running path that could be trusted: the new file would have
    // nowhere to go.
    prepared->Error = ERROR_PATH_NOT_FOUND;
  } else if (offeredFile == INVALID_HANDLE_VALUE) {
    prepared->Error = offeredError;
  } else {
    prepared->Error = Stage(runningPath, runningFile, offeredFile, &prepared->Staged, &stagedFile);
  }
  CloseIfOpen(offeredFile);
  CloseIfOpen(runningFile);
  if (stagedFile == INVALID_HANDLE_VALUE) return;
  // The decision stands only for the bytes that will be installed: the
  // staged copy's version is compared again.
  VersionRead staged = ReadVersionOf(stagedFile);
  staged.ReleaseBlock();
  if (!ShouldReplace(running.Found(), staged.Found())) {
    prepared->Result = UpgradePlan::NotReplacing;
  } else if (!FlushFileBuffers(stagedFile)) {
    prepared->Error = GetLastError();
  } else {
    prepared->Error = KeepAside(runningPath, &prepared->Kept);
    if (prepared->Error == ERROR_SUCCESS) prepared->Result = UpgradePlan::Ready;
  }
  CloseHandle(stagedFile);
  if (prepared->Result != UpgradePlan::Ready) prepared->Staged.Remove();
}

DWORD MonitorShim::Upgrade(const WCHAR* newPath, XcvHandleRecord* xcvRecord) {
  if (ThreadHoldsGate()) {
    // Asked from inside another call through the shim (a real monitor
    // calling back): that call would be waited for by its own thread.
    SetLastError(ERROR_NOT_SUPPORTED);
    return ERROR_SUCCESS;
  }
  DWORD callersError = GetLastError();
  for (int attempt = 0;; ++attempt) {
    UpgradePlan prepared;
    Prepare(newPath, &prepared);
    if (prepared.Result == UpgradePlan::NotReplacing) {
      SetLastError(callersError);
      return ERROR_SUCCESS;
    }
    if (prepared.Result == UpgradePlan::Failed) {
      // Nothing was unloaded: the running monitor serves on, every handle
      // as it was.
      SetLastError(prepared.Error);
      return ERROR_SUCCESS;
    }
    ExclusiveGate gate(kDrainTimeoutMs);
    if (!gate.Holds()) {
      // Calls inside the real monitor did not leave in time; the gate has
      // let the held calls go on, and nothing was touched.
      prepared.Staged.Remove();
      prepared.Kept.Remove();
      SetLastError(gate.TimedOut() ? ERROR_BUSY : ERROR_NOT_SUPPORTED);
      return ERROR_SUCCESS;
    }
    // Another replacement finished while this one prepared: what was
    // compared and kept aside is no longer the running file.
    if (std::atomic_ref<uint64_t>(ListGeneration).load(std::memory_order_acquire) != prepared.Generation) {
      gate.Release();
      prepared.Staged.Remove();
      prepared.Kept.Remove();
      if (attempt + 1 < kPreparationAttempts) continue;
      SetLastError(ERROR_BUSY);
      return ERROR_SUCCESS;
    }
    DWORD outcome = Replace(xcvRecord, &prepared);
    // The spooler's port enumeration below may call into this monitor from
    // its own threads, so the gate opens first. The files left beside the
    // running file go after it: a removal can wait on the disk.
    gate.Release();
    // The rename is made durable before the kept name, the old file's
    // other way back, goes.
    if (prepared.Renamed) FlushDirectoryOf(prepared.RunningPath);
    prepared.Kept.Remove();
    prepared.Staged.Remove();
    if (outcome == ERROR_SUCCESS) {
      DWORD bytesNeeded = 0, entries = 0;
      EnumPortsW(nullptr, 2, nullptr, 0, &bytesNeeded, &entries);
    }
    SetLastError(outcome);
    return ERROR_SUCCESS;
  }
}

// The swap itself, under the exclusive gate with every forwarded call
// drained. The outcome is the request's last error.
DWORD MonitorShim::Replace(XcvHandleRecord* xcvRecord, UpgradePlan* prepared) {
  const WCHAR* runningPath = prepared->RunningPath;
  // The calling Xcv handle is spent; its entry stays out of the move.
  HandleNode* node = Find(this, xcvRecord, &ActiveHead);
  Unlink(this, node, &ActiveHead, false);
  ReleaseRealMonitor();
  Unload();
  BOOL installed = MoveFileExW(prepared->Staged.Path, runningPath, MOVEFILE_REPLACE_EXISTING);
  DWORD installError = installed ? ERROR_SUCCESS : GetLastError();
  if (installed) {
    prepared->Staged.Exists = false;
    prepared->Renamed = true;
  }
  // After a refused rename this loads the unchanged old file again.
  Load();
  DWORD loadError = GetLastError();
  // In front of whatever the list holds, never over it.
  LinkFront(this, node);
  HANDLE started = nullptr;
  bool running = Initialise(SavedInit, &started) != nullptr;
  DWORD outcome = installError;
  if (installed && !running) {
    // The new file will not load or start: the kept file goes back.
    outcome = RealModule == nullptr && loadError != ERROR_SUCCESS ? loadError : ERROR_DLL_INIT_FAILED;
    DWORD putBackError = PutPreviousBack(xcvRecord, runningPath, prepared->Kept.Path);
    if (putBackError != ERROR_SUCCESS) {
      ReportKeptFile(prepared->Kept.Path, runningPath, putBackError);
      outcome = putBackError;
    }
    // Renamed back, the kept file is the running file again; not renamed
    // back, it is the only good copy and stays where the message says.
    prepared->Kept.Exists = false;
  }
  // Otherwise the running file is known good here (the new monitor
  // started, or the old file was never replaced), so the kept name may go.
  return outcome;
}

// The new file would not load or initialise: the kept file is renamed back
// over it and started again. Handles stay stale and re-open through the old
// monitor. ERROR_SUCCESS, or the rename's error with the new file left in
// place.
DWORD MonitorShim::PutPreviousBack(XcvHandleRecord* xcvRecord, const WCHAR* runningPath,
                                   const WCHAR* keptPath) {
  HandleNode* node = Find(this, xcvRecord, &ActiveHead);
  Unlink(this, node, &ActiveHead, false);
  ReleaseRealMonitor();
  Unload();
  BOOL restored = MoveFileExW(keptPath, runningPath, MOVEFILE_REPLACE_EXISTING);
  DWORD error = restored ? ERROR_SUCCESS : GetLastError();
  Load();
  LinkFront(this, node);
  HANDLE started = nullptr;
  Initialise(SavedInit, &started);
  return error;
}

}  // namespace portshim
