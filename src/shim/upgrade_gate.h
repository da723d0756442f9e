// The gate that keeps forwarded calls out of the shim while the real monitor
// is swapped.
//
// Every forwarded operation holds the shared side while it uses the real
// monitor's table or handles; a replacement holds the exclusive side from
// before the unload to after the new monitor is initialised. So no call
// reaches an unloaded library or a half-replaced table, and calls already
// inside the real monitor finish before it is unloaded. The shared side is
// one read lock per outermost call, no exclusive lock on the hot path.
//
// A thread-local depth makes the gate re-entrant for one thread: nested
// forwarded calls (the re-open inside Remap goes through the shim's own open
// operations) take nothing more, and the upgrading thread's own calls pass
// while it holds the exclusive side. The lock prefers writers and is never
// read-locked twice by one thread, so a waiting upgrade cannot be starved
// nor deadlock a nested reader.
#pragma once

namespace portshim {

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

class ExclusiveGate {
 public:
  ExclusiveGate();
  ~ExclusiveGate();
  ExclusiveGate(const ExclusiveGate&) = delete;
  ExclusiveGate& operator=(const ExclusiveGate&) = delete;
  // False when this thread was inside a forwarded call already.
  bool Holds() const { return Held; }
  void Release();

 private:
  bool Held;
};

// Whether this thread is inside a forwarded call or a replacement now.
bool ThreadHoldsGate();

}  // namespace portshim
