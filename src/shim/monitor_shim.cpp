// MonitorShim: construction, loading, initialisation, unloading and
// destruction of the real monitor. The upgrade lives in live_upgrade.cpp.
#include "shim/monitor_shim.h"

#include <atomic>

#include <cstring>
#include <new>

#include "platform/modules.h"
#include "shim/allocation.h"
#include "shim/handle_lists.h"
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
  if (RealModule == nullptr) RealModule = LoadLibraryW(MonitorName);
  return RealModule;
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

namespace {

// One step of a walk of the active list: the entry's record and kind and
// the next node, read under ListLock.
HandleNode* ReadNode(MonitorShim* shim, HandleNode* node, void** record, uint32_t* kind) {
  EnterCriticalSection(&shim->ListLock);
  *record = node->Entry->Record;
  *kind = node->Entry->Kind;
  HandleNode* next = node->Next;
  LeaveCriticalSection(&shim->ListLock);
  return next;
}

}  // namespace

// No call into the real monitor is made under ListLock: each node is read
// under it, the close runs after. The exclusive gate keeps every list
// operation of other threads out meanwhile, so the walk cannot lose its way.
void MonitorShim::ReleaseRealMonitor() {
  ForgetSupersededReopens(this);
  MONITOR2* table = RealMonitor;
  if (table == nullptr) return;  // a monitor that never started issued nothing
  EnterCriticalSection(&ListLock);
  HandleNode* node = ActiveHead;
  LeaveCriticalSection(&ListLock);
  while (node != nullptr) {
    void* record;
    uint32_t kind;
    node = ReadNode(this, node, &record, &kind);
    if (kind == kPortKind) {
      auto* port = static_cast<PortHandleRecord*>(record);
      HANDLE realHandle = port->RealHandle;
      port->RealHandle = nullptr;
      if (table->pfnClosePort != nullptr) table->pfnClosePort(realHandle);
    } else {
      // A spent Xcv handle (0) was closed when it was spent.
      HANDLE realHandle = SpendRealHandle(static_cast<XcvHandleRecord*>(record));
      if (realHandle != nullptr && table->pfnXcvClosePort != nullptr) table->pfnXcvClosePort(realHandle);
    }
  }
  if (table->pfnShutdown != nullptr) table->pfnShutdown(RealMonitorHandle);
}

void MonitorShim::Unload() {
  if (RealModule == nullptr) return;
  FreeLibrary(RealModule);
  RealModule = nullptr;
  RealMonitor = nullptr;
  RealMonitorHandle = nullptr;
  MoveActiveToStale();
}

// The move runs under ListLock although a replacement already holds every
// forwarded call off: the lock costs nothing here and keeps the list
// consistent for any list operation that does not pass through the gate.
void MonitorShim::MoveActiveToStale() {
  EnterCriticalSection(&ListLock);
  if (ActiveHead != nullptr) {
    ActiveTail->Next = StaleHead;
    if (StaleHead != nullptr) StaleHead->Prev = ActiveTail;
    StaleHead = ActiveHead;
    ActiveHead = nullptr;
    ActiveTail = nullptr;
  }
  std::atomic_ref<uint64_t>(ListGeneration).fetch_add(1, std::memory_order_acq_rel);
  LeaveCriticalSection(&ListLock);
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
