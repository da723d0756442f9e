// MonitorShim: construction, loading, initialisation, unloading and
// destruction of the real monitor. The upgrade lives in live_upgrade.cpp,
// the swap and the retirement of the outgoing monitor in
// monitor_retirement.cpp.
#include "shim/monitor_shim.h"

#include <atomic>

#include <cstring>
#include <new>

#include "platform/errors.h"
#include "platform/modules.h"
#include "shim/allocation.h"
#include "shim/handle_lists.h"
#include "shim/leftover_files.h"
#include "shim/replacement_record.h"
#include "shim/wide_copy.h"

namespace portshim {

MonitorShim* CreateMonitorShim(const WCHAR* name) {
  void* memory = ShimAllocate(sizeof(MonitorShim));
  if (memory == nullptr) return nullptr;
  return new (memory) MonitorShim(name);
}

MonitorShim::MonitorShim(const WCHAR* name) {
  InitializeCriticalSection(&ListLock);
  BoundedWideCopy(MonitorName, kMonitorNameChars, name);
  Load();
}

void MonitorShim::operator delete(void* block) { ShimRelease(block); }

HMODULE MonitorShim::Load() {
  if (RealModule == nullptr) {
    RealModule = LoadLibraryW(MonitorName);
    if (RealModule != nullptr) NoteRunningFile();
  }
  return RealModule;
}

// A path cut to the buffer (GetModuleFileNameW fills all 256 characters)
// would name another file, and writing beside that is worse than not
// writing: the running file is then unknown (empty).
void MonitorShim::NoteRunningFile() {
  DWORD error = GetLastError();
  WCHAR path[kMonitorNameChars] = {};
  DWORD length = GetModuleFileNameW(RealModule, path, kMonitorNameChars);
  if (length == 0 || length >= kMonitorNameChars) path[0] = 0;
  std::memcpy(RunningFile, path, sizeof(RunningFile));
  SetLastError(error);  // the load's outcome is what callers look at
}

// The running file when it loaded; otherwise the configured name when it
// is a full path (a bare name the loader looks for has no place known
// before it loads).
void MonitorShim::RecoveryPath(WCHAR (&path)[kMonitorNameChars]) const {
  std::memcpy(path, RunningFile, sizeof(path));
  if (path[0] == 0 && MonitorName[0] == u'/') std::memcpy(path, MonitorName, sizeof(path));
}

void MonitorShim::RecoverBeforeStart() {
  WCHAR running[kMonitorNameChars];
  RecoveryPath(running);
  if (running[0] == 0) return;
  RecoverAtStart(running);
  // A running file that does not even load is put right now.
  if (RealModule == nullptr) PutBackAfterFailedStart();
}

// A kept file of a replacement that did not finish goes back when the
// running file will not load or start: the replacement that kept it may
// have stopped before the new file was known to start. The module must be
// unloaded to be renamed over.
bool MonitorShim::PutBackAfterFailedStart() {
  WCHAR running[kMonitorNameChars];
  RecoveryPath(running);
  if (running[0] == 0 || !HasUnfinishedKeptFile(running)) return false;
  ReplacementLock lock;
  if (lock.Take(running) != ERROR_SUCCESS) return false;
  if (RealModule != nullptr && !FreeLibrary(RealModule)) return false;
  RealModule = nullptr;
  RealMonitor = nullptr;
  bool restored = PutBackUnfinishedKeptFile(running) == ERROR_SUCCESS;
  Load();
  return restored;
}

// Once the running file has started, the side files of processes that are
// gone are of no more use, kept files included.
void MonitorShim::ClearLeftoversAfterStart() {
  WCHAR running[kMonitorNameChars];
  RecoveryPath(running);
  if (running[0] == 0 || !HasLeftovers(running)) return;
  ReplacementLock lock;
  if (lock.Take(running) == ERROR_SUCCESS) RemoveLeftovers(running);
}

MONITOR2* MonitorShim::Initialise(MONITORINIT* init, HANDLE* realHandleOut) {
  if (RealModule == nullptr) return nullptr;
  auto entry =
      reinterpret_cast<InitializePrintMonitor2Fn>(GetProcAddress(RealModule, "InitializePrintMonitor2"));
  if (entry == nullptr) return nullptr;
  if (SavedInit == nullptr) {
    // A record shorter than the published one would end before
    // pszServerName; it is refused rather than read or written past its
    // end. The entry point refuses it too; this guards direct callers.
    if (init == nullptr || init->cbSize < sizeof(MONITORINIT)) return nullptr;
    void* copy = ShimAllocate(init->cbSize);
    // Without the saved copy no replacement could initialise the next
    // monitor, so the initialisation is refused cleanly rather than run
    // half-prepared.
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, init, init->cbSize);
    SavedInit = static_cast<MONITORINIT*>(copy);
    SavedInit->pszServerName = nullptr;
  }
  RealMonitor = entry(init, &RealMonitorHandle);
  if (RealMonitor == nullptr) return nullptr;
  if (realHandleOut != nullptr) *realHandleOut = RealMonitorHandle;
  return RealMonitor;
}

void MonitorShim::Unload() {
  if (RealModule == nullptr) return;
  if (FreeLibrary(RealModule)) RealModule = nullptr;
  RealMonitor = nullptr;
  RealMonitorHandle = nullptr;
  MoveActiveToStale();
}

// The move runs under ListLock although a replacement already holds every
// forwarded call off: the lock costs nothing here and keeps the list
// consistent for any list operation that does not pass through the gate.
void MonitorShim::MoveActiveToStale() {
  EnterCriticalSection(&ListLock);
  MoveActiveToStaleLocked();
  LeaveCriticalSection(&ListLock);
}

void MonitorShim::MoveActiveToStaleLocked() {
  if (ActiveHead != nullptr) {
    ActiveTail->Next = StaleHead;
    if (StaleHead != nullptr) StaleHead->Prev = ActiveTail;
    StaleHead = ActiveHead;
    ActiveHead = nullptr;
    ActiveTail = nullptr;
  }
  std::atomic_ref<uint64_t>(ListGeneration).fetch_add(1, std::memory_order_acq_rel);
}

MonitorShim::~MonitorShim() {
  Unload();
  ShimRelease(SavedInit);
  SavedInit = nullptr;
  DeleteCriticalSection(&ListLock);
  DeleteList(ActiveHead);
  DeleteList(StaleHead);
}

void MonitorShim::DeleteList(HandleNode*& head) {
  while (head != nullptr) {
    HandleNode* node = head;
    head = node->Next;
    delete node;
  }
}

}  // namespace portshim
