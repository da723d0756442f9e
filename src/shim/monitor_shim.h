// MonitorShim: the one object per process that owns the real monitor.
//
// It holds the real monitor's module, name, table and monitor handle, the
// saved copy of the spooler's initialisation record, and the two handle
// lists with their lock. The spooler's monitor handle for this monitor is
// the MonitorShim itself. Objects come from the shim's allocation helper
// (construct with placement new) and go back through the class's own
// operator delete.
#pragma once

#include "platform/spooler.h"
#include "platform/sync.h"
#include "platform/win_types.h"
#include "shim/handle_records.h"

namespace portshim {

inline constexpr size_t kMonitorNameChars = 256;

// A replacement's files and decision, made before the exclusive gate
// (live_upgrade.cpp).
struct UpgradePlan;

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
  // monitor did not leave within kDrainTimeoutMs (nothing replaced);
  // ERROR_NOT_SUPPORTED when asked from inside a forwarded call, or when
  // the offered file is a FIFO or device; ERROR_PATH_NOT_FOUND when the
  // running path could not be taken whole; the error of the open, staging,
  // keeping aside or install that failed (nothing replaced); the load's or
  // ERROR_DLL_INIT_FAILED when the new file would not start and the old one
  // was put back; the put-back's error when even that failed.
  virtual DWORD Upgrade(const WCHAR* newPath, XcvHandleRecord* xcvRecord);
  virtual MONITOR2* Initialise(MONITORINIT* init, HANDLE* realHandleOut);

  HMODULE Load();
  void Unload();
  // Closes, through the running real monitor, every handle it issued that
  // the spooler still holds (the entries of the active list), once each and
  // whatever the handle is doing (a port in the middle of a document is
  // closed too), then calls its pfnShutdown; so what it holds goes with it
  // before its library is unloaded. The records stay registered and re-open
  // on their next use; their real handles are cleared, so nothing closes
  // them again. Runs only while the exclusive gate keeps every forwarded
  // call out.
  void ReleaseRealMonitor();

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

 private:
  void MoveActiveToStale();
  void Prepare(const WCHAR* newPath, UpgradePlan* plan);
  DWORD Replace(XcvHandleRecord* xcvRecord, UpgradePlan* plan);
  DWORD PutPreviousBack(XcvHandleRecord* xcvRecord, const WCHAR* runningPath, const WCHAR* keptPath);
  static void DeleteList(HandleNode*& head);
};

// Creates a MonitorShim through the allocation helper; null without memory.
MonitorShim* CreateMonitorShim(const WCHAR* name);

}  // namespace portshim
