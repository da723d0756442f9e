// The slow paths of the live lists: list operations that find work left by
// other threads, a walk in progress, the collector torn down or no
// process-wide barrier; releases into another thread's list; the end of a
// thread; and the pending chains. The fast paths are inline in
// live_list.h.
#include "tracker/live_list.h"

#include <mutex>

#include "tracker/block_allocator.h"
#include "tracker/collector.h"
#include "tracker/live_walk.h"
#include "tracker/report_block.h"
#include "tracker/report_lock.h"
#include "tracker/thread_lists.h"

std::atomic<uint32_t> ListState{0};
constinit thread_local LiveList* tOwnList = nullptr;
CRITICAL_SECTION LiveListLock;

namespace {

// Chosen here: the first initialisation of the lock is serialised by a
// mutex that needs no initialisation itself, with LockReady checked again
// inside it. call_once would not do: the collector's teardown deletes the
// lock and clears LockReady, and a later active period initialises it anew.
std::mutex gLockInitMutex;

// A walk holds the lock while it reports, which can take long; a thread
// that waits for it is better asleep.
constexpr DWORD kLiveListSpinCount = 32;

// The run of ids handed out next; written with one locked instruction a
// run, on a line of its own.
struct alignas(64) IdRuns {
  std::atomic<uint32_t> Next{0};
};
IdRuns gIdRuns;

// Bits of an owner word on a pending chain.
constexpr uintptr_t kPendingBit = 1;
constexpr uintptr_t kDamagedBit = 2;
constexpr uintptr_t kChainBits = 7;

BlockHeader* NextInChain(BlockHeader* block) {
  return reinterpret_cast<BlockHeader*>(OwnerWord(block) & ~kChainBits);
}

// How a list operation reached the lists.
enum class Access {
  Owner,      // this thread's own list is its own; others only under their locks
  Exclusive,  // this thread walks: every list is its own
  TornDown,   // under the report lock after teardown: every list is its own
};

// The owner's "busy" with a fence of its own, after the fast path declined:
// true when no walk and no teardown stand in the way, Busy then set. A
// thread without a list counts itself in the walkers' shared count.
bool EnterFenced(LiveList* own) {
  if (own == nullptr) {
    ListlessInside().fetch_add(1, std::memory_order_seq_cst);
    if ((ListState.load(std::memory_order_seq_cst) & ~kOwnersFence) == 0) return true;
    ListlessInside().fetch_sub(1, std::memory_order_release);
    return false;
  }
  own->Busy.store(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if ((ListState.load(std::memory_order_acquire) & ~kOwnersFence) == 0) return true;
  own->Busy.store(0, std::memory_order_release);
  return false;
}

void LeaveFenced(LiveList* own) {
  if (own == nullptr) {
    ListlessInside().fetch_sub(1, std::memory_order_release);
  } else {
    LeaveOwnList(own);
  }
}

// Holds a list's lock while its links are nobody's own (Unowned) and the
// caller is not exclusive anyway.
class LockIfUnowned {
 public:
  LockIfUnowned(LiveList& list, Access access)
      : list_(access == Access::Owner && list.Unowned ? &list : nullptr) {
    if (list_ != nullptr) EnterCriticalSection(&list_->Lock);
  }
  ~LockIfUnowned() {
    if (list_ != nullptr) LeaveCriticalSection(&list_->Lock);
  }
  LockIfUnowned(const LockIfUnowned&) = delete;
  LockIfUnowned& operator=(const LockIfUnowned&) = delete;

 private:
  LiveList* list_;
};

// Takes the chain off `list` and unlinks its blocks; `locked` when others
// may push meanwhile (the owner's case), so the taking is under the lock.
BlockHeader* TakeAndUnlinkPending(LiveList& list, bool locked) {
  if (locked) {
    if (list.Attention.load(std::memory_order_acquire) == 0) return nullptr;
    EnterCriticalSection(&list.Lock);
  }
  BlockHeader* chain = list.Pending;
  list.Pending = nullptr;
  if (!list.Unowned) list.Attention.store(0, std::memory_order_relaxed);
  if (locked) LeaveCriticalSection(&list.Lock);
  for (BlockHeader* block = chain; block != nullptr; block = NextInChain(block)) {
    UnlinkLiveBlock(list, block);
  }
  return chain;
}

// Runs `op` with the access it may have to the lists, once. Every way that
// is not the fast path: this thread's own walk, another thread's walk
// (waited for), the torn-down collector (under the report lock), and
// otherwise this thread's list with a fence of its own after the work left
// for it is done: the chain others released into it is unlinked before
// `op` and given back after it, outside the operation.
// Counts this thread among the walk's waiters from its first wait until
// its operation is done.
class WalkWaiter {
 public:
  WalkWaiter() = default;
  ~WalkWaiter() {
    if (counted_) LeaveWalkWaiters();
  }
  WalkWaiter(const WalkWaiter&) = delete;
  WalkWaiter& operator=(const WalkWaiter&) = delete;
  void Wait() {
    if (!counted_) JoinWalkWaiters();
    counted_ = true;
    WaitForWalk();
  }

 private:
  bool counted_ = false;
};

template <typename Op>
auto RunListOperation(LiveList* own, Op&& op) -> decltype(op(Access::Owner)) {
  WalkWaiter waiter;
  for (;;) {
    if (ThisThreadWalks()) return op(Access::Exclusive);
    const uint32_t state = ListState.load(std::memory_order_acquire);
    if ((state & kWalking) != 0) {
      waiter.Wait();
      continue;
    }
    if ((state & kTornDown) != 0) {
      ReportLockScope lock;
      // A new collector may have started an active period meanwhile.
      if ((ListState.load(std::memory_order_acquire) & kTornDown) == 0) continue;
      return op(Access::TornDown);
    }
    if (!EnterFenced(own)) continue;
    BlockHeader* drained = own != nullptr ? TakeAndUnlinkPending(*own, true) : nullptr;
    auto result = op(Access::Owner);
    LeaveFenced(own);
    FinishReleasedChain(drained);
    return result;
  }
}

}  // namespace

void InitializeLiveListLock() {
  std::lock_guard<std::mutex> guard(gLockInitMutex);
  if (LockReady.load(std::memory_order_acquire)) return;
  InitializeCriticalSectionAndSpinCount(&LiveListLock, kLiveListSpinCount);
  LockReady.store(true, std::memory_order_release);
}

void EnsureLiveListLock() {
  if (!LockReady.load(std::memory_order_acquire)) InitializeLiveListLock();
}

uint32_t TakeIdRun(LiveList* own) {
  const uint32_t base = gIdRuns.Next.fetch_add(kIdRun, std::memory_order_relaxed);
  // 0 is no id: the run that starts there starts at 1.
  const uint32_t first = base == 0 ? 1 : base;
  own->NextId = first + 1;
  own->IdsLeft = base + kIdRun - first - 1;
  own->IdsHandedOut.store(own->IdsHandedOut.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
  return first;
}

uint32_t TakeUnlistedId() {
  const uint32_t base = gIdRuns.Next.fetch_add(kIdRun, std::memory_order_relaxed);
  UnlistedIdsHandedOut().fetch_add(1, std::memory_order_relaxed);
  return base == 0 ? 1 : base;
}

void LinkOwnBlockSlow(LiveList* own, BlockHeader* header) {
  RunListOperation(own, [&](Access access) {
    LockIfUnowned lock(*own, access);
    LinkLiveBlock(*own, header);
    return 0;
  });
}

ListRelease UnlinkReleasedSlow(BlockHeader* header, bool damaged) {
  LiveList* owner = OwnerListOf(header);
  if (owner == nullptr) return ListRelease::NotListed;
  LiveList* own = OwnList();
  return RunListOperation(own, [&](Access access) {
    if (access != Access::Owner) {
      UnlinkLiveBlock(*owner, header);
      if (access == Access::TornDown) ReportReleaseAfterTeardown(header);
      return ListRelease::GiveBack;
    }
    if (owner == own) {
      LockIfUnowned lock(*own, access);
      UnlinkLiveBlock(*own, header);
      return ListRelease::GiveBack;
    }
    EnterCriticalSection(&owner->Lock);
    ListRelease result = ListRelease::HandedOver;
    if (owner->Unowned) {
      UnlinkLiveBlock(*owner, header);
      result = ListRelease::GiveBack;
    } else {
      OwnerWord(header) = reinterpret_cast<uintptr_t>(owner->Pending) | kPendingBit |
                          (damaged ? kDamagedBit : 0);
      owner->Pending = header;
      owner->Attention.store(1, std::memory_order_release);
    }
    LeaveCriticalSection(&owner->Lock);
    return result;
  });
}

void RetireOwnList(LiveList* own) {
  if (own == nullptr) return;
  BlockHeader* chain = nullptr;
  RunListOperation(own, [&](Access access) {
    // Under the lock even after the driver's own draining: a release may
    // have pushed since, and once Unowned is set releasers unlink here.
    const bool locked = access == Access::Owner;
    if (locked) EnterCriticalSection(&own->Lock);
    chain = TakeAndUnlinkPending(*own, false);
    own->Unowned = true;
    own->Retired = true;
    own->Attention.store(1, std::memory_order_relaxed);
    if (locked) LeaveCriticalSection(&own->Lock);
    return 0;
  });
  if (tOwnList == own) tOwnList = nullptr;
  FinishReleasedChain(chain);
}

BlockHeader* UnlinkPending(LiveList& list) { return TakeAndUnlinkPending(list, false); }

void FinishReleasedChain(BlockHeader* chain) {
  while (chain != nullptr) {
    BlockHeader* block = chain;
    const bool damaged = (OwnerWord(block) & kDamagedBit) != 0;
    chain = NextInChain(block);
    if (damaged) ReportBlock(block, MemoryAccessViolation);
    GiveBackReleased(block);
  }
}

void GiveBackReleasedSlow(BlockHeader* header) {
  const bool pages = header->Source == SourcePages;
  if (!GiveBackRawBlock(header) && pages) DumpLiveBlocks();
}
