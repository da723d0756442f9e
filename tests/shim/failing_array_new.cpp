// Replaceable array operators for the unit-test program.
#include "failing_array_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace testalloc {
namespace {
thread_local int tFailAt = -1;
std::atomic<size_t> gCalls{0};
}  // namespace

void FailArrayNewAt(int index) { tFailAt = index; }
size_t ArrayNewCalls() { return gCalls.load(); }

}  // namespace testalloc

void* operator new[](std::size_t size) {
  testalloc::gCalls.fetch_add(1);
  if (testalloc::tFailAt == 0) {
    testalloc::tFailAt = -1;
    return nullptr;
  }
  if (testalloc::tFailAt > 0) --testalloc::tFailAt;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
