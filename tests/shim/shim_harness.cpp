// Loading the shim library and answering its registry query for tests.
#include "shim_harness.h"

#include "platform/faults.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/registry_sandbox.h"

namespace harness {
namespace {

// The tracker inside the shim reads its settings from the registry store
// when the library loads. Left to the default store in $HOME, whatever the
// user configured there (guard pages, a fail size, a report directory) would
// change these tests' results, and a leak report would land in the user's
// directories. Each test program therefore gets an empty store of its own,
// made before the first test and removed after the last.
class PrivateRegistryStore : public ::testing::Environment {
 public:
  void SetUp() override {
    Sandbox = std::make_unique<test_support::RegistrySandbox>();
    ASSERT_TRUE(Sandbox->Ready()) << "no directory for the registry store";
  }
  void TearDown() override { Sandbox.reset(); }

 private:
  std::unique_ptr<test_support::RegistrySandbox> Sandbox;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const gPrivateStore =
    ::testing::AddGlobalTestEnvironment(new PrivateRegistryStore);

// Guards both the answer and the query count.
std::mutex gPmLock;
PmAnswer gPm;
size_t gPmQueries = 0;

// Stands in for the spooler's registry query. Each call is counted, whatever name it asks for, but
// only PM can yield a value.
LONG QueryValue(HKEYMONITOR key, LPCWSTR valueName, PDWORD type, PBYTE data, PDWORD bytes,
                HANDLE spooler) {
  std::lock_guard<std::mutex> hold(gPmLock);
  ++gPmQueries;
  if (std::u16string(valueName) != u"PM" || !gPm.Present) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = 1;  // REG_SZ
  std::u16string value = gPm.Value;
  // Normally the size includes the NUL: a value of two characters needs (2 + 1) * 2 = 6 bytes.
  // With FillWithoutNul it is the whole buffer, so for 510 bytes the value is cut or padded with X
  // to 255 characters, and no NUL is copied.
  size_t want = gPm.FillWithoutNul ? *bytes : (value.size() + 1) * sizeof(WCHAR);
  if (gPm.FillWithoutNul) value.resize(*bytes / sizeof(WCHAR), u'X');
  // Copies no more than the caller's buffer holds, while the size reported afterwards is the full
  // one.
  std::memcpy(data, value.c_str(), want <= *bytes ? want : *bytes);
  *bytes = static_cast<DWORD>(want);
  // The status is the one the test chose; it is not worked out from the sizes.
  return gPm.Status;
}

std::mutex gEnumLock;
std::vector<EnumPortsCall> gEnumCalls;

// Answers with success and no ports, and notes the arguments as they came. Only the pointers are
// kept, not what they point to.
BOOL CountEnumPorts(LPWSTR name, DWORD level, LPBYTE ports, DWORD bytes, LPDWORD needed,
                    LPDWORD returned) {
  std::lock_guard<std::mutex> hold(gEnumLock);
  gEnumCalls.push_back({name, level, ports, bytes});
  if (needed != nullptr) *needed = 0;
  if (returned != nullptr) *returned = 0;
  return TRUE;
}

}  // namespace

// Members other than the size and the query function stay null. Tests that need a different table
// change a copy.
MONITORREG gMonitorReg = [] {
  MONITORREG reg{};
  reg.cbSize = sizeof(MONITORREG);
  reg.fpQueryValue = QueryValue;
  return reg;
}();

// Widens byte by byte, so it suits ASCII text only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string FixturePath(const std::string& name) {
  return std::string(PORTSHIM_FIXTURE_DIR) + "/" + name + ".so";
}

void SetPm(const PmAnswer& answer) {
  std::lock_guard<std::mutex> hold(gPmLock);
  gPm = answer;
  // Starting again from zero makes PmQueries count from the latest SetPm.
  gPmQueries = 0;
}

size_t PmQueries() {
  std::lock_guard<std::mutex> hold(gPmLock);
  return gPmQueries;
}

MONITORINIT MakeInit() {
  MONITORINIT init{};
  init.cbSize = sizeof(MONITORINIT);
  // The two handles are mere marks for tests to compare and point to nothing.
  init.hSpooler = reinterpret_cast<HANDLE>(0x5500);
  init.hckRegistryRoot = reinterpret_cast<HKEYMONITOR>(0x7700);
  init.pMonitorReg = &gMonitorReg;
  init.bLocal = TRUE;
  init.pszServerName = u"spooler-host";
  return init;
}

TempDir::TempDir() : test_support::TempDir("shimtest") {
  if (!Ready()) ADD_FAILURE() << "no temporary directory";
}

std::string TempDir::Place(const std::string& fixture, const std::string& as) const {
  std::string target = *this / as;
  std::filesystem::copy_file(FixturePath(fixture), target,
                             std::filesystem::copy_options::overwrite_existing);
  return target;
}

ShimLibrary::ShimLibrary() {
  std::u16string path = Wide(std::string(PORTSHIM_BIN_DIR) + "/libportshim.so");
  ModuleHandle = LoadLibraryW(path.c_str());
  EXPECT_NE(ModuleHandle, nullptr) << "libportshim.so did not load";
  if (ModuleHandle != nullptr) {
    Entry = reinterpret_cast<InitializePrintMonitor2Fn>(
        GetProcAddress(ModuleHandle, "InitializePrintMonitor2"));
  }
  EXPECT_NE(Entry, nullptr);
}

ShimLibrary::~ShimLibrary() {
  // Letting go of the library is what brings about the detach that the entry tests look at.
  if (ModuleHandle != nullptr) FreeLibrary(ModuleHandle);
}

MONITOR2* ShimLibrary::Initialize(MONITORINIT* init, HANDLE* monitorHandle) {
  return Entry != nullptr ? Entry(init, monitorHandle) : nullptr;
}

// Lists the records from the head on, so the newest comes first; a null head gives an empty
// result.
std::vector<void*> Records(const portshim::HandleNode* head) {
  std::vector<void*> records;
  for (const portshim::HandleNode* node = head; node != nullptr; node = node->Next) {
    records.push_back(node->Entry->Record);
  }
  return records;
}

void InstallEnumPortsCounter() {
  {
    std::lock_guard<std::mutex> hold(gEnumLock);
    gEnumCalls.clear();
  }
  SetEnumPortsWHandler(CountEnumPorts);
}

std::vector<EnumPortsCall> EnumPortsCalls() {
  std::lock_guard<std::mutex> hold(gEnumLock);
  return gEnumCalls;
}

void CloseEverything(portshim::MonitorShim* shim, MONITOR2* table) {
  fixture::Reset();  // closes answer success again
  // The records are collected before any is closed, because closing unlinks nodes and would upset
  // a walk in progress.
  std::vector<std::pair<void*, uint32_t>> held;
  for (auto* head : {shim->ActiveHead, shim->StaleHead}) {
    for (portshim::HandleNode* node = head; node != nullptr; node = node->Next) {
      // A node with Replaced set is the re-opened form of a stale record, and closing the stale
      // one closes it too. With A stale and re-opened, only A is collected, so nothing is closed
      // twice.
      if (node->Replaced == nullptr) held.emplace_back(node->Entry->Record, node->Entry->Kind);
    }
  }
  for (auto [record, kind] : held) {
    if (kind == portshim::kPortKind) {
      EXPECT_TRUE(table->pfnClosePort(record)) << "port left open at the end of the test";
    } else {
      // Not checked, since an Xcv close releases its record even when it reports failure.
      table->pfnXcvClosePort(record);
    }
  }
}

void LeftOpenOnPurpose(HANDLE record) {
#if defined(__SANITIZE_ADDRESS__)
  // Takes effect only in builds with the address sanitizer; elsewhere the function does nothing.
  __lsan_ignore_object(record);
#else
  (void)record;
#endif
}

bool FilesEqual(const std::string& a, const std::string& b) {
  // A file that cannot be read equals nothing, not even another such file.
  if (access(a.c_str(), R_OK) != 0 || access(b.c_str(), R_OK) != 0) return false;
  return test_support::ReadAll(a) == test_support::ReadAll(b);
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

void ServingShimTest::SetUp() {
  fixture::Reset();
  ClearFaults();
  StartShim("shim_monitor_v1234");
}

void ServingShimTest::StartShim(const std::string& runningFixture, uint32_t missingMembers) {
  // A test may call this again to start over with another fixture, so ports still open are closed
  // first, while the old table can be used.
  if (Library != nullptr && Table != nullptr) CloseEverything(Shim(), Table);
  // Unloaded before Place writes over monitor.so, the file the old library had in use.
  Library.reset();
  fixture::Reset();
  // Comes after the reset and before Initialize, so the setting is in force when the shim first
  // meets the monitor.
  fixture::SetMissing(missingMembers);
  MonitorPath = Dir.Place(runningFixture, "monitor.so");
  SetPm({true, Wide(MonitorPath)});
  Library = std::make_unique<ShimLibrary>();
  Init = MakeInit();
  Table = Library->Initialize(&Init, &Monitor);
  ASSERT_NE(Table, nullptr);
}

void ServingShimTest::StopShim() {
  if (Library != nullptr && Table != nullptr && Shim()->RealMonitor != nullptr) CloseEverything(Shim(), Table);
  Library.reset();
  fixture::Reset();
}

void ServingShimTest::StartOnTheFiles() {
  SetPm({true, Wide(MonitorPath)});
  Library = std::make_unique<ShimLibrary>();
  Init = MakeInit();
  Table = Library->Initialize(&Init, &Monitor);
  ASSERT_NE(Table, nullptr);
}

void ServingShimTest::TearDown() {
  // Without a real monitor stale ports cannot be re-opened and their closes would fail, so the
  // closing is skipped.
  if (Library != nullptr && Table != nullptr && Shim()->RealMonitor != nullptr) {
    CloseEverything(Shim(), Table);
  }
  // Released here rather than with the fixture object, so the detach runs before the handler and
  // the faults are cleared.
  Library.reset();
  SetEnumPortsWHandler(nullptr);
  ClearFaults();
}

HANDLE ServingShimTest::OpenPort(const std::u16string& name) {
  std::u16string copy = name;
  HANDLE port = nullptr;
  // A failed open is recorded but does not stop the test; the caller then gets whatever the open
  // left in port.
  EXPECT_TRUE(Table->pfnOpenPort(Monitor, copy.data(), &port));
  return port;
}

HANDLE ServingShimTest::OpenXcv(const std::u16string& name, DWORD access) {
  HANDLE xcv = nullptr;
  EXPECT_TRUE(Table->pfnXcvOpenPort(Monitor, name.c_str(), access, &xcv));
  return xcv;
}

DWORD ServingShimTest::RequestUpgrade(HANDLE xcv, const std::string& path) {
  std::u16string wide = Wide(path);
  DWORD needed = 0;
  // The input size is in bytes and includes the NUL: a path of 10 characters gives 22. The error
  // code is the return value itself.
  return Table->pfnXcvDataPort(xcv, u"UpgradePrintMonitor",
                               reinterpret_cast<PBYTE>(wide.data()),
                               static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR)), nullptr, 0,
                               &needed);
}

}  // namespace harness
