// FlushProcessWriteBuffers: one memory barrier on every thread of the
// process, so that a rare writer can pair with many readers that use no
// fence of their own (the asymmetric form of Dekker's handshake).
//
// Here the barrier is the kernel's membarrier (private expedited), for which
// the process registers once, at the first call of either function. Where
// the kernel refuses that registration, FlushProcessWriteBuffers is only a
// full barrier on the calling thread, and ProcessWriteBuffersFlushable
// answers FALSE: readers must then fence themselves. Neither function
// allocates, sets the last error or fails otherwise; both may be called
// from any thread at any time.
#pragma once

#include "platform/win_types.h"

PLATFORM_API void FlushProcessWriteBuffers(void);

// TRUE when FlushProcessWriteBuffers reaches every thread of the process.
// The answer does not change once given.
PLATFORM_API BOOL ProcessWriteBuffersFlushable(void);
