// Fault injection for tests.
//
// Every platform operation that can fail asks FaultHit with its own name
// ("CopyFileW", "LoadLibraryW", "VirtualAlloc", ...) before it does any
// work. A test arms a fault with InjectFault(name, skip, error): the call
// after `skip` further calls of that operation fails with `error` (its last
// error, or its returned code for operations that return one), once. Faults
// are process-wide; ClearFaults disarms them all. Armed faults are kept in
// fixed storage; arming more than it holds returns FALSE.
//
// ArmedFaultCount is the number of faults armed now. A caller's inline fast
// path reads it with one relaxed atomic load and asks FaultHit only when it
// is not 0; only this library writes it.
#pragma once

#include "platform/win_types.h"

PLATFORM_API int ArmedFaultCount;

// No error code: the error of a fault that ends the process where it fires.
#define FAULT_KILLS_PROCESS 0xFFFFFFFFu

PLATFORM_API BOOL InjectFault(const char* operation, DWORD skip, DWORD error);
PLATFORM_API void ClearFaults(void);
// TRUE when a fault for `operation` fires now; *error receives its code.
PLATFORM_API BOOL FaultHit(const char* operation, DWORD* error);
