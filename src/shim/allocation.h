// The one allocation helper and the one release helper of the shim.
//
// Every object of the shim (the MonitorShim, the saved initialisation record,
// handle records, list nodes, entries, names, version blocks) comes from
// ShimAllocate and goes back through ShimRelease. Both reach the library's
// global array operators, which the allocation tracker owns; they never
// throw, and null means no memory. Memory from operator new[] must go back
// through operator delete[]: the tracker checks the form.
//
// Both helpers are always inlined, so the call of the operator is made from
// the function that wants the memory: the tracker records the return address
// of that call as the block's owner, and a leak report then names the port
// open, the Xcv open or the upgrade rather than this helper.
#pragma once

#include <cstddef>
#include <new>

namespace portshim {

// Sizes of 0 and above this bound are refused before the operator is asked.
inline constexpr size_t kLargestAllocation = 0x7FFDEF00u;

// Null for a refused size or when the operator has no memory.
[[gnu::always_inline]] inline void* ShimAllocate(size_t size) {
  if (size == 0 || size > kLargestAllocation) return nullptr;
  void* block = ::operator new[](size);
  // The library's operator new[] returns null instead of throwing. A
  // compiler may take the throwing operator's result as never null (unless
  // -fcheck-new, which not every includer has), and would then drop the
  // callers' null tests; the empty asm hides what the pointer can be.
  asm("" : "+r"(block));
  return block;
}

// Null is ignored.
[[gnu::always_inline]] inline void ShimRelease(void* block) {
  if (block == nullptr) return;
  ::operator delete[](block);
}

}  // namespace portshim
