// Fiber-local storage over POSIX thread-specific keys, whose destructors
// are the callbacks at thread exit.
#include "platform/fiber_storage.h"

#include <pthread.h>

#include "platform/errors.h"

namespace {

// pthread_key_t values are small numbers; FLS_OUT_OF_INDEXES is never one.
bool ValidIndex(DWORD index) { return index != FLS_OUT_OF_INDEXES; }

}  // namespace

PLATFORM_API DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback) {
  pthread_key_t key;
  if (pthread_key_create(&key, callback) != 0) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FLS_OUT_OF_INDEXES;
  }
  return static_cast<DWORD>(key);
}

PLATFORM_API BOOL FlsSetValue(DWORD index, LPVOID value) {
  if (!ValidIndex(index) || pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

PLATFORM_API LPVOID FlsGetValue(DWORD index) {
  if (!ValidIndex(index)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

PLATFORM_API BOOL FlsFree(DWORD index) {
  if (!ValidIndex(index) || pthread_key_delete(static_cast<pthread_key_t>(index)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
