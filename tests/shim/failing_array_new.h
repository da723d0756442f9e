// The unit-test program's own array operators, which the shim's objects
// linked into it call: they count calls and can be told to give null for
// the Nth one on this thread, the way the library's operators report no
// memory, and can log them.
#pragma once

#include <cstddef>
#include <vector>

namespace testalloc {

// The `index`-th array allocation from now on this thread (0: the next one)
// gives null; -1 disarms.
void FailArrayNewAt(int index);
size_t ArrayNewCalls();

// While watching, every array allocation and release of this thread is
// logged in order, so a test can tell which blocks were alive together.
struct ArrayEvent {
  bool Release;
  void* Block;
  size_t Size;  // 0 for a release
};
void WatchArrays(bool on);
std::vector<ArrayEvent> WatchedArrays();

}  // namespace testalloc
