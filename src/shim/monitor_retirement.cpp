// The swap under the gate and the retirement of the outgoing monitor after
// it.
#include "shim/monitor_retirement.h"

#include <atomic>
#include <thread>

#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/sync.h"
#include "shim/handle_lists.h"
#include "shim/monitor_shim.h"

namespace portshim {
namespace {

void CloseThrough(const MONITOR2* table, HANDLE real, uint32_t kind) {
  if (table == nullptr || real == nullptr) return;
  // Results are dropped: the outgoing monitor's handle is gone whatever
  // its close says, and nothing can use it again.
  if (kind == kPortKind) {
    if (table->pfnClosePort != nullptr) table->pfnClosePort(real);
  } else if (table->pfnXcvClosePort != nullptr) {
    table->pfnXcvClosePort(real);
  }
}

uint32_t KindOf(void* record) {
  return static_cast<PortHandleRecord*>(record)->Tag == kPortRecordTag ? kPortKind : kXcvKind;
}

}  // namespace

OutgoingMonitor SwapMonitor(MonitorShim* shim, XcvHandleRecord* xcvRecord, HMODULE module,
                            MONITOR2* table, HANDLE handle) {
  OutgoingMonitor outgoing{shim->RealMonitor, shim->RealMonitorHandle, shim->RealModule};
  // The calling Xcv handle is spent; its entry stays out of the move.
  HandleNode* held = Find(shim, xcvRecord, &shim->ActiveHead);
  Unlink(shim, held, &shim->ActiveHead, false);
  EnterCriticalSection(&shim->ListLock);
  HandleNode* moved = shim->ActiveHead;
  shim->Retiring.Generation = std::atomic_ref<uint64_t>(shim->ListGeneration).load(std::memory_order_relaxed);
  shim->MoveActiveToStaleLocked();
  shim->Retiring.Cursor = moved;
  LeaveCriticalSection(&shim->ListLock);
  shim->Retiring.Table.store(outgoing.Table, std::memory_order_seq_cst);
  shim->RealModule = module;
  shim->RealMonitor = table;
  shim->RealMonitorHandle = handle;
  LinkFront(shim, held);
  return outgoing;
}

DWORD RetireMonitor(MonitorShim* shim, const OutgoingMonitor& outgoing) {
  OutgoingHandle handle;
  while (TakeOutgoingHandle(shim, &handle)) {
    CloseThrough(outgoing.Table, handle.Real, handle.Kind);
    ReleaseOutgoingHandle(&handle);
  }
  // Re-opens that found the table before it was withdrawn finish their
  // closes first; those that come after find none and need none, since
  // every handle has been taken by then.
  shim->Retiring.Table.store(nullptr, std::memory_order_seq_cst);
  while (shim->Retiring.Users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  if (outgoing.Table != nullptr && outgoing.Table->pfnShutdown != nullptr) {
    outgoing.Table->pfnShutdown(outgoing.Handle);
  }
  if (outgoing.Module == nullptr) return ERROR_SUCCESS;
  return FreeLibrary(outgoing.Module) ? ERROR_SUCCESS : GetLastError();
}

void HandOffOutgoing(MonitorShim* shim, void* record, void* reopened) {
  if (PeekRealHandle(record) == nullptr && PeekRealHandle(reopened) == nullptr) return;
  // Counted before the table is read, so the retirement, which withdraws
  // the table before it reads the count, waits for this close.
  shim->Retiring.Users.fetch_add(1, std::memory_order_seq_cst);
  const MONITOR2* table = shim->Retiring.Table.load(std::memory_order_seq_cst);
  // Without a retirement in progress, a handle still in a stale record
  // belongs to a monitor that was unloaded without closing it (Unload):
  // there is nothing left to close it through, and it is only cleared.
  HANDLE own = TakeRealHandle(record);
  HANDLE earlier = TakeRealHandle(reopened);
  if (table != nullptr) {
    CloseThrough(table, own, KindOf(record));
    if (reopened != nullptr) CloseThrough(table, earlier, KindOf(reopened));
  }
  shim->Retiring.Users.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace portshim
