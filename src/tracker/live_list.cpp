// The live-block list and its lock. Append and unlink take constant time,
// so LiveListLock is held only for a few pointer writes.
#include "tracker/live_list.h"

#include <mutex>

#include "tracker/collector.h"

namespace {

// Every append and unlink writes the lock and the list's ends together, so
// they share one cache line, and nothing that other code writes lies on it.
struct alignas(64) LiveListState {
  CRITICAL_SECTION Lock;
  BlockHeader* Head;
  BlockHeader* Tail;
};
LiveListState gLive;

}  // namespace

BlockHeader*& LiveHead = gLive.Head;
BlockHeader*& LiveTail = gLive.Tail;
CRITICAL_SECTION& LiveListLock = gLive.Lock;

namespace {

// Chosen here: the first initialisation of the lock is serialised by a
// mutex that needs no initialisation itself, with LockReady checked again
// inside it. call_once would not do: the collector's teardown deletes the
// lock and clears LockReady, and a later active period initialises it anew.
std::mutex gLockInitMutex;

// A hold is a few pointer writes plus the cache lines they need; waiting
// for one costs far less than a sleep and a wake.
constexpr DWORD kLiveListSpinCount = 32;

}  // namespace

void InitializeLiveListLock() {
  std::lock_guard<std::mutex> guard(gLockInitMutex);
  if (LockReady.load(std::memory_order_acquire)) return;
  InitializeCriticalSectionAndSpinCount(&LiveListLock, kLiveListSpinCount);
  LockReady.store(true, std::memory_order_release);
}

void LinkLiveBlock(BlockHeader* header) {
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
void UnlinkLiveBlock(BlockHeader* header) {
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

// Walks without the lock, as the interface promises nothing more.
bool IsIdFree(uint32_t id) {
  if (id == 0) return true;
  for (const BlockHeader* block = LiveHead; block != nullptr; block = block->Next) {
    if (block->Id == id) return false;
  }
  return true;
}
