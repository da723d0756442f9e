// The registry of live lists, the lists' making and adoption, and the
// library-lifetime steps around them: the fiber-local index that tells of
// a thread's end, and the giving back of every list at the library's end.
#include "tracker/thread_lists.h"

#include <cstdlib>
#include <new>
#include <thread>

#include "platform/fiber_storage.h"
#include "platform/process_barrier.h"
#include "platform/sync.h"

namespace {

// The same pattern as the report lock: initialised once, even when the
// first calls of several threads race, allocating nothing, never deleted.
CRITICAL_SECTION& RegistryLock() {
  static CRITICAL_SECTION* const lock = [] {
    static CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    return &section;
  }();
  return *lock;
}

LiveList* gLists = nullptr;  // under the registry lock
std::atomic<DWORD> gExitIndex{FLS_OUT_OF_INDEXES};

struct alignas(64) SharedCounts {
  std::atomic<uint64_t> ListlessInside{0};
  std::atomic<uint64_t> UnlistedIds{0};
};
SharedCounts gShared;

alignas(64) std::atomic<uint32_t> gWalkWaiters{0};

void AtThreadExit(LPVOID value) { RetireOwnList(static_cast<LiveList*>(value)); }

// A list whose thread ended, taken over by this thread; under the
// registry lock, so no walk is in progress.
LiveList* AdoptRetired() {
  for (LiveList* list = gLists; list != nullptr; list = list->NextList) {
    EnterCriticalSection(&list->Lock);
    const bool retired = list->Retired;
    if (retired) {
      list->Retired = false;
      list->Unowned = false;
      list->Attention.store(0, std::memory_order_relaxed);
    }
    LeaveCriticalSection(&list->Lock);
    if (retired) return list;
  }
  return nullptr;
}

LiveList* NewList() {
  void* memory = std::aligned_alloc(alignof(LiveList), sizeof(LiveList));
  if (memory == nullptr) return nullptr;
  auto* list = ::new (memory) LiveList{};
  InitializeCriticalSection(&list->Lock);
  list->NextList = gLists;
  gLists = list;
  return list;
}

// The thread cannot be told of its end: nobody will retire its list, so
// its links are changed under the list's lock from the start, by the
// thread and by releasers alike, as for a list whose thread ended.
void ShareList(LiveList* list) {
  EnterCriticalSection(&list->Lock);
  list->Unowned = true;
  list->Attention.store(1, std::memory_order_relaxed);
  LeaveCriticalSection(&list->Lock);
}

// The library's last exit-time step (registered first, so it runs last):
// no callback from here on, and the lists go back to the run-time heap.
// Blocks still listed then are never walked again.
void ForgetLists() {
  const DWORD index = gExitIndex.exchange(FLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
  if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
  EnterListRegistry();
  LiveList* list = gLists;
  gLists = nullptr;
  while (list != nullptr) {
    LiveList* next = list->NextList;
    DeleteCriticalSection(&list->Lock);
    list->~LiveList();
    std::free(list);
    list = next;
  }
  tOwnList = nullptr;
  LeaveListRegistry();
}

// At load, before any of the library's own static constructors can make a
// tracked call: the index, the owners' fence when the process-wide barrier
// is missing, and the last exit-time step.
__attribute__((constructor(101))) void PrepareListRegistry() {
  RegistryLock();
  gExitIndex.store(FlsAlloc(&AtThreadExit), std::memory_order_release);
  if (!ProcessWriteBuffersFlushable()) ListState.fetch_or(kOwnersFence, std::memory_order_seq_cst);
  std::atexit(ForgetLists);
}

}  // namespace

void EnterListRegistry() { EnterCriticalSection(&RegistryLock()); }
void LeaveListRegistry() { LeaveCriticalSection(&RegistryLock()); }

void WaitForWalk() {
  EnterListRegistry();
  LeaveListRegistry();
}

void JoinWalkWaiters() { gWalkWaiters.fetch_add(1, std::memory_order_seq_cst); }
void LeaveWalkWaiters() { gWalkWaiters.fetch_sub(1, std::memory_order_release); }

// A waiter needs only the registry lock, free by now, and a few stores;
// one that was preempted meanwhile is waited for with yields.
void WaitUntilNoWalkWaiters() {
  for (int look = 0; gWalkWaiters.load(std::memory_order_acquire) != 0; ++look) {
    if (look < 64) {
      __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

LiveList* FirstList() { return gLists; }

std::atomic<uint64_t>& ListlessInside() { return gShared.ListlessInside; }
std::atomic<uint64_t>& UnlistedIdsHandedOut() { return gShared.UnlistedIds; }

LiveList* CreateOwnList() {
  if (tOwnList != nullptr) return tOwnList;
  // A registry lock that is taken is most often a walk's: this thread
  // waits as a walk's waiters do.
  const bool waited = TryEnterCriticalSection(&RegistryLock()) == FALSE;
  if (waited) {
    JoinWalkWaiters();
    EnterListRegistry();
  }
  LiveList* list = AdoptRetired();
  if (list == nullptr) list = NewList();
  LeaveListRegistry();
  if (waited) LeaveWalkWaiters();
  if (list == nullptr) return nullptr;
  const DWORD index = gExitIndex.load(std::memory_order_acquire);
  if (index == FLS_OUT_OF_INDEXES || !FlsSetValue(index, list)) ShareList(list);
  tOwnList = list;
  return list;
}

uint64_t IdsHandedOut() {
  uint64_t total = gShared.UnlistedIds.load(std::memory_order_relaxed);
  EnterListRegistry();
  for (const LiveList* list = gLists; list != nullptr; list = list->NextList) {
    total += list->IdsHandedOut.load(std::memory_order_relaxed);
  }
  LeaveListRegistry();
  return total;
}
