// Verification of the guard areas around a tracked block, and the
// process-wide debugger flags that decide whether a damaged guard breaks.
#include "tracker/guard_check.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/debugger.h"
#include "platform/modules.h"
#include "tracker/block_allocator.h"
#include "tracker/report_block.h"
#include "tracker/tracker_settings.h"

namespace {

std::atomic<bool> DebuggerChecked{false};
std::atomic<bool> DebuggerPresent{false};

using IsDebuggerPresentFunction = BOOL (*)();

// The longest guard, a tail guard with 15 bytes of slack, in its intact
// state.
constexpr std::size_t kLongestGuard = kGuardSize + 15;
struct IntactGuard {
  uint8_t Bytes[kLongestGuard];
  constexpr IntactGuard() : Bytes() {
    for (uint8_t& byte : Bytes) byte = kGuardByte;
  }
};
constexpr IntactGuard kIntactGuard;

// Whether every one of `length` bytes holds the guard byte. The answer is
// the byte-by-byte one; one comparison with an intact guard keeps the check
// of an intact block (768 to 783 bytes per release) cheap.
bool GuardIntact(const uint8_t* guard, uint64_t length) {
  while (length > kLongestGuard) {
    if (std::memcmp(guard, kIntactGuard.Bytes, kLongestGuard) != 0) return false;
    guard += kLongestGuard;
    length -= kLongestGuard;
  }
  return std::memcmp(guard, kIntactGuard.Bytes, length) == 0;
}

// A mode-2 block that fell back to the unguarded layout carries
// HeadGuardSize 384 but its head guard was never written; such a block has
// no tail guard, so the head guard is scanned only for guarded blocks.
bool ScanHead(BlockHeader* header) {
  if (!HasGuards(*header)) return false;
  const uint64_t length = header->HeadGuardSize < kGuardSize ? header->HeadGuardSize : kGuardSize;
  if (GuardIntact(header->HeadGuard, length)) return false;
  header->Underrun = 1;
  return true;
}

bool ScanTail(BlockHeader* header) {
  if (header->TailGuardSize == 0 || header->TailGuard == nullptr) return false;
  if (GuardIntact(header->TailGuard, header->TailGuardSize)) return false;
  header->Overrun = 1;
  return true;
}

void CheckForDebugger() {
  // Every guarded release passes here: a plain read keeps the flag's cache
  // line shared between threads once the lookup has been made.
  if (DebuggerChecked.load(std::memory_order_acquire) || DebuggerChecked.exchange(true)) return;
  HMODULE system = GetModuleHandleW(u"kernel32.dll");
  if (system == nullptr) return;
  auto ask = reinterpret_cast<IsDebuggerPresentFunction>(GetProcAddress(system, "IsDebuggerPresent"));
  if (ask != nullptr && ask()) DebuggerPresent = true;
}

// The scans without breakpoint or record; afterwards no debugger is assumed.
void SilentScan(BlockHeader* header) {
  ScanHead(header);
  ScanTail(header);
  DebuggerChecked = true;
  DebuggerPresent = false;
}

bool GuardedMode() { return GetMode() > kModeHeaders; }

BlockHeader* HeaderForQuery(const void* userData) {
  if (GetMode() <= kModeOff) return nullptr;
  BlockHeader* header = HeaderOf(userData);
  if (header != nullptr && GuardedMode()) SilentScan(header);
  return header;
}

}  // namespace

bool ScanAtRelease(BlockHeader* header) {
  if (header == nullptr) return false;
  CheckForDebugger();
  const bool underrun = ScanHead(header);
  if (underrun && DebuggerPresent.load()) DebugBreak();
  const bool overrun = ScanTail(header);
  if (overrun && DebuggerPresent.load()) DebugBreak();
  return underrun || overrun;
}

void ReleaseCheck(BlockHeader* header) {
  if (ScanAtRelease(header)) ReportBlock(header, MemoryAccessViolation);
}

void CheckBlockGuards(BlockHeader* header, bool report) {
  if (header == nullptr || !GuardedMode()) return;
  if (report) {
    ReleaseCheck(header);
  } else {
    SilentScan(header);
  }
}

bool HasUnderrun(const void* userData) {
  const BlockHeader* header = HeaderForQuery(userData);
  return header != nullptr && header->Underrun != 0;
}

bool HasOverrun(const void* userData) {
  const BlockHeader* header = HeaderForQuery(userData);
  return header != nullptr && header->Overrun != 0;
}

bool HasGuardDamage(const void* userData) {
  const BlockHeader* header = HeaderForQuery(userData);
  return header != nullptr && (header->Underrun != 0 || header->Overrun != 0);
}
