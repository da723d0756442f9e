// The shim library's entry as the spooler meets it: InitializePrintMonitor2
// with good and bad initialisation records, the real monitor's name from
// the PM value, monitors that cannot be initialised, and detach.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.h"
#include "shim_harness.h"
#include "support/child_process.h"

namespace {

using harness::PmAnswer;

// Every test starts from a reset fixture and has its own directory for monitor copies. The shim
// library is a local of each test body, so it is unloaded before Dir removes the file it had
// mapped.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture::Reset(); }
  harness::TempDir Dir;
};

// Set only in the child's environment. Its presence tells the test to run its cases; without that
// check the child would spawn another child, and so on.
constexpr char kDefaultDirVariable[] = "SHIM_TEST_DEFAULT_MONITOR_DIR";

// Runs this one test again in a child program whose loader path holds a
// KVMONIMP.DLL (a copy of the 1.2.3.5 monitor), so the default name is
// found without putting a file beside any test program.
void RunInChildWithDefaultMonitor(const std::string& testName) {
  harness::TempDir defaultDir;
  std::filesystem::copy_file(harness::FixturePath("shim_monitor_v1235"),
                             defaultDir.Path() + "/KVMONIMP.DLL");
  test_support::RunOptions options;
  options.Env = {{"LD_LIBRARY_PATH", defaultDir.Path()}, {kDefaultDirVariable, defaultDir.Path()}};
  test_support::ProcessResult child =
      test_support::RunProgram({"/proc/self/exe", "--gtest_filter=" + testName}, options);
  EXPECT_EQ(child.ExitStatus, 0) << "child signal " << child.Signal << "\n" << child.Output;
}

TEST_F(EntryTest, RefusedRecordsCreateNothingAndLoadNothing) {
  std::string monitor = Dir.Place("shim_monitor_v1234", "monitor.so");
  // PM names a monitor that can be loaded, so when nothing gets mapped the refusal is the cause
  // and not a missing file.
  harness::SetPm({true, harness::Wide(monitor)});
  struct Case {
    const char* Name;
    DWORD CbSize;
    BOOL Local;
  } cases[] = {
      {"not local", sizeof(MONITORINIT), FALSE},
      {"record one byte short", sizeof(MONITORINIT) - 1, TRUE},
      {"record without size", 0, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh library for each case, so one refusal cannot influence the next.
    harness::ShimLibrary shim;
    MONITORINIT init = harness::MakeInit();
    init.cbSize = c.CbSize;
    init.bLocal = c.Local;
    // A marker value rather than null, because only then does the check below show that a refused
    // call leaves the output alone.
    HANDLE handle = reinterpret_cast<HANDLE>(0x1);
    EXPECT_EQ(shim.Initialize(&init, &handle), nullptr);
    EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1));
    // Zero queries means the record is refused before the registry is asked. The count runs on
    // from the single SetPm above, so it covers the earlier cases too.
    EXPECT_EQ(harness::PmQueries(), 0u);
    EXPECT_FALSE(IsFileMappedInProcess(monitor.c_str()));
    EXPECT_EQ(fixture::Count(fixture::kInit), 0u);
  }
}

// Which file gets loaded for each answer of the PM query. A copy of another
// version stands in for the default name.
TEST_F(EntryTest, MonitorNameComesFromThePmValueOrTheDefault) {
  // The parent only spawns the child and reports its result; the cases run where the variable is
  // set.
  if (std::getenv(kDefaultDirVariable) == nullptr) {
    RunInChildWithDefaultMonitor("EntryTest.MonitorNameComesFromThePmValueOrTheDefault");
    return;
  }
  std::string monitor = Dir.Place("shim_monitor_v1234", "monitor.so");
  // A name of exactly 255 characters, for a value that fills the buffer.
  std::string longName = Dir.Path() + "/" + std::string(255 - Dir.Path().size() - 4, 'm') + ".so";
  std::filesystem::copy_file(harness::FixturePath("shim_monitor_v2000"), longName);
  // The parts add up as path, one slash, the run of m and three characters of suffix. With a path
  // of 20 characters that is 20 + 1 + 231 + 3 = 255.
  ASSERT_EQ(longName.size(), 255u);
  // ExpectedVersion tells which file was loaded: 1235 is the default name, 1234 the file named by
  // PM and 2000 the long name. Zero means that no monitor may come up.
  struct Case {
    const char* Name;
    PmAnswer Answer;
    int ExpectedVersion;
  } cases[] = {
      {"no PM value", {false, u"", 0}, 1235},
      {"PM names a file", {true, harness::Wide(monitor), 0}, 1234},
      {"value longer than the buffer", {true, harness::Wide(monitor), ERROR_MORE_DATA}, 1235},
      {"value fills the buffer without NUL", {true, harness::Wide(longName), 0, true}, 2000},
      {"PM names a missing file", {true, u"/nonexistent/monitor.so", 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fixture::Reset();
    harness::SetPm(c.Answer);
    harness::ShimLibrary shim;
    MONITORINIT init = harness::MakeInit();
    HANDLE handle = nullptr;
    MONITOR2* table = shim.Initialize(&init, &handle);
    // One query per initialisation, whatever the answer was.
    EXPECT_EQ(harness::PmQueries(), 1u);
    // A PM value naming a missing file is final: the default could be loaded here, yet the shim
    // does not fall back to it.
    if (c.ExpectedVersion == 0) {
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(fixture::Count(fixture::kInit), 0u);
      continue;
    }
    // Stops the test here on failure, since the lines below read through the handle.
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(fixture::CountAt(fixture::kInit, c.ExpectedVersion), 1u);
    EXPECT_EQ(harness::ShimBehind(handle)->RealMonitorHandle,
              fixture::MonitorHandleFor(c.ExpectedVersion));
  }
}

TEST_F(EntryTest, ShortRegistrationTableIsNotReadAndTheDefaultIsUsed) {
  std::string monitor = Dir.Place("shim_monitor_v1234", "monitor.so");
  harness::SetPm({true, harness::Wide(monitor)});
  harness::ShimLibrary shim;
  // A copy, so the shared table stays intact for other tests. Its query function still works,
  // which means a call to it would be counted.
  MONITORREG shortReg = harness::gMonitorReg;
  // One pointer short of the full structure, so the shim may not rely on the whole table being
  // there.
  shortReg.cbSize = sizeof(MONITORREG) - sizeof(void*);
  MONITORINIT init = harness::MakeInit();
  init.pMonitorReg = &shortReg;
  HANDLE handle = nullptr;
  EXPECT_EQ(shim.Initialize(&init, &handle), nullptr);  // no KVMONIMP.DLL here
  EXPECT_EQ(harness::PmQueries(), 0u);
  EXPECT_FALSE(IsFileMappedInProcess(monitor.c_str()));
}

TEST_F(EntryTest, SuccessHandsOutTheShimAndSavesTheRecordWithoutServerName) {
  std::string monitor = Dir.Place("shim_monitor_v1234", "monitor.so");
  harness::SetPm({true, harness::Wide(monitor)});
  harness::ShimLibrary shim;
  MONITORINIT init = harness::MakeInit();
  HANDLE handle = nullptr;
  MONITOR2* table = shim.Initialize(&init, &handle);
  ASSERT_NE(table, nullptr);
  portshim::MonitorShim* theShim = harness::ShimBehind(handle);
  EXPECT_EQ(table->cbSize, sizeof(MONITOR2));
  EXPECT_EQ(table->pfnOpenPortEx, nullptr);
  EXPECT_EQ(table->pfnSendRecvBidiDataFromPort, nullptr);
  EXPECT_NE(table->pfnXcvDataPort, nullptr);
  EXPECT_EQ(theShim->RealMonitorHandle, fixture::MonitorHandleFor(1234));
  EXPECT_NE(theShim->RealModule, nullptr);
  ASSERT_NE(theShim->SavedInit, nullptr);
  // The shim keeps a record of its own; init is a local of the caller and may be gone when the
  // monitor has to be initialised again.
  EXPECT_NE(theShim->SavedInit, &init);
  EXPECT_EQ(theShim->SavedInit->cbSize, init.cbSize);
  EXPECT_EQ(theShim->SavedInit->hSpooler, init.hSpooler);
  EXPECT_EQ(theShim->SavedInit->hckRegistryRoot, init.hckRegistryRoot);
  EXPECT_EQ(theShim->SavedInit->pMonitorReg, init.pMonitorReg);
  EXPECT_EQ(theShim->SavedInit->bLocal, init.bLocal);
  // MakeInit supplies a server name, so null here proves that the copy dropped it.
  EXPECT_EQ(theShim->SavedInit->pszServerName, nullptr);
  // The real monitor saw the spooler's own record the first time.
  std::vector<fixture::Call> calls = fixture::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Init.pszServerName, init.pszServerName);
  EXPECT_EQ(std::u16string(theShim->MonitorName), harness::Wide(monitor));

  // A second initialisation while the first serves is refused and changes
  // nothing.
  HANDLE second = nullptr;
  EXPECT_EQ(shim.Initialize(&init, &second), nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(fixture::Count(fixture::kInit), 1u);
  DWORD needed = 0, returned = 0;
  // The first table and handle must still answer after the refused second call.
  EXPECT_TRUE(table->pfnEnumPorts(handle, nullptr, 1, nullptr, 0, &needed, &returned));
}

TEST_F(EntryTest, MonitorsThatCannotBeInitialisedGiveNullAndAreFreedAtDetach) {
  struct Case {
    // InitCalls separates the two failures: without the export there is nothing to call, while the
    // other monitor is called once and returns null.
    const char* Fixture;
    size_t InitCalls;
  } cases[] = {{"shim_monitor_noexport", 0}, {"shim_monitor_nullinit", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fixture);
    fixture::Reset();
    std::string monitor = Dir.Place(c.Fixture, std::string(c.Fixture) + ".so");
    harness::SetPm({true, harness::Wide(monitor)});
    {
      // The inner block ends the library's life before the last check, which looks at the state
      // after detach.
      harness::ShimLibrary shim;
      MONITORINIT init = harness::MakeInit();
      HANDLE handle = nullptr;
      EXPECT_EQ(shim.Initialize(&init, &handle), nullptr);
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(fixture::Count(fixture::kInit), c.InitCalls);
      // The library stays loaded with the MonitorShim until detach.
      EXPECT_TRUE(IsFileMappedInProcess(monitor.c_str()));
    }
    EXPECT_FALSE(IsFileMappedInProcess(monitor.c_str()));
  }
}

// Both attempts go through one loaded library. A failed attempt does not count as a serving
// monitor, so the second is accepted, unlike a second call after a success.
TEST_F(EntryTest, AFailedInitialisationMakesRoomForTheNextOne) {
  std::string broken = Dir.Place("shim_monitor_nullinit", "broken.so");
  std::string monitor = Dir.Place("shim_monitor_v1234", "monitor.so");
  harness::ShimLibrary shim;
  MONITORINIT init = harness::MakeInit();
  HANDLE handle = nullptr;
  harness::SetPm({true, harness::Wide(broken)});
  EXPECT_EQ(shim.Initialize(&init, &handle), nullptr);
  harness::SetPm({true, harness::Wide(monitor)});
  ASSERT_NE(shim.Initialize(&init, &handle), nullptr);
  // The library of the failed attempt is gone once the next one has succeeded, without waiting for
  // detach.
  EXPECT_FALSE(IsFileMappedInProcess(broken.c_str()));
  EXPECT_EQ(harness::ShimBehind(handle)->RealMonitorHandle, fixture::MonitorHandleFor(1234));
}

TEST_F(EntryTest, DetachUnloadsTheRealMonitorWithoutShuttingItDown) {
  std::string monitor = Dir.Place("shim_monitor_v1234", "monitor.so");
  harness::SetPm({true, harness::Wide(monitor)});
  {
    harness::ShimLibrary untouched;  // detach before any initialisation
  }
  {
    harness::ShimLibrary shim;
    MONITORINIT init = harness::MakeInit();
    HANDLE handle = nullptr;
    MONITOR2* table = shim.Initialize(&init, &handle);
    ASSERT_NE(table, nullptr);
    HANDLE port = nullptr;
    std::u16string name = u"LPT1:";
    ASSERT_TRUE(table->pfnOpenPort(handle, name.data(), &port));
    // The record cannot be closed through the table once the library is gone, so the leak checker
    // is told to ignore it.
    harness::LeftOpenOnPurpose(port);
    EXPECT_TRUE(IsFileMappedInProcess(monitor.c_str()));
  }
  EXPECT_FALSE(IsFileMappedInProcess(monitor.c_str()));
  // Detach drops the library without calling into the monitor: neither the monitor nor the port
  // still open gets a closing call.
  EXPECT_EQ(fixture::Count(fixture::kShutdown), 0u);
  EXPECT_EQ(fixture::Count(fixture::kClosePort), 0u);
}

TEST_F(EntryTest, ARecordLargerThanThePublishedOneIsSavedWhole) {
  // The spooler's record may be a later, longer form: every one of its
  // cbSize bytes is kept, not only the published fields.
  std::string monitor = Dir.Place("shim_monitor_v1234", "monitor.so");
  harness::SetPm({true, harness::Wide(monitor)});
  harness::ShimLibrary shim;
  struct LongerInit {
    MONITORINIT Published;
    unsigned char Later[40];
  } init{};
  init.Published = harness::MakeInit();
  init.Published.cbSize = sizeof(LongerInit);
  for (size_t i = 0; i < sizeof(init.Later); ++i) init.Later[i] = static_cast<unsigned char>(0xA0 + i);
  HANDLE handle = nullptr;
  ASSERT_NE(shim.Initialize(&init.Published, &handle), nullptr);
  const MONITORINIT* saved = harness::ShimBehind(handle)->SavedInit;
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->cbSize, sizeof(LongerInit));
  EXPECT_EQ(saved->pszServerName, nullptr);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(saved) + sizeof(MONITORINIT),
                        init.Later, sizeof(init.Later)),
            0);
}

// The shim loaded with dlopen by a program that links neither it nor the
// platform library: the libraries' initial-exec thread-local storage comes
// from the static TLS reserve, on the main thread, on a thread older than
// the load and on one started after it.
TEST_F(EntryTest, LoadsIntoAProgramThatDoesNotLinkThePlatformLibrary) {
  harness::TempDir store;
  std::string monitor = Dir.Place("shim_slow_open", "monitor.so");
  std::string shimPath = std::string(PORTSHIM_BIN_DIR) + "/libportshim.so";
  test_support::RunOptions options;
  options.Unset = {"LD_LIBRARY_PATH"};
  options.Env = {{"PLATFORM_REGISTRY_DIR", store.Path()}};
  options.SplitStreams = true;  // the probe's answer alone, on its standard output
  test_support::ProcessResult probe =
      test_support::RunProgram({SHIM_DLOPEN_PROBE, shimPath, monitor}, options);
  EXPECT_EQ(probe.Output, "ok\n") << probe.Errors;
  EXPECT_EQ(probe.ExitStatus, 0) << "probe signal " << probe.Signal;
}

// The platform library loaded alone with dlopen: a thread's first calls of
// its per-thread answers need no allocation, so a thread whose allocations
// all fail gets its last error and empty registry texts, not an abort.
TEST_F(EntryTest, PlatformLibraryAloneAnswersAThreadWhoseAllocationsFail) {
  harness::TempDir store;
  test_support::RunOptions options;
  options.Unset = {"LD_LIBRARY_PATH"};
  options.Env = {{"PLATFORM_REGISTRY_DIR", store.Path()}};
  options.SplitStreams = true;
  const std::string platform = PORTSHIM_PLATFORM_LIBRARY;
  test_support::ProcessResult probe =
      test_support::RunProgram({SHIM_DLOPEN_PROBE, "--platform-alone", platform}, options);
  EXPECT_EQ(probe.Output, "ok\n") << probe.Errors;
  EXPECT_EQ(probe.ExitStatus, 0) << "probe signal " << probe.Signal;
}

// A thread that made calls through the shim outlives the library: the
// shim's note to be told of the thread's end goes with the library, so the
// thread ends without calling into unmapped code.
TEST_F(EntryTest, AThreadThatUsedTheShimEndsSafelyAfterTheUnload) {
  std::string monitor = Dir.Place("shim_monitor_v1234", "monitor.so");
  harness::SetPm({true, harness::Wide(monitor)});
  std::string shimPath = std::string(PORTSHIM_BIN_DIR) + "/libportshim.so";
  std::atomic<int> stage{0};
  std::thread user;
  {
    harness::ShimLibrary shim;
    MONITORINIT init = harness::MakeInit();
    HANDLE handle = nullptr;
    MONITOR2* table = shim.Initialize(&init, &handle);
    ASSERT_NE(table, nullptr);
    user = std::thread([&] {
      DWORD needed = 0, returned = 0;
      EXPECT_TRUE(table->pfnEnumPorts(handle, nullptr, 1, nullptr, 0, &needed, &returned));
      stage.store(1);
      while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(IsFileMappedInProcess(shimPath.c_str()));
  stage.store(2);
  user.join();
}

}  // namespace
