// The spooler's EnumPortsW, answered by whichever process plays the spooler.
#include "platform/spooler.h"

#include <atomic>

#include "platform/errors.h"

namespace {
// Forwards port enumeration to one process-wide handler that can be swapped at any time, and fails
// while none is set.
std::atomic<EnumPortsWFn> gEnumPortsHandler{nullptr};
}

PLATFORM_API BOOL EnumPortsW(LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf,
                             LPDWORD pcbNeeded, LPDWORD pcReturned) {
  // Loaded once, so a concurrent removal cannot slip between the null check and the call.
  EnumPortsWFn handler = gEnumPortsHandler.load(std::memory_order_acquire);
  if (handler == nullptr) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return FALSE;
  }
  return handler(pName, Level, pPorts, cbBuf, pcbNeeded, pcReturned);
}

PLATFORM_API EnumPortsWFn SetEnumPortsWHandler(EnumPortsWFn handler) {
  return gEnumPortsHandler.exchange(handler, std::memory_order_acq_rel);
}
