// Critical sections, process identity and atomic counters over pthreads and
// the compiler's atomics.
#include "platform/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/kernel_object.h"

// Carries locks, process and thread ids and atomic counters over to pthreads, the kernel and the
// compiler's built-ins. The state of a lock or counter lives in the caller's own object, so a lock
// must be initialised before its first use and must stay at its address while in use. OpenProcess
// differs: it makes a kernel object, and reports failure through the last error.
PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  // Recursive, because the platform's critical sections are: the owner may
  // enter again (a list walk that allocates, say) without deadlocking.
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->Mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_lock(&section->Mutex);
}

PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  // The owner's own try succeeds too and adds a level, which needs its own LeaveCriticalSection.
  return pthread_mutex_trylock(&section->Mutex) == 0 ? TRUE : FALSE;
}

PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_unlock(&section->Mutex);
}

PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_destroy(&section->Mutex);
}

PLATFORM_API void InitializeSRWLock(PSRWLOCK lock) {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // The NONRECURSIVE kind is needed: glibc treats plain PREFER_WRITER_NP like reader preference,
  // so steady readers could starve a writer. It also matches SRWLOCK_INIT.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock->Lock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

PLATFORM_API void AcquireSRWLockShared(PSRWLOCK lock) { pthread_rwlock_rdlock(&lock->Lock); }

PLATFORM_API void ReleaseSRWLockShared(PSRWLOCK lock) { pthread_rwlock_unlock(&lock->Lock); }

PLATFORM_API void AcquireSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_wrlock(&lock->Lock); }

PLATFORM_API void ReleaseSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_unlock(&lock->Lock); }

PLATFORM_API DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

PLATFORM_API DWORD GetCurrentThreadId(void) {
  return static_cast<DWORD>(syscall(SYS_gettid));
}

// SymInitialize accepts this value by comparison, without looking up a kernel object.
PLATFORM_API HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(intptr_t{-1}); }

PLATFORM_API HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
  DWORD injected = ERROR_SUCCESS;
  if (FaultHit("OpenProcess", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  if (processId != GetCurrentProcessId()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  KernelObject* process = NewKernelObject(KernelObjectProcess, -1);
  if (process == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return process;
}

PLATFORM_API LONG InterlockedIncrement(LONG volatile* addend) {
  // Gives the value after the addition; overflow wraps.
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

PLATFORM_API LONG InterlockedDecrement(LONG volatile* addend) {
  // Gives the new value, so exactly one of several threads counting down to 0 sees the 0.
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

PLATFORM_API LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

PLATFORM_API LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange,
                                             LONG comparand) {
  // On a mismatch the built-in writes the value it found into comparand, so comparand ends as the
  // old value either way. With comparand 5 and exchange 9, a target of 5 becomes 9 and 5 is
  // returned; a target of 7 stays and 7 is returned.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
