// The thread's last error, and names for error codes.
//
// GetLastError/SetLastError keep one DWORD per thread in this library, so the
// value that a monitor sets is the value that the shim and the host read.
// Nothing here allocates or fails. The value is thread-local storage of the
// initial-exec model, so reading or setting it is one load or store; a
// program that does not link this library can still dlopen a module that
// needs it, since glibc keeps a reserve of static TLS for such loads.
// ErrorName gives the symbolic name of a code ("ERROR_INVALID_HANDLE") or
// null for a code it does not know.
#pragma once

#include "platform/win_types.h"

PLATFORM_API DWORD GetLastError(void);
PLATFORM_API void SetLastError(DWORD error);

// The same value as a variable, for the few callers whose every call sets
// it and cannot afford a call into this library to do so (the shim's
// forwarded operations): reading it is GetLastError, writing it is
// SetLastError. Initial-exec from any module of the process.
extern "C" {
[[gnu::tls_model("initial-exec"), gnu::visibility("default")]] extern constinit thread_local DWORD
    ThreadLastError;
}
PLATFORM_API const char* ErrorName(DWORD error);
