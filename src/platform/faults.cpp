// Armed faults live in a small fixed table under a mutex; the
// common case (nothing armed) is one relaxed load.
#include "platform/faults.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

struct ArmedFault {
  char Operation[64];
  // Matching calls still to let through: armed with 2, the first two FaultHit calls return FALSE
  // and the third hits.
  DWORD Skip;
  DWORD Error;
  bool InUse;
};

constexpr int kMaxFaults = 32;
ArmedFault gFaults[kMaxFaults];
pthread_mutex_t gFaultLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

extern "C" {
int ArmedFaultCount = 0;
}

PLATFORM_API BOOL InjectFault(const char* operation, DWORD skip, DWORD error) {
  if (operation == nullptr || std::strlen(operation) >= sizeof(ArmedFault::Operation)) return FALSE;
  pthread_mutex_lock(&gFaultLock);
  BOOL armed = FALSE;
  for (ArmedFault& fault : gFaults) {
    if (fault.InUse) continue;
    std::strcpy(fault.Operation, operation);
    fault.Skip = skip;
    fault.Error = error;
    fault.InUse = true;
    __atomic_fetch_add(&ArmedFaultCount, 1, __ATOMIC_SEQ_CST);
    armed = TRUE;
    break;
  }
  pthread_mutex_unlock(&gFaultLock);
  return armed;
}

PLATFORM_API void ClearFaults(void) {
  pthread_mutex_lock(&gFaultLock);
  for (ArmedFault& fault : gFaults) fault.InUse = false;
  __atomic_store_n(&ArmedFaultCount, 0, __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&gFaultLock);
}

PLATFORM_API BOOL FaultHit(const char* operation, DWORD* error) {
  if (__atomic_load_n(&ArmedFaultCount, __ATOMIC_RELAXED) == 0) return FALSE;
  BOOL hit = FALSE;
  DWORD code = 0;
  pthread_mutex_lock(&gFaultLock);
  for (ArmedFault& fault : gFaults) {
    if (!fault.InUse || std::strcmp(fault.Operation, operation) != 0) continue;
    if (fault.Skip > 0) {
      --fault.Skip;
      break;
    }
    fault.InUse = false;
    __atomic_fetch_sub(&ArmedFaultCount, 1, __ATOMIC_SEQ_CST);
    code = fault.Error;
    hit = TRUE;
    break;
  }
  pthread_mutex_unlock(&gFaultLock);
  if (hit && code == FAULT_KILLS_PROCESS) {
    // SIGKILL cannot be caught or blocked and ends every thread at once;
    // nothing after this point of the operation runs.
    for (;;) kill(getpid(), SIGKILL);
  }
  if (hit && error != nullptr) *error = code;
  return hit;
}
