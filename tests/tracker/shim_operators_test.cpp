// The tracker's operators inside the real shim library: the shim's monitor
// handle, its first object, allocated with operator new[], carries a
// BlockHeader in the configured mode and none with tracking off. Each case
// loads the library in a fresh child process.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/memory.h"
#include "platform/modules.h"
#include "platform/spooler.h"
#include "tracker/block_header.h"
#include "tracker_test_support.h"

namespace {

using tracker_test::TrackerEnvironment;
using tracker_test::TrackerKey;

// Loads the shim with a fixture monitor behind it and inspects the memory around the handle it
// returns. The parent writes the mode to the registry and starts a child, which loads the library,
// initialises the monitor, checks the block and unloads. The child's exit status carries the
// number of the failed check, or 0. Parent and child share one registry store and one message
// sink, so the parent can count the teardown reports once the child has ended.
const std::string kShimPath = std::string(PORTSHIM_BIN_DIR) + "/libportshim.so";
const std::string kMonitorPath = std::string(PORTSHIM_FIXTURE_DIR) + "/tracker_fixture_monitor.so";

// The spooler's query of the monitor's key: PM names the fixture monitor.
LONG QueryPm(HKEYMONITOR, LPCWSTR, PDWORD type, PBYTE data, PDWORD size, HANDLE) {
  // The value name is ignored: whatever is asked for, the answer is the monitor's path.
  std::u16string name(kMonitorPath.begin(), kMonitorPath.end());
  // Counts bytes with the NUL: a path of 10 characters needs 22.
  DWORD bytes = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
  if (size == nullptr || *size < bytes) return ERROR_MORE_DATA;
  std::memcpy(data, name.c_str(), bytes);
  *size = bytes;
  if (type != nullptr) *type = REG_SZ;
  return ERROR_SUCCESS;
}

// The code ends up as the child's exit status, so each check has its own: 2 to 6 for loading and
// the plain block, 10 to 19 for the header.
int Fail(int code, const char* what) {
  std::fprintf(stderr, "check failed: %s\n", what);
  return code;
}

bool AllBytes(const uint8_t* bytes, uint64_t length, uint8_t value) {
  for (uint64_t i = 0; i < length; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

int CheckHeader(HMODULE shim, void* handle, int32_t mode) {
  // The header lies directly in front of the user's bytes, so stepping back by its size finds it.
  // The signature is compared first, before the other fields are relied on.
  auto* header = reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(handle) - kBlockHeaderSize);
  if (header->Signature != kHeaderSignature) return Fail(10, "signature");
  if (header->UserData != handle) return Fail(11, "UserData");
  if (header->ArrayForm != 1) return Fail(12, "array form");
  // Holds only in a process where the handle is the first tracked allocation, hence the fresh
  // child.
  if (header->Id != 1) return Fail(13, "first id");
  MEMORY_BASIC_INFORMATION owner{};
  // A module handle is the library's base address, so the region that holds Owner must have that
  // same base.
  if (VirtualQuery(header->Owner, &owner, sizeof owner) == 0 ||
      owner.AllocationBase != reinterpret_cast<void*>(shim)) {
    return Fail(14, "owner lies in the shim's code");
  }
  // Mode 1 writes a header without guards, which shows as a null TailGuard; modes 2 to 4 have both
  // guards.
  const bool guarded = mode != 1;
  if (guarded != (header->TailGuard != nullptr)) return Fail(15, "guard layout");
  if (guarded) {
    if (!AllBytes(header->HeadGuard, kGuardSize, kGuardByte)) return Fail(16, "head guard");
    // The tail guard follows the last user byte with no gap: a block of 100 bytes has it at handle
    // + 100.
    if (header->TailGuard != static_cast<uint8_t*>(handle) + header->Size) return Fail(17, "tail guard place");
    if (!AllBytes(header->TailGuard, header->TailGuardSize, kGuardByte)) return Fail(18, "tail guard");
  }
  const uint32_t source = mode == 2 ? SourcePages : mode == 4 ? SourceRuntime : SourceHeap;
  if (header->Source != source) return Fail(19, "source");
  return 0;
}

int LoadShimInChild(int32_t mode) {
  HMODULE shim = LoadLibraryA(kShimPath.c_str());
  if (shim == nullptr) return Fail(2, "load shim");
  auto initialize = reinterpret_cast<InitializePrintMonitor2Fn>(GetProcAddress(shim, "InitializePrintMonitor2"));
  if (initialize == nullptr) return Fail(3, "entry point");
  MONITORREG reg{};
  reg.cbSize = sizeof reg;
  reg.fpQueryValue = QueryPm;
  MONITORINIT init{};
  init.cbSize = sizeof init;
  init.pMonitorReg = &reg;
  init.bLocal = TRUE;
  HANDLE handle = nullptr;
  if (initialize(&init, &handle) == nullptr || handle == nullptr) return Fail(4, "initialise");
  int result = 0;
  if (mode > 0) {
    result = CheckHeader(shim, handle, mode);
  } else {
    // Tracking off: the plain path's block, with no header in front.
    auto* stamped = static_cast<uint8_t*>(handle) - 16;
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(stamped, &region, sizeof region) == 0) return Fail(5, "handle memory");
    if (!IsPlainBlock(handle)) result = Fail(6, "plain block");
  }
  // Unloading brings the teardown report that the parent counts. It comes after the checks, since
  // the handle belongs to the shim.
  FreeLibrary(shim);
  return result;
}

struct ShimCase {
  const char* name;
  int32_t mode;  // 0: no tracker key at all
};

class TrackerShimOperators : public ::testing::TestWithParam<ShimCase> {};

TEST_P(TrackerShimOperators, MonitorHandleCarriesHeaderOfTheMode) {
  if (access(kShimPath.c_str(), R_OK) != 0) GTEST_SKIP() << "no shim library at " << kShimPath;
  TrackerEnvironment environment;
  // Must follow the environment: it sets the variable that makes a new TrackerEnvironment inherit,
  // and the parent has to create its own store first.
  tracker_test::FreshChild child;
  const ShimCase& c = GetParam();
  if (c.mode > 0) {
    TrackerKey key;
    key.SetNumber(u"TrackMemoryAllocation", static_cast<uint32_t>(c.mode));
  }
  // The child runs this test body again up to here. _exit skips exit handlers, so the report must
  // come from FreeLibrary.
  EXPECT_EXIT(_exit(LoadShimInChild(c.mode)), ::testing::ExitedWithCode(0), "");
  const size_t reports =
      TrackerEnvironment::CountContaining(environment.Messages(), "Starting memory allocation tracking reporting");
  EXPECT_EQ(reports, c.mode > 0 ? 1u : 0u) << "one teardown report at unload when tracking is on";
}

INSTANTIATE_TEST_SUITE_P(Modes, TrackerShimOperators,
                         ::testing::Values(ShimCase{"Headers", 1}, ShimCase{"GuardPages", 2},
                                           ShimCase{"GuardedHeap", 3}, ShimCase{"GuardedRuntime", 4},
                                           ShimCase{"KeyAbsent", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
