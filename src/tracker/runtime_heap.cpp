// Run-time heap helpers: bounded counts, fixed sizes, release and zeroing.
#include "tracker/runtime_heap.h"

#include <cstdlib>
#include <cstring>

namespace {

// kMaxBoundedCount itself is still accepted; one more is refused.
bool CountAccepted(uint32_t count) { return count != 0 && count <= kMaxBoundedCount; }

}  // namespace

void* AllocateBounded(uint32_t count) { return CountAccepted(count) ? std::malloc(count) : nullptr; }

void* AllocateBoundedZeroed(uint32_t count) {
  return CountAccepted(count) ? std::calloc(1, count) : nullptr;
}

void* AllocateBoundedSigned(int32_t count) {
  // A negative count would also fail the bound after the cast, since it becomes at least
  // 2147483648; the test states the rule directly.
  return count < 0 ? nullptr : AllocateBounded(static_cast<uint32_t>(count));
}

void* AllocateBoundedZeroedSigned(int32_t count) {
  return count < 0 ? nullptr : AllocateBoundedZeroed(static_cast<uint32_t>(count));
}

void* AllocateNonZero(std::size_t size) { return size != 0 ? std::malloc(size) : nullptr; }

void* Allocate8() { return std::malloc(8); }

void* Allocate16() { return std::malloc(16); }

void* Allocate512() { return std::malloc(512); }

void ReleaseBlock(void* block) { std::free(block); }

void ReleaseAndClear(void** place) {
  // This guards the place itself; a null *place needs no test because free ignores null.
  if (place == nullptr) return;
  std::free(*place);
  *place = nullptr;
}

void ZeroBuffer(void* buffer, std::size_t length) {
  if (buffer != nullptr && length != 0) std::memset(buffer, 0, length);
}

uint64_t RoundUpTo16(uint64_t size) {
  uint64_t rounded = 0;
  // Adding 15 and clearing the low four bits turns 17 into 32 and leaves 16 at 16. Sizes above
  // 2^64 - 16 overflow the sum and give 0.
  if (__builtin_add_overflow(size, 15u, &rounded)) return 0;
  return rounded & ~uint64_t{15};
}
