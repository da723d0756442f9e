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
  // Threads that waited for the walk before this one go first.
  if (tWalkDepth == 0) WaitUntilNoWalkWaiters();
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

namespace {

// Every line of a header, from the one of its first byte to the one of its
// last (a header starts anywhere in a line). `locality` as
// __builtin_prefetch takes it: 3 to the nearest cache, 1 to an outer one.
template <int Locality>
void PrefetchHeader(const BlockHeader* header) {
  const auto first = reinterpret_cast<uintptr_t>(header) & ~uintptr_t{63};
  const auto last = reinterpret_cast<uintptr_t>(header) + kBlockHeaderSize - 1;
  for (uintptr_t line = first; line <= last; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, Locality);
  }
}

}  // namespace

LiveBlocksInIdOrder::Cursor LiveBlocksInIdOrder::Start(BlockHeader* head) {
  Cursor cursor{head, head};
  for (unsigned ahead = 0; ahead < kLookahead && cursor.Scout != nullptr; ++ahead) {
    cursor.Scout = cursor.Scout->Next;
    if (cursor.Scout != nullptr) PrefetchHeader<1>(cursor.Scout);
  }
  return cursor;
}

// The cursor moves to its next block, whose bytes the scout asked for
// kLookahead steps ago; they are brought nearer now, for the record after
// this one, and the scout asks for the next header on.
void LiveBlocksInIdOrder::Step(Cursor& cursor) {
  cursor.Block = cursor.Block->Next;
  if (cursor.Block != nullptr) PrefetchHeader<3>(cursor.Block);
  if (cursor.Scout != nullptr) {
    cursor.Scout = cursor.Scout->Next;
    if (cursor.Scout != nullptr) PrefetchHeader<1>(cursor.Scout);
  }
}

LiveBlocksInIdOrder::LiveBlocksInIdOrder() {
  EnterListRegistry();
  std::size_t lists = 0;
  for (LiveList* list = FirstList(); list != nullptr; list = list->NextList) ++lists;
  if (lists > kStackCursors) {
    heap_ = static_cast<Cursor*>(std::malloc(lists * sizeof(Cursor)));
    if (heap_ == nullptr) {
      // No room for the merge: the lists one after the other, each still
      // in id order.
      heap_ = stack_;
      unmerged_ = FirstList();
      stack_[0] = Start(unmerged_ != nullptr ? unmerged_->Head : nullptr);
      return;
    }
  }
  for (LiveList* list = FirstList(); list != nullptr; list = list->NextList) {
    if (list->Head != nullptr) heap_[count_++] = Start(list->Head);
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
    if (left < count_ && IdBefore(heap_[left].Block, heap_[least].Block)) least = left;
    if (right < count_ && IdBefore(heap_[right].Block, heap_[least].Block)) least = right;
    if (least == at) return;
    const Cursor swap = heap_[at];
    heap_[at] = heap_[least];
    heap_[least] = swap;
    at = least;
  }
}

BlockHeader* LiveBlocksInIdOrder::Next() {
  if (unmerged_ != nullptr) {
    while (stack_[0].Block == nullptr) {
      unmerged_ = unmerged_->NextList;
      if (unmerged_ == nullptr) return nullptr;
      stack_[0] = Start(unmerged_->Head);
    }
    BlockHeader* block = stack_[0].Block;
    Step(stack_[0]);
    return block;
  }
  if (count_ == 0) return nullptr;
  BlockHeader* block = heap_[0].Block;
  Step(heap_[0]);
  if (heap_[0].Block == nullptr) heap_[0] = heap_[--count_];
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
