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

// Whether every one of `length` bytes holds the guard byte. The answer is
// the byte-by-byte one; comparing eight bytes at a time keeps the check of
// an intact block (768 to 783 bytes per release) cheap.
bool GuardIntact(const uint8_t* guard, uint64_t length) {
  constexpr uint64_t kGuardWord = 0x0101010101010101ull * kGuardByte;
  uint64_t i = 0;
  for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, guard + i, sizeof word);
    if (word != kGuardWord) return false;
  }
  for (; i < length; ++i) {
    if (guard[i] != kGuardByte) return false;
  }
  return true;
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
  if (DebuggerChecked.exchange(true)) return;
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

void ReleaseCheck(BlockHeader* header) {
  if (header == nullptr) return;
  CheckForDebugger();
  const bool underrun = ScanHead(header);
  if (underrun && DebuggerPresent.load()) DebugBreak();
  const bool overrun = ScanTail(header);
  if (overrun && DebuggerPresent.load()) DebugBreak();
  if (underrun || overrun) ReportBlock(header, MemoryAccessViolation);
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
