// The walkers' exclusion over every live list, the merge of the lists in
// id order, and the questions asked of all lists at once.
#include "tracker/live_walk.h"

#include <cstdlib>
#include <thread>

#include "platform/process_barrier.h"
#include "platform/sync.h"
#include "tracker/report_lock.h"
#include "tracker/thread_lists.h"

namespace {

// How deep this thread walks. Initial-exec: one load from the thread pointer.
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned tWalkDepth = 0;

// Waits until `busy` reads 0. List operations are a few stores long, so a
// few looks catch nearly all; an operation whose thread was preempted
// inside it is waited for with yields.
template <typename Word>
void WaitUntilIdle(const std::atomic<Word>& busy) {
  for (int look = 0; busy.load(std::memory_order_acquire) != 0; ++look) {
    if (look < 64) {
      __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

// Every list operation that read ListState before kWalking was raised has
// ended once this returns; every later one sees kWalking.
void WaitUntilNoListBusy() {
  WaitUntilIdle(ListlessInside());
  for (LiveList* list = FirstList(); list != nullptr; list = list->NextList) {
    WaitUntilIdle(list->Busy);
  }
}

// Releases that other threads handed over and the owners have not yet
// finished: unlinked and given back now, so that the walk sees them gone.
void FinishPendingReleases() {
  for (LiveList* list = FirstList(); list != nullptr; list = list->NextList) {
    FinishReleasedChain(UnlinkPending(*list));
  }
}

bool IdBefore(const BlockHeader* a, const BlockHeader* b) { return a->Id < b->Id; }

}  // namespace

LiveWalk::LiveWalk() {
  EnsureLiveListLock();
  EnterCriticalSection(&LiveListLock);
  EnterReportLock();
  EnterListRegistry();
  if (tWalkDepth++ != 0) return;
  ListState.fetch_or(kWalking, std::memory_order_seq_cst);
  FlushProcessWriteBuffers();
  WaitUntilNoListBusy();
  FinishPendingReleases();
}

LiveWalk::~LiveWalk() {
  if (--tWalkDepth == 0) ListState.fetch_and(~kWalking, std::memory_order_seq_cst);
  LeaveListRegistry();
  LeaveReportLock();
  LeaveCriticalSection(&LiveListLock);
}

bool ThisThreadWalks() { return tWalkDepth != 0; }

LiveBlocksInIdOrder::LiveBlocksInIdOrder() {
  EnterListRegistry();
  std::size_t lists = 0;
  for (LiveList* list = FirstList(); list != nullptr; list = list->NextList) ++lists;
  if (lists > kStackCursors) {
    heap_ = static_cast<BlockHeader**>(std::malloc(lists * sizeof(BlockHeader*)));
    if (heap_ == nullptr) {
      // No room for the merge: the lists one after the other, each still
      // in id order.
      heap_ = stack_;
      unmerged_ = FirstList();
      stack_[0] = unmerged_ != nullptr ? unmerged_->Head : nullptr;
      return;
    }
  }
  for (LiveList* list = FirstList(); list != nullptr; list = list->NextList) {
    if (list->Head != nullptr) heap_[count_++] = list->Head;
  }
  for (std::size_t at = count_ / 2; at-- > 0;) SiftDown(at);
}

LiveBlocksInIdOrder::~LiveBlocksInIdOrder() {
  if (heap_ != stack_) std::free(heap_);
  LeaveListRegistry();
}

void LiveBlocksInIdOrder::SiftDown(std::size_t at) {
  for (;;) {
    std::size_t least = at;
    const std::size_t left = 2 * at + 1;
    const std::size_t right = left + 1;
    if (left < count_ && IdBefore(heap_[left], heap_[least])) least = left;
    if (right < count_ && IdBefore(heap_[right], heap_[least])) least = right;
    if (least == at) return;
    BlockHeader* swap = heap_[at];
    heap_[at] = heap_[least];
    heap_[least] = swap;
    at = least;
  }
}

BlockHeader* LiveBlocksInIdOrder::Next() {
  if (unmerged_ != nullptr) {
    while (stack_[0] == nullptr) {
      unmerged_ = unmerged_->NextList;
      if (unmerged_ == nullptr) return nullptr;
      stack_[0] = unmerged_->Head;
    }
    BlockHeader* block = stack_[0];
    stack_[0] = block->Next;
    return block;
  }
  if (count_ == 0) return nullptr;
  BlockHeader* block = heap_[0];
  if (block->Next != nullptr) {
    heap_[0] = block->Next;
    // Its bytes are on their way while the caller reports this block: the
    // headers lie apart on the heap, and a report copies each one whole.
    const auto* next = reinterpret_cast<const char*>(block->Next);
    for (std::size_t at = 0; at < kBlockHeaderSize; at += 64) __builtin_prefetch(next + at);
  } else {
    heap_[0] = heap_[--count_];
  }
  if (count_ > 1) SiftDown(0);
  return block;
}

bool AllListsEmpty() {
  EnterListRegistry();
  bool empty = true;
  for (const LiveList* list = FirstList(); empty && list != nullptr; list = list->NextList) {
    empty = list->Head == nullptr;
  }
  LeaveListRegistry();
  return empty;
}

bool IsIdFree(uint32_t id) {
  if (id == 0) return true;
  LiveWalk walk;
  for (const LiveList* list = FirstList(); list != nullptr; list = list->NextList) {
    for (const BlockHeader* block = list->Head; block != nullptr; block = block->Next) {
      if (block->Id == id) return false;
    }
  }
  return true;
}
