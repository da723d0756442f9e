// MonitorShim: the one object per process that owns the real monitor.
//
// It holds the real monitor's module, name, table and monitor handle, the
// saved copy of the spooler's initialisation record, and the two handle
// lists with their lock. The spooler's monitor handle for this monitor is
// the MonitorShim itself. Objects come from the shim's allocation helper
// (construct with placement new) and go back through the class's own
// operator delete.
#pragma once

#include <atomic>

#include "platform/spooler.h"
#include "platform/sync.h"
#include "platform/win_types.h"
#include "shim/handle_records.h"

namespace portshim {

inline constexpr size_t kMonitorNameChars = 256;

// A replacement's files and decision, made before the exclusive gate, and
// the new monitor loaded from its staged copy (live_upgrade.cpp).
struct UpgradePlan;
struct IncomingMonitor;
struct OutgoingMonitor;
class ReplacementRecord;

// The outgoing monitor of the last swap while its handles are closed after
// the gate (monitor_retirement.h).
struct Retirement {
  // Its table while its handles may still be closed through it; else null.
  std::atomic<MONITOR2*> Table{nullptr};
  // Re-opens closing one of its handles right now.
  std::atomic<uint32_t> Users{0};
  // Under ListLock: the next of its nodes to visit, and their generation.
  HandleNode* Cursor = nullptr;
  uint64_t Generation = 0;
};

class MonitorShim {
 public:
  explicit MonitorShim(const WCHAR* name);
  virtual ~MonitorShim();
  static void operator delete(void* block);

  // Replaces the real monitor by the file at newPath when that is newer
  // (live_upgrade.cpp). Always ERROR_SUCCESS; the last error tells the
  // outcome: 0 replaced; unchanged when nothing is to be replaced (the
  // offered file is not newer, has no version, or is no regular file while
  // the running one has a version); ERROR_BUSY when calls inside the real
  // monitor did not leave within kDrainTimeoutMs; ERROR_NOT_SUPPORTED when
  // asked from inside a forwarded call, or when the offered file is a FIFO
  // or device; ERROR_PATH_NOT_FOUND when the running path could not be
  // taken whole; the error of the lock, the record, the open or the
  // staging that failed; the load's error, or ERROR_DLL_INIT_FAILED, when
  // the new file would not load or start. In all of these the running
  // monitor serves on and no handle was touched. After the swap: the error
  // of the outgoing monitor's unload or of the rename over the running
  // file, when either failed and the previous file was started again.
  //
  // One replacement of a shim runs at a time, in any process: a second
  // waits for the lock of the first (replacement_record.h).
  //
  // Writers are held off for the swap only (monitor_retirement.h): the
  // drain of calls inside the real monitor, the new monitor's
  // pfnInitializePrintMonitor2, and a few constant-time steps; nothing
  // there grows with the number of handles, of earlier replacements or
  // with the heap, and the outgoing monitor's closes run after it.
  virtual DWORD Upgrade(const WCHAR* newPath, XcvHandleRecord* xcvRecord);
  virtual MONITOR2* Initialise(MONITORINIT* init, HANDLE* realHandleOut);

  // Loads MonitorName (when no module is loaded) and notes its full path as
  // the running file.
  HMODULE Load();
  // Unloads the real monitor without closing anything it issued, and moves
  // every active entry to the stale list. When FreeLibrary fails the module
  // stays as RealModule (still this shim's reference), so the next Load
  // uses it instead of taking a second reference that would never go.
  void Unload();
  // At the start, before the first initialisation: finishes what a
  // replacement of the running file, killed, left beside it (its record's
  // staged copy), and, when the running file did not load, puts back the
  // kept file of a replacement by an earlier build that did not finish
  // (leftover_files.h).
  void RecoverBeforeStart();
  // When the running file will not start: puts back such a kept file and
  // loads it; true when it did, and the initialisation may be tried again.
  bool PutBackAfterFailedStart();
  // After a start: removes the side files of processes that are gone.
  void ClearLeftoversAfterStart();
  // Moves the whole active list in front of the stale list and raises
  // ListGeneration; the caller holds ListLock.
  void MoveActiveToStaleLocked();

  MONITOR2* GetRealMonitor() const { return RealMonitor; }
  HANDLE GetRealMonitorHandle() const { return RealMonitorHandle; }

  MONITOR2* RealMonitor = nullptr;
  HANDLE RealMonitorHandle = INVALID_HANDLE_VALUE;
  HMODULE RealModule = nullptr;
  // Counts the moves of the active list to the stale list; a record's
  // cached Remap answer holds only for the generation it was made in.
  // Accessed through std::atomic_ref. Kept beside the real monitor's table,
  // which every forwarded call reads too, and away from ListLock, whose line
  // every open and close writes.
  uint64_t ListGeneration = 1;
  WCHAR MonitorName[kMonitorNameChars] = {};
  MONITORINIT* SavedInit = nullptr;
  CRITICAL_SECTION ListLock;
  HandleNode* ActiveHead = nullptr;
  // The active list's last node, kept by the list operations under
  // ListLock, so that an unload moves the whole list in constant time.
  HandleNode* ActiveTail = nullptr;
  HandleNode* StaleHead = nullptr;
  // The full path of the running file, noted at the load from MonitorName;
  // empty when it could not be taken whole. A replacement renames its new
  // file over this path and keeps it, although the new module was loaded
  // under its staged name.
  WCHAR RunningFile[kMonitorNameChars] = {};
  // One replacement at a time within the process (the file lock orders
  // processes).
  SRWLOCK UpgradeLock = SRWLOCK_INIT;
  Retirement Retiring;

 private:
  void MoveActiveToStale();
  void NoteRunningFile();
  void RecoveryPath(WCHAR (&path)[kMonitorNameChars]) const;
  void Prepare(const WCHAR* newPath, UpgradePlan* plan);
  DWORD Stage(UpgradePlan* plan, ReplacementRecord* record);
  DWORD Replace(XcvHandleRecord* xcvRecord, UpgradePlan* plan, ReplacementRecord* record);
  DWORD StartUnderGate(XcvHandleRecord* xcvRecord, const IncomingMonitor& incoming, ReplacementRecord* record,
                       bool restoring, OutgoingMonitor* outgoing);
  DWORD RestorePrevious(XcvHandleRecord* xcvRecord, OutgoingMonitor& outgoing, DWORD installError,
                        DWORD unloadError, UpgradePlan* plan, ReplacementRecord* record);
  static void DeleteList(HandleNode*& head);
};

// Creates a MonitorShim through the allocation helper; null without memory.
MonitorShim* CreateMonitorShim(const WCHAR* name);

}  // namespace portshim
