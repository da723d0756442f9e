// The shim's allocation and release helpers over the library's operators.
#include "shim/allocation.h"

#include <new>

namespace portshim {

void* ShimAllocate(size_t size) {
  if (size == 0 || size > kLargestAllocation) return nullptr;
  // The library's operator new[] returns null instead of throwing; the
  // shim is built with -fcheck-new so the null test below is kept.
  return ::operator new[](size);
}

void ShimRelease(void* block) {
  if (block == nullptr) return;
  ::operator delete[](block);
}

}  // namespace portshim
