// The live-block list: every live tracked block, doubly linked through the
// headers in allocation order (LiveHead the oldest), under LiveListLock.
#pragma once

#include "platform/sync.h"
#include "tracker/collector.h"
#include "tracker/block_header.h"

// Every append and unlink writes the lock and the list's ends together, so
// they share one cache line, and nothing that other code writes lies on it.
struct alignas(64) LiveListState {
  CRITICAL_SECTION Lock;
  BlockHeader* Head;
  BlockHeader* Tail;
};
extern LiveListState LiveListRecord;

// Names for the record's fields. They are constant references, so every
// use is the field's own address and no load of a reference.
inline constexpr BlockHeader*& LiveHead = LiveListRecord.Head;
inline constexpr BlockHeader*& LiveTail = LiveListRecord.Tail;
inline constexpr CRITICAL_SECTION& LiveListLock = LiveListRecord.Lock;

// Initialises LiveListLock unless LockReady says it is; safe when first
// calls race. The check is inline: every tracked call makes it.
void InitializeLiveListLock();
inline void EnsureLiveListLock() {
  if (!LockReady.load(std::memory_order_acquire)) InitializeLiveListLock();
}

// Appends at the tail / unlinks in constant time; the caller holds the lock,
// or the collector is torn down and no lock exists. Inline, as every
// tracked call makes one of them while it holds the lock.
inline void LinkLiveBlock(BlockHeader* header) {
  if (LiveHead == nullptr) {
    header->Next = nullptr;
    header->Prev = nullptr;
    LiveHead = header;
  } else {
    LiveTail->Next = header;
    header->Prev = LiveTail;
    header->Next = nullptr;
  }
  LiveTail = header;
}

// The released header's own Prev and Next keep their values.
inline void UnlinkLiveBlock(BlockHeader* header) {
  // Only the first block has no Prev: a header that is not listed at all
  // is left alone rather than allowed to corrupt the links.
  if (header != LiveHead && header->Prev == nullptr) return;
  if (header == LiveHead) {
    LiveHead = header->Next;
    if (LiveHead == nullptr) {
      LiveTail = nullptr;
    } else {
      LiveHead->Prev = nullptr;
    }
  } else if (header->Next != nullptr) {
    header->Next->Prev = header->Prev;
    header->Prev->Next = header->Next;
  } else {
    header->Prev->Next = nullptr;
    LiveTail = header->Prev;
  }
}

bool IsIdFree(uint32_t id);
