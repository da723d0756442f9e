// The unit-test program's own array operators, which the shim's objects
// linked into it call: they count calls and can be told to give null for
// the Nth one on this thread, the way the library's operators report no
// memory.
#pragma once

#include <cstddef>

namespace testalloc {

// The `index`-th array allocation from now on this thread (0: the next one)
// gives null; -1 disarms.
void FailArrayNewAt(int index);
size_t ArrayNewCalls();

}  // namespace testalloc
