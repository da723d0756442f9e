// FlushProcessWriteBuffers over the membarrier system call.
#include "platform/process_barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

// Registration answers once for the whole process; the static's guarded
// initialisation makes concurrent first calls wait for it.
bool Registered() {
  static const bool registered = [] {
    long supported = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (supported < 0 || (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return registered;
}

}  // namespace

PLATFORM_API void FlushProcessWriteBuffers(void) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A refused barrier leaves the fence above; a registered process is
  // refused only for invalid arguments, which these are not.
  if (Registered()) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

PLATFORM_API BOOL ProcessWriteBuffersFlushable(void) { return Registered() ? TRUE : FALSE; }
