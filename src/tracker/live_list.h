// The live-block lists: every live tracked block, doubly linked through the
// headers into a list of the thread that allocated it, each list in
// allocation order and so in id order (Head the oldest).
//
// A thread links and unlinks its own blocks alone, with plain loads and
// stores: it says "busy" in a word of its own list, reads one process-wide
// state word and one word of its own list that other threads write only
// when they leave work for it, and goes on when both are clear. That is the
// fast path: no locked instruction, and no write to a cache line another
// thread writes.
//
// Chosen here for a release from another thread: the releasing thread
// takes the owning list's per-list lock, puts the block on that list's
// pending chain (linked through the blocks' owner words) and raises the
// list's attention word; the owner, finding it raised at its next list
// operation, takes the same lock, takes the chain, unlinks those blocks and
// gives them back. The lock is taken only by such releases and by an owner
// that found work. A list whose thread ended (retired, until a new thread
// adopts it) is worked on under its lock by whoever releases into it, and
// the blocks go at once.
//
// Whoever must see every list (the in-use dump, the teardown report,
// IsIdFree) is a walker (live_walk.h): it raises kWalking, forces a barrier
// on every thread (FlushProcessWriteBuffers) and waits until no list is
// busy; every list operation that starts meanwhile waits for the walk to
// end, and goes before the next walk, and the walker works on all lists
// directly. After the collector's
// teardown (kTornDown) every list operation runs under the report lock.
//
// In front of every linked header lies its owner word (the 8 bytes at
// header - 8, among the raw block's unused bytes, so no report image
// carries it): the list the block was linked into; with the low bit set,
// the block is on a pending chain and the rest is the next block of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/sync.h"
#include "tracker/block_allocator.h"
#include "tracker/block_header.h"

// Bits of ListState.
inline constexpr uint32_t kWalking = 1;      // a walker has every list to itself
inline constexpr uint32_t kTornDown = 2;     // every list operation under the report lock
inline constexpr uint32_t kOwnersFence = 4;  // no process-wide barrier: owners fence themselves

// Ids are handed to each list in runs of this many, one locked instruction
// a run; a thread alone still counts 1, 2, 3...
inline constexpr uint32_t kIdRun = 256;

// The bytes in front of a header that hold its owner word.
inline constexpr std::size_t kOwnerWordSize = sizeof(uintptr_t);

struct alignas(64) LiveList {
  // Written by the owning thread only; walkers read them with every owner
  // out of the way, except Busy and IdsHandedOut, read at any time.
  BlockHeader* Head;
  BlockHeader* Tail;
  uint32_t NextId;   // the next id of the current run
  uint32_t IdsLeft;  // ids left in the run
  std::atomic<uint64_t> IdsHandedOut;
  std::atomic<uint32_t> Busy;  // the owner is inside a list operation

  // Written by other threads' releases, under Lock; the owner reads
  // Attention at every list operation.
  alignas(64) std::atomic<uint32_t> Attention;
  CRITICAL_SECTION Lock;
  BlockHeader* Pending;  // released by other threads, still linked here
  // Nobody owns the list's links: its thread ended (Retired, until a new
  // thread adopts it), or its thread could not be told of its end. Every
  // change of the links is made under Lock, and Attention stays raised.
  bool Unowned;
  bool Retired;

  // The registry's link, written once before the list is published.
  alignas(64) LiveList* NextList;
};

extern std::atomic<uint32_t> ListState;

// This thread's list, or null before its first tracked call. Initial-exec:
// one load from the thread pointer.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local LiveList* tOwnList;

inline uintptr_t& OwnerWord(BlockHeader* header) {
  return *reinterpret_cast<uintptr_t*>(reinterpret_cast<char*>(header) - kOwnerWordSize);
}
// The list that holds the block, or null while it waits on a pending chain.
inline LiveList* OwnerListOf(BlockHeader* header) {
  const uintptr_t word = OwnerWord(header);
  return (word & 1) != 0 ? nullptr : reinterpret_cast<LiveList*>(word);
}

// Appends at the tail / unlinks in constant time. The caller has the list
// to itself: its owner on the fast path, a walker, a holder of the list's
// lock while it is unowned, or a holder of the report lock after teardown.
inline void LinkLiveBlock(LiveList& list, BlockHeader* header) {
  header->Next = nullptr;
  header->Prev = list.Tail;
  if (list.Tail == nullptr) {
    list.Head = header;
  } else {
    list.Tail->Next = header;
  }
  list.Tail = header;
}

// The released header's own Prev and Next keep their values.
inline void UnlinkLiveBlock(LiveList& list, BlockHeader* header) {
  // Only the first block has no Prev: a header that is not listed at all
  // is left alone rather than allowed to corrupt the links.
  if (header != list.Head && header->Prev == nullptr) return;
  if (header->Prev == nullptr) {
    list.Head = header->Next;
  } else {
    header->Prev->Next = header->Next;
  }
  if (header->Next == nullptr) {
    list.Tail = header->Prev;
  } else {
    header->Next->Prev = header->Prev;
  }
}

// The owner's fast path: true when the operation may go on with the list
// to itself, Busy then set; false (Busy clear) when the slow path must run.
// The signal fence keeps the compiler from moving the Busy store after the
// loads; the processor is kept from it by a walker's process-wide barrier,
// or by the owner's own fence when there is none (kOwnersFence).
[[gnu::always_inline]] inline bool EnterOwnList(LiveList* own) {
  own->Busy.store(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const uint32_t work = ListState.load(std::memory_order_acquire) |
                        own->Attention.load(std::memory_order_acquire);
  if (__builtin_expect(work == 0, 1)) return true;
  own->Busy.store(0, std::memory_order_release);
  return false;
}
[[gnu::always_inline]] inline void LeaveOwnList(LiveList* own) {
  own->Busy.store(0, std::memory_order_release);
}

// This thread's list, made (or adopted from a thread that ended) at its
// first tracked call (thread_lists.h); null only when none can be had.
LiveList* CreateOwnList();
inline LiveList* OwnList() {
  LiveList* own = tOwnList;
  return __builtin_expect(own != nullptr, 1) ? own : CreateOwnList();
}

// A fresh id for a block of this thread; never 0. Without a list the id
// comes from the shared counter, one locked instruction each.
uint32_t TakeIdRun(LiveList* own);
uint32_t TakeUnlistedId();
[[gnu::always_inline]] inline uint32_t TakeId() {
  LiveList* own = OwnList();
  if (__builtin_expect(own == nullptr, 0)) return TakeUnlistedId();
  if (__builtin_expect(own->IdsLeft == 0, 0)) return TakeIdRun(own);
  --own->IdsLeft;
  own->IdsHandedOut.store(own->IdsHandedOut.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
  return own->NextId++;
}

// Links a new block of this thread into its list `own`.
void LinkOwnBlockSlow(LiveList* own, BlockHeader* header);
[[gnu::always_inline]] inline void LinkOwnBlock(LiveList* own, BlockHeader* header) {
  OwnerWord(header) = reinterpret_cast<uintptr_t>(own);
  if (__builtin_expect(EnterOwnList(own), 1)) {
    LinkLiveBlock(*own, header);
    LeaveOwnList(own);
    return;
  }
  LinkOwnBlockSlow(own, header);
}

// What a release did with its block.
enum class ListRelease {
  GiveBack,    // unlinked: the caller checks the guards and gives it back
  HandedOver,  // on its owner's pending chain: the owner gives it back
  NotListed,   // waiting on a pending chain already (a second release)
};

// Takes a released block out of the lists. A block of another thread's
// list has its guards scanned first (`scanned`, `damaged`): the owner may
// give its memory back as soon as it is handed over, and then reports the
// damage. After teardown the release-after-teardown report runs here,
// under the report lock.
ListRelease UnlinkReleasedSlow(BlockHeader* header, bool damaged);
[[gnu::always_inline]] inline ListRelease UnlinkReleased(BlockHeader* header, bool damaged) {
  LiveList* own = tOwnList;
  if (__builtin_expect(OwnerWord(header) == reinterpret_cast<uintptr_t>(own) && own != nullptr, 1) &&
      EnterOwnList(own)) {
    UnlinkLiveBlock(*own, header);
    LeaveOwnList(own);
    return ListRelease::GiveBack;
  }
  return UnlinkReleasedSlow(header, damaged);
}
// True when the block lies in this thread's own list.
inline bool IsOwnBlock(BlockHeader* header) {
  LiveList* own = tOwnList;
  return own != nullptr && OwnerWord(header) == reinterpret_cast<uintptr_t>(own);
}

// At the end of this thread: hands its list over to whoever adopts it;
// its blocks stay listed until they are released.
void RetireOwnList(LiveList* own);

// Gives back the blocks of a chain taken off a pending chain (owner words
// linking them): the damage a releasing thread found is reported first.
void FinishReleasedChain(BlockHeader* chain);
// Gives a released, unlinked block's memory back by its Source; pages that
// cannot be given back run the in-use dump. Inline: every release ends here.
void GiveBackReleasedSlow(BlockHeader* header);
[[gnu::always_inline]] inline void GiveBackReleased(BlockHeader* header) {
  if (__builtin_expect(header->Source != SourcePages, 1)) {
    GiveBackRawBlockInline(header);
    return;
  }
  GiveBackReleasedSlow(header);
}
// Takes a list's pending chain and unlinks its blocks; the caller has the
// list to itself and finishes the chain it gets back outside any list
// operation.
BlockHeader* UnlinkPending(LiveList& list);

// LiveListLock: the lock of the walkers (the in-use dump, the teardown
// report), initialised by the collector's construction or the first walk,
// deleted by the collector's teardown.
extern CRITICAL_SECTION LiveListLock;
void InitializeLiveListLock();
void EnsureLiveListLock();
