// The live-block list's record and the first initialisation of its lock.
// Append and unlink (live_list.h) take constant time, so LiveListLock is
// held only for a few pointer writes.
#include "tracker/live_list.h"

#include <mutex>

#include "tracker/collector.h"

LiveListState LiveListRecord;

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

// Walks without the lock, as the interface promises nothing more.
bool IsIdFree(uint32_t id) {
  if (id == 0) return true;
  for (const BlockHeader* block = LiveHead; block != nullptr; block = block->Next) {
    if (block->Id == id) return false;
  }
  return true;
}
