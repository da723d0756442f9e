// The one allocation helper and the one release helper of the shim.
//
// Every object of the shim (the MonitorShim, the saved initialisation record,
// handle records, list nodes, entries, names, version blocks) comes from
// ShimAllocate and goes back through ShimRelease. Both reach the library's
// global array operators, which the allocation tracker owns; they never
// throw, and null means no memory. Memory from operator new[] must go back
// through operator delete[]: the tracker checks the form.
#pragma once

#include <cstddef>

namespace portshim {

// Sizes of 0 and above this bound are refused before the operator is asked.
inline constexpr size_t kLargestAllocation = 0x7FFDEF00u;

// Null for a refused size or when the operator has no memory.
void* ShimAllocate(size_t size);
// Null is ignored.
void ShimRelease(void* block);

}  // namespace portshim
