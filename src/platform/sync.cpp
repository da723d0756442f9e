// Critical sections over a futex word, file locks over open file
// description locks, process identity, and atomic counters over the
// compiler's atomics.
#include "platform/sync.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/kernel_object.h"

namespace {

constexpr int kFree = 0;
constexpr int kHeld = 1;
constexpr int kHeldWithSleepers = 2;

ULONG_PTR CurrentThread() { return CriticalSectionThread(); }

// Spinning only helps when the owner runs on another processor meanwhile.
DWORD EffectiveSpin(DWORD spinCount) {
  static const bool several = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return several ? (spinCount & 0x7FFFFFFFu) : 0;
}

void SleepOn(int* word) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr, 0);
}

void WakeOne(int* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

bool TryTake(LPCRITICAL_SECTION section) {
  int expected = kFree;
  return __atomic_compare_exchange_n(&section->LockWord, &expected, kHeld, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

// The section is held by another thread: look at it up to the spin count,
// then sleep until a leave wakes this thread. A thread that slept takes the
// section marked as having sleepers, since others may still sleep on it.
void TakeContended(LPCRITICAL_SECTION section) {
  for (ULONG_PTR spin = __atomic_load_n(&section->SpinCount, __ATOMIC_RELAXED); spin > 0; --spin) {
    if (__atomic_load_n(&section->LockWord, __ATOMIC_RELAXED) == kFree && TryTake(section)) return;
    __builtin_ia32_pause();
  }
  int seen = __atomic_exchange_n(&section->LockWord, kHeldWithSleepers, __ATOMIC_ACQUIRE);
  while (seen != kFree) {
    SleepOn(&section->LockWord);
    seen = __atomic_exchange_n(&section->LockWord, kHeldWithSleepers, __ATOMIC_ACQUIRE);
  }
}

void BecomeOwner(LPCRITICAL_SECTION section, ULONG_PTR self) {
  __atomic_store_n(&section->OwningThread, self, __ATOMIC_RELAXED);
  section->RecursionCount = 1;
}

// Only the owner itself can find its own id in OwningThread, so a relaxed
// read is enough to tell a re-entry from a wait.
bool OwnedBy(LPCRITICAL_SECTION section, ULONG_PTR self) {
  return __atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED) == self;
}

}  // namespace

PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  InitializeCriticalSectionAndSpinCount(section, kDefaultCriticalSectionSpin);
}

PLATFORM_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  section->LockWord = kFree;
  section->RecursionCount = 0;
  section->OwningThread = 0;
  section->SpinCount = EffectiveSpin(spinCount);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  return TRUE;
}

PLATFORM_API DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  return static_cast<DWORD>(
      __atomic_exchange_n(&section->SpinCount, ULONG_PTR{EffectiveSpin(spinCount)}, __ATOMIC_RELAXED));
}

PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION section) {
  EnterCriticalSectionInline(section);
}

// The inline half found the section taken: by this thread (a re-entry) or
// by another, whom it waits for.
PLATFORM_API void EnterCriticalSectionContended(LPCRITICAL_SECTION section) {
  const ULONG_PTR self = CurrentThread();
  if (OwnedBy(section, self)) {
    ++section->RecursionCount;
    return;
  }
  TakeContended(section);
  BecomeOwner(section, self);
}

PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  const ULONG_PTR self = CurrentThread();
  if (TryTake(section)) {
    BecomeOwner(section, self);
    return TRUE;
  }
  if (OwnedBy(section, self)) {
    ++section->RecursionCount;
    return TRUE;
  }
  return FALSE;
}

PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  LeaveCriticalSectionInline(section);
}

PLATFORM_API void WakeCriticalSectionSleeper(LPCRITICAL_SECTION section) { WakeOne(&section->LockWord); }

PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  section->LockWord = kFree;
  section->RecursionCount = 0;
  section->OwningThread = 0;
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

PLATFORM_API BOOL ProcessIdExists(DWORD processId) {
  if (processId == 0 || processId > static_cast<DWORD>(INT32_MAX)) return FALSE;
  // EPERM: it exists, and belongs to someone this process may not signal.
  return kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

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

namespace {

// Open file description locks (F_OFD_*) belong to the description, like a
// lock of the platform to its handle, and go with its last descriptor:
// at CloseHandle or when the process ends. Process-associated fcntl locks
// would instead vanish at any close of the file anywhere in the process.
BOOL ChangeFileLock(HANDLE file, short type, bool wait, DWORD bytesLow, DWORD bytesHigh,
                    LPOVERLAPPED overlapped) {
  const uint64_t length = (uint64_t{bytesHigh} << 32) | bytesLow;
  if (overlapped == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t offset = (uint64_t{overlapped->OffsetHigh} << 32) | overlapped->Offset;
  KernelObject* object = KernelObjectFromHandle(file, KernelObjectFile);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  // Past the largest offset the kernel takes is "to the end and beyond".
  range.l_len = length > static_cast<uint64_t>(INT64_MAX) - offset ? 0 : static_cast<off_t>(length);
  range.l_pid = 0;
  int result;
  do {
    result = fcntl(object->Fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  } while (result != 0 && errno == EINTR);
  const int error = errno;
  ReleaseKernelObject(object);
  if (result == 0) return TRUE;
  switch (error) {
    case EAGAIN:
    case EACCES:
      SetLastError(ERROR_LOCK_VIOLATION);
      break;
    case EBADF:  // the handle's access does not allow this kind of lock
      SetLastError(ERROR_ACCESS_DENIED);
      break;
    case ENOLCK:
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      break;
  }
  return FALSE;
}

}  // namespace

PLATFORM_API BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                             LPOVERLAPPED overlapped) {
  DWORD injected = ERROR_SUCCESS;
  if (FaultHit("LockFileEx", &injected)) {
    SetLastError(injected);
    return FALSE;
  }
  if (reserved != 0 || (flags & ~(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const short type = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0 ? F_WRLCK : F_RDLCK;
  return ChangeFileLock(file, type, (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0, bytesLow, bytesHigh,
                        overlapped);
}

PLATFORM_API BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                               LPOVERLAPPED overlapped) {
  if (reserved != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return ChangeFileLock(file, F_UNLCK, false, bytesLow, bytesHigh, overlapped);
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
