// Fiber-local storage: a pointer-wide value per thread under an index, with
// a callback that receives a thread's value when that thread ends.
//
// Threads are the only fibers here. FlsAlloc gives an index or
// FLS_OUT_OF_INDEXES (last error ERROR_NO_MORE_ITEMS); FlsSetValue
// and FlsGetValue on an index that was not allocated fail with
// ERROR_INVALID_PARAMETER (FlsGetValue then answers null). When a thread
// ends, the callback runs on it for a non-null value, which is null again
// by then; the callback may set a value again, and then runs once more, a
// few times at most. FlsFree releases the index without running callbacks:
// unlike the platform's, the values other threads still hold are dropped
// unseen, so a library that frees its index at unload must not need them.
// A callback must not belong to a library that is unloaded before its
// index is freed. Nothing here allocates through the shim's operators;
// FlsSetValue may use the run-time heap once per thread and index.
#pragma once

#include "platform/win_types.h"

typedef void (*PFLS_CALLBACK_FUNCTION)(LPVOID value);

#define FLS_OUT_OF_INDEXES 0xFFFFFFFFu

PLATFORM_API DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback);
PLATFORM_API BOOL FlsSetValue(DWORD index, LPVOID value);
PLATFORM_API LPVOID FlsGetValue(DWORD index);
PLATFORM_API BOOL FlsFree(DWORD index);
