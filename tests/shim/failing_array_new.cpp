// Replaceable array operators for the unit-test program.
#include "failing_array_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace testalloc {
namespace {
// A countdown: -1 is disarmed, 0 refuses the next request. After FailArrayNewAt(2) two requests
// succeed while this goes 2, 1, 0, and the third gets null.
thread_local int tFailAt = -1;
std::atomic<size_t> gCalls{0};
thread_local bool tWatching = false;
thread_local std::vector<ArrayEvent>* tEvents = nullptr;

// The log's own growth must not log itself.
void Log(bool release, void* block, size_t size) {
  if (!tWatching || tEvents == nullptr) return;
  tWatching = false;
  tEvents->push_back({release, block, size});
  tWatching = true;
}
}  // namespace

void FailArrayNewAt(int index) { tFailAt = index; }
size_t ArrayNewCalls() { return gCalls.load(); }

void WatchArrays(bool on) {
  if (on) {
    // Turning watching on starts an empty log; turning it off keeps the events, so WatchedArrays
    // can still read them.
    delete tEvents;
    tEvents = new std::vector<ArrayEvent>;
  }
  tWatching = on;
}

std::vector<ArrayEvent> WatchedArrays() {
  return tEvents != nullptr ? *tEvents : std::vector<ArrayEvent>{};
}

}  // namespace testalloc

void* operator new[](std::size_t size) {
  // Counted before the refusal, so a request that gets null raises ArrayNewCalls too.
  testalloc::gCalls.fetch_add(1);
  if (testalloc::tFailAt == 0) {
    // Disarmed before returning, so one call of FailArrayNewAt refuses a single request.
    testalloc::tFailAt = -1;
    return nullptr;
  }
  if (testalloc::tFailAt > 0) --testalloc::tFailAt;
  // malloc(0) may return null, which would look like exhausted memory, so a zero-size request
  // takes one byte.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  testalloc::Log(false, block, size);
  return block;
}

void operator delete[](void* block) noexcept {
  testalloc::Log(true, block, 0);
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  testalloc::Log(true, block, 0);
  std::free(block);
}
