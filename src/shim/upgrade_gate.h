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

#include <atomic>
#include <cstdint>

#include "platform/win_types.h"

namespace portshim {

// How long a replacement waits for the calls already inside the real
// monitor before it gives up (it then ends with ERROR_BUSY). A call that
// blocks inside the real monitor, a port write waiting on a device, holds a
// replacement off for at most this long, and every other call for no
// longer than that either.
inline constexpr DWORD kDrainTimeoutMs = 250;

// The shared side's state, visible here so that a forwarded call's enter
// and leave are inlined into it; only upgrade_gate.cpp writes it otherwise.
namespace gate_detail {

// A thread's slot word: the depth of its shared holds in the low bits, and
// what it is. The replacement reads only the depth of linked slots.
inline constexpr uint32_t kDepthMask = 0x00FFFFFFu;
inline constexpr uint32_t kLinked = 1u << 24;     // in the registry
inline constexpr uint32_t kCounted = 1u << 25;    // no slot: uses the shared counter
inline constexpr uint32_t kExclusive = 1u << 26;  // holds the exclusive side

struct GateSlot {
  // Written by its own thread only; read by a replacement.
  std::atomic<uint32_t> Word{0};
  GateSlot* Next = nullptr;
  GateSlot* Prev = nullptr;
};

// The flags word every outermost call reads and only replacements and the
// one-time setup write, on a cache line of its own. Any bit set sends a
// call to the slow path: a replacement waiting, or no process-wide barrier
// (then every call fences itself there). It starts with the fence bit, so
// a call made before the setup is safe too.
inline constexpr uint32_t kWriterWaiting = 1u << 0;
inline constexpr uint32_t kReadersFence = 1u << 1;

struct alignas(64) GateFlags {
  std::atomic<uint32_t> Word{kReadersFence};
};

// Initial-exec: the access is one thread-pointer-relative load, with no
// call into the dynamic linker. Constant-initialised with a trivial
// destructor, so no per-access initialisation check either.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local GateSlot tSlot;
extern constinit GateFlags gFlags;

// A nested call, the first call of a thread, a raised gate, a thread
// without a slot, or readers that fence. `published` says the caller has
// already stored a depth of 1 and found a flag set.
void EnterSlow(GateSlot& slot, bool published);
void LeaveSlow(GateSlot& slot, uint32_t word);

}  // namespace gate_detail

class SharedGate {
 public:
  SharedGate() : Held(true) {
    using namespace gate_detail;
    GateSlot& slot = tSlot;
    if (slot.Word.load(std::memory_order_relaxed) != kLinked) [[unlikely]] {
      EnterSlow(slot, false);
      return;
    }
    slot.Word.store(kLinked | 1, std::memory_order_relaxed);
    // Between the store above and the load below a replacement's
    // process-wide barrier stands in for a fence of this thread's own.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (gFlags.Word.load(std::memory_order_acquire) != 0) [[unlikely]] EnterSlow(slot, true);
  }
  ~SharedGate() { Release(); }
  SharedGate(const SharedGate&) = delete;
  SharedGate& operator=(const SharedGate&) = delete;
  // Leaves early; the destructor then does nothing.
  void Release() {
    using namespace gate_detail;
    if (!Held) return;
    Held = false;
    GateSlot& slot = tSlot;
    uint32_t word = slot.Word.load(std::memory_order_relaxed);
    if (word != (kLinked | 1)) [[unlikely]] {
      LeaveSlow(slot, word);
      return;
    }
    slot.Word.store(kLinked, std::memory_order_release);
  }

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
