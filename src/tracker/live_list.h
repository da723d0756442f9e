// The live-block list: every live tracked block, doubly linked through the
// headers in allocation order (LiveHead the oldest), under LiveListLock.
#pragma once

#include "platform/sync.h"
#include "tracker/collector.h"
#include "tracker/block_header.h"

// Names for the fields of one cache-line-aligned record (live_list.cpp).
extern BlockHeader*& LiveHead;
extern BlockHeader*& LiveTail;
extern CRITICAL_SECTION& LiveListLock;

// Initialises LiveListLock unless LockReady says it is; safe when first
// calls race. The check is inline: every tracked call makes it.
void InitializeLiveListLock();
inline void EnsureLiveListLock() {
  if (!LockReady.load(std::memory_order_acquire)) InitializeLiveListLock();
}
// Appends at the tail / unlinks; the caller holds the lock, or the
// collector is torn down and no lock exists.
void LinkLiveBlock(BlockHeader* header);
void UnlinkLiveBlock(BlockHeader* header);
bool IsIdFree(uint32_t id);
