// Critical sections, reader/writer locks, file locks, process identity, and
// atomic counters.
//
// CRITICAL_SECTION is recursive, as on the platform: the owning thread may
// enter it again and must leave it as often. A thread that finds the
// section held by another spins first: it looks at the section up to its
// spin count times, pausing the processor between looks, and takes it as
// soon as it is free; only when the count runs out does it sleep until the
// owner leaves. A short hold by another thread therefore costs no system
// call. Entering a free section and leaving one that nobody waits for are
// one atomic instruction each and never enter the kernel.
//
// InitializeCriticalSectionAndSpinCount sets the spin count (the high bit,
// which once asked for resources to be allocated up front, is ignored) and
// always succeeds; InitializeCriticalSection uses kDefaultCriticalSectionSpin.
// SetCriticalSectionSpinCount changes it on a section in use and returns
// the old count. With a single processor online no thread can leave the
// section while another spins, so the count is then 0 whatever was asked.
//
// EnterCriticalSectionInline and LeaveCriticalSectionInline behave exactly
// as EnterCriticalSection and LeaveCriticalSection and may be mixed with
// them on one section; they put the uncontended cases (taking a free
// section, leaving one that nobody sleeps on) into the caller, so those
// cost the atomic instruction and no call into this library. A held
// section, a re-entry and a leave that must wake a sleeper go to the
// library's EnterCriticalSectionContended and WakeCriticalSectionSleeper,
// which callers do not use directly. The owner is named by its thread
// pointer, which is unique among running threads and read without a call.
//
// InitializeCriticalSection on a section that is initialised already,
// Enter/Leave on one that is not, and Leave by a non-owner are caller errors
// and are not diagnosed. No call here sets the last error or allocates,
// except the file locks below, whose contract is beside them.
#pragma once

#include <pthread.h>

#include "platform/win_types.h"

struct CRITICAL_SECTION {
  int LockWord;             // 0 free, 1 held, 2 held and a thread may sleep on it
  LONG RecursionCount;      // entries of the owner, written by the owner only
  ULONG_PTR OwningThread;   // the owner's thread, 0 while free
  ULONG_PTR SpinCount;      // looks at a held section before sleeping
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

inline constexpr DWORD kDefaultCriticalSectionSpin = 256;

PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
PLATFORM_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
PLATFORM_API DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION section);
PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION section);
PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION section);

PLATFORM_API void EnterCriticalSectionContended(LPCRITICAL_SECTION section);
PLATFORM_API void WakeCriticalSectionSleeper(LPCRITICAL_SECTION section);

inline ULONG_PTR CriticalSectionThread() {
  return reinterpret_cast<ULONG_PTR>(__builtin_thread_pointer());
}

inline void EnterCriticalSectionInline(LPCRITICAL_SECTION section) {
  int expected = 0;
  if (__builtin_expect(__atomic_compare_exchange_n(&section->LockWord, &expected, 1, false,
                                                   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                       1)) {
    __atomic_store_n(&section->OwningThread, CriticalSectionThread(), __ATOMIC_RELAXED);
    section->RecursionCount = 1;
    return;
  }
  EnterCriticalSectionContended(section);
}

inline void LeaveCriticalSectionInline(LPCRITICAL_SECTION section) {
  if (--section->RecursionCount > 0) return;
  __atomic_store_n(&section->OwningThread, ULONG_PTR{0}, __ATOMIC_RELAXED);
  if (__builtin_expect(__atomic_exchange_n(&section->LockWord, 0, __ATOMIC_RELEASE) == 2, 0)) {
    WakeCriticalSectionSleeper(section);
  }
}

// Slim reader/writer locks: many shared holders or one exclusive holder,
// neither recursive. Writers are preferred: once a writer waits, new shared
// acquisitions wait too, so a thread must never acquire a lock it already
// holds (shared included). SRWLOCK_INIT initialises a static lock; the
// lock needs no deletion.
struct SRWLOCK {
  pthread_rwlock_t Lock;
};
typedef SRWLOCK* PSRWLOCK;
#define SRWLOCK_INIT {PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP}

PLATFORM_API void InitializeSRWLock(PSRWLOCK lock);
PLATFORM_API void AcquireSRWLockShared(PSRWLOCK lock);
PLATFORM_API void ReleaseSRWLockShared(PSRWLOCK lock);
PLATFORM_API void AcquireSRWLockExclusive(PSRWLOCK lock);
PLATFORM_API void ReleaseSRWLockExclusive(PSRWLOCK lock);

PLATFORM_API DWORD GetCurrentProcessId(void);
PLATFORM_API DWORD GetCurrentThreadId(void);
// A pseudo handle standing for the current process.
PLATFORM_API HANDLE GetCurrentProcess(void);

// Whether a process with this id exists now, any user's (one that ended
// and was not yet waited for counts too). The platform asks OpenProcess;
// here OpenProcess opens the current process only, and this answers from
// the kernel (kill with no signal). An id is reused once its process is
// gone, so "exists" may name a newer process than the one a caller noted.
PLATFORM_API BOOL ProcessIdExists(DWORD processId);

#define PROCESS_QUERY_INFORMATION 0x0400u
// OpenProcess opens the current process only; any other id fails with
// ERROR_INVALID_PARAMETER. The handle is closed with CloseHandle (files.h).
PLATFORM_API HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);

// Locks on byte ranges of a file, between processes and between handles.
//
// LockFileEx locks `bytesLow`/`bytesHigh` bytes of an open file from the
// offset that `overlapped` names (Offset, OffsetHigh; hEvent is not used
// and nothing is asynchronous), shared or, with LOCKFILE_EXCLUSIVE_LOCK,
// exclusive. Without LOCKFILE_FAIL_IMMEDIATELY it waits until the range is
// free; with it a range locked elsewhere fails at once with
// ERROR_LOCK_VIOLATION. A lock belongs to the handle (an open file
// description), as on the platform: another handle of the same file
// conflicts with it even in the same process, and it ends with
// UnlockFileEx, with CloseHandle, or with the process, however the process
// ends (a process killed while it holds a lock leaves the range free). It
// differs from the platform in one point: locking a range again through the
// same handle merges with the lock already held there instead of failing.
// An exclusive lock needs a handle opened with GENERIC_WRITE
// (ERROR_ACCESS_DENIED otherwise), a shared one GENERIC_READ. A handle that
// names no open file gives ERROR_INVALID_HANDLE; no overlapped record, a
// range of 0 bytes or flags the call does not know give
// ERROR_INVALID_PARAMETER; UnlockFileEx of a range that holds no lock of
// this handle succeeds. Both set the last error on failure and never
// allocate; LockFileEx asks FaultHit("LockFileEx") before it waits.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;
#define LOCKFILE_FAIL_IMMEDIATELY 0x1u
#define LOCKFILE_EXCLUSIVE_LOCK 0x2u

PLATFORM_API BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                             LPOVERLAPPED overlapped);
PLATFORM_API BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                               LPOVERLAPPED overlapped);

// Sequentially consistent 32-bit increments and exchanges.
PLATFORM_API LONG InterlockedIncrement(LONG volatile* addend);
PLATFORM_API LONG InterlockedDecrement(LONG volatile* addend);
PLATFORM_API LONG InterlockedExchange(LONG volatile* target, LONG value);
PLATFORM_API LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand);
