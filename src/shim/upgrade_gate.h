// The gate that keeps forwarded calls out of the shim while the real monitor
// is swapped.
//
// Every forwarded operation holds the shared side while it uses the real
// monitor's table or handles; a replacement holds the exclusive side from
// the unload to after the new monitor is initialised. So no call reaches an
// unloaded library or a half-replaced table, and calls already inside the
// real monitor finish before it is unloaded.
//
// The shared side costs an outermost call two plain stores into its own
// thread's slot and one read of a flag that only replacements write: no
// locked instruction, no system call, no allocation. The exclusive side
// pays instead: it raises the flag, forces a memory barrier on every thread
// of the process, and then waits for the slots that still say "inside".
// Where the process-wide barrier is not available the shared side adds a
// full fence of its own, and the gate stays correct.
//
// A thread's slot is thread-local storage of the initial-exec model: the
// shim's few bytes come from the static TLS reserve that glibc keeps for
// libraries loaded later with dlopen, so the shim can be loaded by a
// program that links neither it nor the platform library. The slot joins
// the gate's registry at the thread's first call (the one step that takes a
// lock) and leaves it when the thread ends.
//
// A per-thread depth makes the gate re-entrant for one thread: nested
// forwarded calls (the re-open inside Remap goes through the shim's own open
// operations) take nothing more, and the replacing thread's own calls pass
// while it holds the exclusive side.
#pragma once

#include "platform/win_types.h"

namespace portshim {

// How long a replacement waits for the calls already inside the real
// monitor before it gives up (it then ends with ERROR_BUSY). A call that
// blocks inside the real monitor, a port write waiting on a device, holds a
// replacement off for at most this long, and every other call for no
// longer than that either.
inline constexpr DWORD kDrainTimeoutMs = 250;

class SharedGate {
 public:
  SharedGate();
  ~SharedGate();
  SharedGate(const SharedGate&) = delete;
  SharedGate& operator=(const SharedGate&) = delete;
  // Leaves early; the destructor then does nothing.
  void Release();

 private:
  bool Held;
};

// Raises the gate so that new outermost calls wait, then waits at most
// drainTimeoutMs for the calls already inside to leave. When they do not,
// the gate is lowered again at once and the held calls go on: Holds() is
// false and TimedOut() true. Holds() false with TimedOut() false means that
// this thread was inside a forwarded call already and could not wait for
// itself. One replacement holds the gate at a time; a second one waits for
// the first to release it.
class ExclusiveGate {
 public:
  explicit ExclusiveGate(DWORD drainTimeoutMs = kDrainTimeoutMs);
  ~ExclusiveGate();
  ExclusiveGate(const ExclusiveGate&) = delete;
  ExclusiveGate& operator=(const ExclusiveGate&) = delete;
  bool Holds() const { return Held; }
  bool TimedOut() const { return DrainTimedOut; }
  void Release();

 private:
  bool Held;
  bool DrainTimedOut;
};

// Whether this thread is inside a forwarded call or a replacement now.
bool ThreadHoldsGate();

}  // namespace portshim
