// The live replacement of the real monitor, with real files in a temporary
// directory: version decisions, the full replacement and the re-opens after
// it, failures of the copy, the load and the initialisation, the refusals,
// and forwarded calls running while replacements happen.
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "shim_harness.h"
#include "support/files.h"
#include "support/thread_state.h"

namespace {

using harness::Records;

class UpgradeTest : public harness::ServingShimTest {
 protected:
  void SetUp() override {
    ServingShimTest::SetUp();
    harness::InstallEnumPortsCounter();
  }
  DWORD Write(HANDLE port, const std::string& data) {
    DWORD written = 0;
    std::string copy = data;
    BOOL ok = Table->pfnWritePort(port, reinterpret_cast<LPBYTE>(copy.data()),
                                  static_cast<DWORD>(copy.size()), &written);
    return ok ? written : 0;
  }
  // The monitor version whose handle the last call of `op` went to.
  int LastVersion(fixture::Op op) {
    std::vector<fixture::Call> calls = fixture::Calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->Operation == op) return it->Version;
    }
    return -1;
  }
  // The names in the test's directory, sorted: what a replacement left
  // beside the running file. The replacement lock's file stays there once
  // a replacement has taken it, and is left out.
  std::vector<std::string> DirNames() const { return NamesIn(Dir.Path()); }
  static std::vector<std::string> NamesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.path().filename() == "monitor.so.lock") continue;
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // As StartShim, with the running file at `path`.
  void StartShimAt(const std::string& runningFixture, const std::string& path) {
    StopShim();
    std::filesystem::copy_file(harness::FixturePath(runningFixture), path,
                               std::filesystem::copy_options::overwrite_existing);
    MonitorPath = path;
    StartOnTheFiles();
    harness::InstallEnumPortsCounter();
  }
};

// Only a hang outlasts this: the waits below end on what the threads do,
// and this bound only ends a run in which they keep running for good.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Runs `request` on a thread of its own and waits until it has finished,
// or until it is stuck: asleep for good, with every thread in `others`
// asleep (or ended) too, so that nothing but `unblock` can free it. A
// request that blocks (in an open, or behind a held call) then fails the
// test instead of hanging it, after `unblock` has freed it. `look` is
// shown the request's thread at every turn of the wait.
template <typename Request, typename Unblock>
bool FinishesWithoutBlocking(Request request, Unblock unblock, const std::vector<pid_t>& others = {},
                             const std::function<void(pid_t)>& look = {}) {
  std::atomic<pid_t> requestId{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    requestId = test_support::CurrentThreadId();
    request();
    done = true;
  });
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  bool stuck = false;
  while (!done && !stuck && std::chrono::steady_clock::now() < guard) {
    std::vector<pid_t> watched = others;
    watched.push_back(requestId.load());
    stuck = test_support::AllAsleep(watched) && !done;
    if (look) look(requestId.load());
    std::this_thread::yield();
  }
  const bool finished = done;
  if (!finished) unblock();
  thread.join();
  return finished;
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

mode_t ModeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST_F(UpgradeTest, VersionDecidesWhetherTheFileIsReplaced) {
  constexpr DWORD kClosersError = 4321;
  struct Case {
    const char* Running;
    const char* Offered;
    bool Replaced;
    int ServingVersion;
    DWORD Error = kClosersError;  // the last error after the request
  } cases[] = {
      {"shim_monitor_v1234", "shim_monitor_v1235", true, 1235, 0},
      {"shim_monitor_v1234", "shim_monitor_v1234b", false, 1234},  // equal
      {"shim_monitor_v1234", "shim_monitor_v1199", false, 1234},   // second word greater
      {"shim_monitor_v1234", "shim_monitor_v2000", true, 2000, 0},    // second word smaller
      {"shim_monitor_v1234", "shim_monitor_noversion", false, 1234},
      {"shim_monitor_v1234", "shim_monitor_nosignature", false, 1234},
      {"shim_monitor_noversion", "shim_monitor_noversion2", true, 2, 0},
      {"shim_monitor_nosignature", "shim_monitor_v1199", true, 1199, 0},
      // The second words compare unsigned: 1.2.32768.0 is 0x80000000 there.
      {"shim_monitor_v1234", "shim_monitor_v12_32768", true, 1232768, 0},
      {"shim_monitor_v12_32768", "shim_monitor_v1235", false, 1232768},
      // Nothing to install: the running monitor serves on untouched.
      {"shim_monitor_noversion", "shim_monitor_absent", false, 1, ERROR_FILE_NOT_FOUND},
      {"shim_monitor_v1234", "shim_monitor_absent", false, 1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Running) + " offered " + c.Offered);
    StartShim(c.Running);
    harness::InstallEnumPortsCounter();
    int running = fixture::Calls()[0].Version;
    HANDLE port = OpenPort(u"LPT1:");
    HANDLE xcv = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    // What the real monitor's close leaves is the last error when nothing
    // is replaced.
    fixture::SetBehaviour(fixture::kXcvClosePort, {1, kClosersError, false});
    EXPECT_EQ(RequestUpgrade(xcv, harness::FixturePath(c.Offered)), ERROR_SUCCESS);
    EXPECT_EQ(fixture::Count(fixture::kXcvDataPort), 1u);
    EXPECT_EQ(fixture::Count(fixture::kXcvClosePort), 1u);
    EXPECT_EQ(static_cast<portshim::XcvHandleRecord*>(xcv)->RealHandle, nullptr);
    EXPECT_EQ(GetLastError(), c.Error);
    EXPECT_EQ(DirNames(), std::vector<std::string>{"monitor.so"}) << "left beside the running file";
    EXPECT_EQ(harness::EnumPortsCalls().size(), c.Replaced ? 1u : 0u);
    EXPECT_EQ(harness::FilesEqual(MonitorPath, harness::FixturePath(c.Offered)), c.Replaced);
    EXPECT_EQ(Shim()->StaleHead != nullptr, c.Replaced);
    EXPECT_EQ(fixture::Count(fixture::kInit), c.Replaced ? 2u : 1u);
    EXPECT_EQ(Write(port, "job"), 3u);
    EXPECT_EQ(LastVersion(fixture::kWritePort), c.ServingVersion);
    if (!c.Replaced) {
      EXPECT_EQ(c.ServingVersion, running);
    }
    EXPECT_FALSE(harness::FileExists(MonitorPath + ".previous"));
  }
}

TEST_F(UpgradeTest, OnlyTheExactDataNameUpgrades) {
  HANDLE xcv = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  std::u16string path = harness::Wide(harness::FixturePath("shim_monitor_v2000"));
  // This answer equals the shim's own refusal of bad upgrade input, so the returned code alone
  // does not show who answered; the count of 3 forwarded calls below does.
  fixture::SetBehaviour(fixture::kXcvDataPort, {ERROR_INVALID_PARAMETER, 0, true});
  for (const char16_t* name : {u"upgradePrintMonitor", u"UpgradePrintMonitorX", u"UpgradePrintMonito"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    DWORD needed = 0;
    EXPECT_EQ(Table->pfnXcvDataPort(xcv, name, reinterpret_cast<PBYTE>(path.data()),
                                    static_cast<DWORD>((path.size() + 1) * 2), nullptr, 0, &needed),
              ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(fixture::Count(fixture::kXcvDataPort), 3u);
  EXPECT_EQ(fixture::Count(fixture::kXcvClosePort), 0u);
  EXPECT_NE(static_cast<portshim::XcvHandleRecord*>(xcv)->RealHandle, nullptr);
  EXPECT_EQ(fixture::Count(fixture::kInit), 1u);
  EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
}

// Two requests on one Xcv handle at once spend it once: the real handle is
// closed by one of them only, whichever thread gets there first.
TEST_F(UpgradeTest, RequestsRacingOnOneHandleCloseItsRealHandleOnce) {
  // An equal version keeps the same monitor loaded through all rounds, so the threads compete for
  // nothing but the spending of the handle.
  const std::string equal = harness::FixturePath("shim_monitor_v1234b");
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    HANDLE xcv = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    const size_t closesBefore = fixture::Count(fixture::kXcvClosePort);
    std::atomic<int> ready{0};
    auto request = [&] {
      ready.fetch_add(1);
      // Holds each thread until both have arrived, so the two requests start close together. Their
      // results go unchecked; the number of closes is what must come out as 1.
      while (ready.load() < 2) {
      }
      RequestUpgrade(xcv, equal);
    };
    std::thread first(request);
    std::thread second(request);
    first.join();
    second.join();
    ASSERT_EQ(fixture::Count(fixture::kXcvClosePort) - closesBefore, 1u) << "round " << round;
    EXPECT_EQ(static_cast<portshim::XcvHandleRecord*>(xcv)->RealHandle, nullptr);
    EXPECT_TRUE(Table->pfnXcvClosePort(xcv));
  }
  EXPECT_EQ(fixture::Count(fixture::kInit), 1u) << "an equal version is never installed";
}

TEST_F(UpgradeTest, ReplacementLeavesPortsStaleAndReopensThemThroughTheNewMonitor) {
  HANDLE a = OpenPort(u"PortA");
  HANDLE b = OpenPort(u"PortB");
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  EXPECT_EQ(Write(a, "before"), 6u);
  EXPECT_EQ(RequestUpgrade(x, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(Records(Shim()->ActiveHead), std::vector<void*>{x});
  EXPECT_EQ(Records(Shim()->StaleHead), (std::vector<void*>{b, a}));
  std::vector<harness::EnumPortsCall> enums = harness::EnumPortsCalls();
  ASSERT_EQ(enums.size(), 1u);
  EXPECT_EQ(enums[0].Name, nullptr);
  EXPECT_EQ(enums[0].Level, 2u);
  EXPECT_EQ(enums[0].Ports, nullptr);
  EXPECT_EQ(enums[0].Bytes, 0u);
  EXPECT_EQ(Shim()->RealMonitorHandle, fixture::MonitorHandleFor(1235));
  // The new monitor was initialised from the saved record.
  std::vector<fixture::Call> log = fixture::Calls();
  auto init = std::find_if(log.rbegin(), log.rend(),
                           [](const fixture::Call& call) { return call.Operation == fixture::kInit; });
  ASSERT_NE(init, log.rend());
  EXPECT_EQ(init->Version, 1235);
  EXPECT_EQ(init->Init.pszServerName, nullptr);
  EXPECT_EQ(init->Init.hSpooler, Init.hSpooler);
  // The next write on A opens A's name through the new monitor first, once.
  EXPECT_EQ(Write(a, "after"), 5u);
  EXPECT_EQ(Write(a, "more"), 4u);
  EXPECT_EQ(fixture::CountAt(fixture::kOpenPort, 1235), 1u);
  std::vector<fixture::Call> calls = fixture::Calls();
  fixture::Port* reopened = fixture::PortOf(calls.back().Handle);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Version, 1235);
  EXPECT_EQ(reopened->Name, u"PortA");
  EXPECT_EQ(reopened->Data, "aftermore");
  ASSERT_NE(Shim()->ActiveHead->Replaced, nullptr);
  EXPECT_EQ(Shim()->ActiveHead->Replaced->Record, a);
  // The spent Xcv handle refuses data calls and closes without the monitor.
  DWORD needed = 0;
  EXPECT_EQ(Table->pfnXcvDataPort(x, u"PortExists", nullptr, 0, nullptr, 0, &needed),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  size_t xcvCloses = fixture::Count(fixture::kXcvClosePort);
  EXPECT_TRUE(Table->pfnXcvClosePort(x));
  EXPECT_EQ(fixture::Count(fixture::kXcvClosePort), xcvCloses);
  // Closes are clean: A through its re-opened handle, B re-opened to close.
  EXPECT_TRUE(Table->pfnClosePort(a));
  EXPECT_TRUE(reopened->Closed);
  EXPECT_TRUE(Table->pfnClosePort(b));
  EXPECT_EQ(fixture::CountAt(fixture::kClosePort, 1235), 2u);
  EXPECT_EQ(Shim()->ActiveHead, nullptr);
  EXPECT_EQ(Shim()->StaleHead, nullptr);
}

TEST_F(UpgradeTest, CopyRefusedWhileTheFileIsMappedReloadsTheSameFile) {
  HANDLE a = OpenPort(u"PortA");
  HANDLE b = OpenPort(u"PortB");
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  // RTLD_NOLOAD maps nothing new; it returns the library already loaded and adds a reference. The
  // shim's own unload then leaves the file mapped, so the copy over it fails with a sharing
  // violation. The pin must last until the request has returned.
  void* pin = dlopen(MonitorPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(RequestUpgrade(x, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  dlclose(pin);
  EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
  // Two inits at 1234 are the start and the reload of the unchanged file. The ports go stale
  // although the version is the same, because their real handles date from before the reload.
  EXPECT_EQ(fixture::CountAt(fixture::kInit, 1234), 2u);
  EXPECT_EQ(harness::EnumPortsCalls().size(), 0u);
  EXPECT_EQ(Records(Shim()->StaleHead), (std::vector<void*>{b, a}));
  EXPECT_EQ(Write(a, "job"), 3u);
  EXPECT_EQ(fixture::CountAt(fixture::kOpenPort, 1234), 3u);  // A, B, and A again
  EXPECT_FALSE(harness::FileExists(MonitorPath + ".previous"));
}

// A new file that will not load, or whose initialisation returns no table,
// is found out before anything is swapped: the running monitor serves on
// with every handle as it was (nothing stale, nothing closed or re-opened),
// and neither the staged copy nor the record is left.
TEST_F(UpgradeTest, NewFileThatWillNotRunIsNeverSwappedInAndTheOldMonitorServesOn) {
  struct Case {
    const char* Offered;
    DWORD Error;
  } cases[] = {
      // An import nobody defines is reported as a missing procedure.
      {"shim_monitor_unloadable_v5000", ERROR_PROC_NOT_FOUND},
      {"shim_monitor_nullinit_v4000", ERROR_DLL_INIT_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Offered);
    StartShim("shim_monitor_v1234");
    harness::InstallEnumPortsCounter();
    HANDLE a = OpenPort(u"PortA");
    HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    EXPECT_EQ(RequestUpgrade(x, harness::FixturePath(c.Offered)), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), c.Error);
    EXPECT_EQ(harness::EnumPortsCalls().size(), 0u);
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
    EXPECT_FALSE(harness::FileExists(MonitorPath + ".previous"));
    ASSERT_NE(Shim()->RealMonitor, nullptr);
    EXPECT_EQ(Shim()->RealMonitorHandle, fixture::MonitorHandleFor(1234));
    EXPECT_EQ(Records(Shim()->ActiveHead), (std::vector<void*>{x, a}));
    EXPECT_EQ(Shim()->StaleHead, nullptr);
    EXPECT_EQ(Write(a, "job"), 3u);
    EXPECT_EQ(LastVersion(fixture::kWritePort), 1234);
    EXPECT_EQ(fixture::CountAt(fixture::kOpenPort, 1234), 1u);
    EXPECT_EQ(fixture::CountAt(fixture::kClosePort, 1234), 0u);
    EXPECT_EQ(fixture::CountAt(fixture::kShutdown, 1234), 0u);
    EXPECT_EQ(DirNames(), std::vector<std::string>{"monitor.so"});
  }
}

TEST_F(UpgradeTest, ReopenedXcvHandleIsReopenedAgainAfterTheNextReplacement) {
  HANDLE first = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  HANDLE second = OpenXcv(u",XcvPort PortA", SERVER_ACCESS_ADMINISTER | SERVER_ACCESS_ENUMERATE);
  ASSERT_EQ(RequestUpgrade(first, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
  DWORD needed = 0;
  EXPECT_EQ(Table->pfnXcvDataPort(second, u"PortExists", nullptr, 0, nullptr, 0, &needed),
            ERROR_SUCCESS);
  EXPECT_EQ(fixture::CountAt(fixture::kXcvOpenPort, 1235), 1u);
  // The re-open asked for the access the spooler was granted, not more.
  EXPECT_EQ(fixture::Calls()[fixture::Calls().size() - 2].Args[1],
            SERVER_ACCESS_ADMINISTER | SERVER_ACCESS_ENUMERATE);
  ASSERT_EQ(RequestUpgrade(second, harness::FixturePath("shim_monitor_v2000")), ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Nothing was held back: the spooler's record had no active entry.
  EXPECT_EQ(Shim()->ActiveHead, nullptr);
  // The spent handle in the earlier replacement test refuses data calls. This one goes on working,
  // because its record is stale and the next call opens it again, now at 2000.
  EXPECT_EQ(Table->pfnXcvDataPort(second, u"PortExists", nullptr, 0, nullptr, 0, &needed),
            ERROR_SUCCESS);
  EXPECT_EQ(fixture::CountAt(fixture::kXcvOpenPort, 2000), 1u);
  EXPECT_EQ(LastVersion(fixture::kXcvDataPort), 2000);
  EXPECT_TRUE(Table->pfnXcvClosePort(second));
  EXPECT_TRUE(Table->pfnXcvClosePort(first));
}

TEST_F(UpgradeTest, TwoReplacementsInARowLeaveNothingBehindAfterTheCloses) {
  HANDLE a = OpenPort(u"PortA");
  HANDLE x1 = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  ASSERT_EQ(RequestUpgrade(x1, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
  EXPECT_EQ(Write(a, "one"), 3u);  // re-opened at 1235
  HANDLE x2 = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  ASSERT_EQ(RequestUpgrade(x2, harness::FixturePath("shim_monitor_v2000")), ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The port re-opened at 1235 is itself out of date now, so record a gets its third open, after
  // those at 1234 and 1235.
  EXPECT_EQ(Write(a, "two"), 3u);  // re-opened at 2000
  EXPECT_EQ(LastVersion(fixture::kWritePort), 2000);
  EXPECT_EQ(fixture::CountAt(fixture::kOpenPort, 2000), 1u);
  EXPECT_TRUE(Table->pfnClosePort(a));
  EXPECT_TRUE(Table->pfnXcvClosePort(x2));
  EXPECT_TRUE(Table->pfnXcvClosePort(x1));
  EXPECT_EQ(Shim()->ActiveHead, nullptr);
  EXPECT_EQ(Shim()->StaleHead, nullptr);
}

TEST_F(UpgradeTest, RequestsThatMustNotRunAreRefusedBeforeAnythingIsForwarded) {
  std::u16string path = harness::Wide(harness::FixturePath("shim_monitor_v2000"));
  // The string does have a NUL in memory, but the byte counts passed below end before it is
  // complete. For n characters, 2n bytes hold no NUL and 2n + 1 bytes hold half of one, which must
  // not count as a terminator.
  std::u16string unterminated = path;
  struct Case {
    const char* Name;
    DWORD Access;
    const void* Input;
    DWORD Bytes;
    DWORD Refusal;
  } cases[] = {
      {"not opened to administer", SERVER_ACCESS_ENUMERATE, path.c_str(),
       DWORD((path.size() + 1) * 2), ERROR_ACCESS_DENIED},
      {"no input", SERVER_ACCESS_ADMINISTER, nullptr, 40, ERROR_INVALID_PARAMETER},
      {"no bytes", SERVER_ACCESS_ADMINISTER, path.c_str(), 0, ERROR_INVALID_PARAMETER},
      {"one byte", SERVER_ACCESS_ADMINISTER, path.c_str(), 1, ERROR_INVALID_PARAMETER},
      {"no NUL within the bytes", SERVER_ACCESS_ADMINISTER, unterminated.data(),
       DWORD(unterminated.size() * 2), ERROR_INVALID_PARAMETER},
      {"NUL only in an odd last byte", SERVER_ACCESS_ADMINISTER, unterminated.data(),
       DWORD(unterminated.size() * 2 + 1), ERROR_INVALID_PARAMETER},
      {"empty path", SERVER_ACCESS_ADMINISTER, u"", 2, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StartShim("shim_monitor_v1234");
    HANDLE x = OpenXcv(u",XcvMonitor", c.Access);
    DWORD needed = 0;
    EXPECT_EQ(Table->pfnXcvDataPort(x, u"UpgradePrintMonitor",
                                    static_cast<PBYTE>(const_cast<void*>(c.Input)), c.Bytes,
                                    nullptr, 0, &needed),
              c.Refusal);
    EXPECT_EQ(GetLastError(), c.Refusal);
    // The refusal has to come before the forward and the close; otherwise a bad request would cost
    // the spooler its handle.
    EXPECT_EQ(fixture::Count(fixture::kXcvDataPort), 0u);
    EXPECT_EQ(fixture::Count(fixture::kXcvClosePort), 0u);
    EXPECT_NE(static_cast<portshim::XcvHandleRecord*>(x)->RealHandle, nullptr);
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
    // The handle is not spent: an ordinary request still reaches the monitor.
    EXPECT_EQ(Table->pfnXcvDataPort(x, u"PortExists", nullptr, 0, nullptr, 0, &needed),
              ERROR_SUCCESS);
    EXPECT_EQ(fixture::Count(fixture::kXcvDataPort), 1u);
  }
}

// Writers keep printing through their own ports while replacements run
// back to back (files without versions replace each other every time).
// Every write must reach a fully initialised monitor: the data each port's
// name received, across all the monitors that served it, is exactly what
// its writer wrote, in order.
TEST_F(UpgradeTest, WritesDuringRepeatedReplacementsAllArriveInOrder) {
  StartShim("shim_monitor_noversion");
  constexpr int kWriters = 6;
  constexpr int kReplacements = 12;
  std::vector<HANDLE> ports;
  for (int i = 0; i < kWriters; ++i) ports.push_back(OpenPort(u"Port" + harness::Wide(std::to_string(i))));
  std::atomic<bool> stop{false};
  std::vector<std::string> sent(kWriters);
  std::vector<int> failures(kWriters, 0);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; !stop.load() || n < 50; ++n) {
        std::string piece = std::to_string(i) + ":" + std::to_string(n) + ";";
        if (Write(ports[i], piece) == piece.size()) {
          sent[i] += piece;
        } else {
          ++failures[i];
        }
      }
    });
  }
  for (int r = 0; r < kReplacements; ++r) {
    const char* next = r % 2 == 0 ? "shim_monitor_noversion2" : "shim_monitor_noversion";
    // A writer descheduled inside the monitor for longer than the drain's
    // bound (a loaded machine) makes a request answer ERROR_BUSY with
    // nothing replaced; it is asked again, as a spooler would.
    DWORD outcome = ERROR_BUSY;
    for (int attempt = 0; attempt < 50 && outcome == ERROR_BUSY; ++attempt) {
      HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
      EXPECT_EQ(RequestUpgrade(x, harness::FixturePath(next)), ERROR_SUCCESS);
      outcome = GetLastError();
      EXPECT_TRUE(Table->pfnXcvClosePort(x));
    }
    EXPECT_EQ(outcome, ERROR_SUCCESS) << "replacement " << r;
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(fixture::Count(fixture::kInit), size_t(kReplacements + 1));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(failures[i], 0);
    std::string received;
    std::u16string name = u"Port" + harness::Wide(std::to_string(i));
    std::vector<fixture::Call> calls = fixture::Calls();
    std::vector<fixture::Port*> served;
    for (const fixture::Call& call : calls) {
      if (call.Operation != fixture::kWritePort) continue;
      fixture::Port* port = fixture::PortOf(call.Handle);
      ASSERT_NE(port, nullptr);
      if (port->Name == name && (served.empty() || served.back() != port)) served.push_back(port);
    }
    for (fixture::Port* port : served) received += port->Data;
    EXPECT_EQ(received, sent[i]) << "port " << i;
  }
  for (HANDLE port : ports) EXPECT_TRUE(Table->pfnClosePort(port));
  EXPECT_EQ(Shim()->ActiveHead, nullptr);
  EXPECT_EQ(Shim()->StaleHead, nullptr);
}

// A port write that stays inside the real monitor holds the replacement
// off for the drain's bound only: the request then ends with ERROR_BUSY,
// nothing is replaced or staged, the Xcv handle is spent, and the calls
// the raised gate held meanwhile go on while the write still blocks.
//
// The gate is up only while the drain lasts. A call seen held (asleep
// before it reached the monitor) shows that the gate let it go; one made
// before the gate rose passes freely and shows nothing, so calls are made
// one after another while the request runs, and the request is asked again
// until one call was seen held.
TEST_F(UpgradeTest, ACallThatStaysInsideTheMonitorEndsTheReplacementWithBusy) {
  HANDLE blocked = OpenPort(u"PortA");
  HANDLE other = OpenPort(u"PortB");
  fixture::HoldCalls(fixture::kWritePort, true);
  std::thread writer([&] { EXPECT_EQ(Write(blocked, "held"), 4u); });
  fixture::WaitUntilHeld(fixture::kWritePort, 1);
  std::vector<HANDLE> spent;  // the requests' Xcv handles, newest first
  bool seenHeld = false;
  size_t callsMade = 0;
  for (int request = 0; request < 20 && !seenHeld; ++request) {
    HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    spent.insert(spent.begin(), x);
    DWORD result = 99, error = 0;
    std::atomic<pid_t> upgradeId{0};
    std::atomic<bool> upgradeDone{false};
    std::thread upgrade([&] {
      upgradeId = test_support::CurrentThreadId();
      result = RequestUpgrade(x, harness::FixturePath("shim_monitor_v1235"));
      error = GetLastError();
      upgradeDone = true;
    });
    while (upgradeId.load() == 0) std::this_thread::yield();
    while (!upgradeDone && !seenHeld) {
      std::atomic<bool> reachedMonitor{false};
      fixture::RunInside(fixture::kStartDocPort, [&] { reachedMonitor = true; });
      BOOL started = FALSE;
      // Held: asleep at a moment when it had not yet reached the monitor.
      auto sawItHeld = [&](pid_t call) {
        if (!seenHeld && !reachedMonitor && test_support::AllAsleep({call}) && !reachedMonitor) seenHeld = true;
      };
      bool finished = FinishesWithoutBlocking(
          [&] { started = Table->pfnStartDocPort(other, nullptr, 7, 1, nullptr); },
          [&] { fixture::HoldCalls(fixture::kWritePort, false); }, {upgradeId.load()}, sawItHeld);
      ++callsMade;
      EXPECT_TRUE(finished) << "a call stayed held behind a drain that could not end";
      EXPECT_TRUE(started);
      EXPECT_TRUE(reachedMonitor);
      EXPECT_EQ(LastVersion(fixture::kStartDocPort), 1234);
      if (!finished) break;
    }
    upgrade.join();
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(error, ERROR_BUSY);
    if (HasFailure()) break;
  }
  EXPECT_TRUE(seenHeld) << "no call was seen held by the raised gate in 20 requests";
  fixture::HoldCalls(fixture::kWritePort, false);
  writer.join();
  EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
  EXPECT_EQ(DirNames(), std::vector<std::string>{"monitor.so"});
  EXPECT_EQ(fixture::Count(fixture::kInit), 1u);
  EXPECT_EQ(fixture::Count(fixture::kShutdown), 0u);
  EXPECT_EQ(fixture::Count(fixture::kClosePort), 0u);
  EXPECT_EQ(fixture::Count(fixture::kStartDocPort), callsMade);
  EXPECT_EQ(Shim()->StaleHead, nullptr);
  std::vector<void*> active(spent.begin(), spent.end());
  active.push_back(other);
  active.push_back(blocked);
  EXPECT_EQ(Records(Shim()->ActiveHead), active);
  for (HANDLE x : spent) EXPECT_EQ(static_cast<portshim::XcvHandleRecord*>(x)->RealHandle, nullptr);
  EXPECT_EQ(fixture::Count(fixture::kXcvClosePort), spent.size());
  EXPECT_EQ(harness::EnumPortsCalls().size(), 0u);
  // With nothing held any more, a new request replaces.
  HANDLE again = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  EXPECT_EQ(RequestUpgrade(again, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(Write(blocked, "after"), 5u);
  EXPECT_EQ(LastVersion(fixture::kWritePort), 1235);
}

// A FIFO or a directory offered as the new file is refused by what it is,
// without waiting in the open (a FIFO without a writer would block a
// blocking open for ever) and before any gate: a write held inside the
// monitor meanwhile would turn a gate into ERROR_BUSY.
TEST_F(UpgradeTest, AFifoOrADirectoryOfferedIsRefusedWithoutBlockingOrGate) {
  constexpr DWORD kClosersError = 4321;
  struct Case {
    const char* Name;
    const char* Running;
    bool Fifo;
    DWORD Error;
  } cases[] = {
      // A running file with a version is replaced only by a newer one.
      {"FIFO, running file versioned", "shim_monitor_v1234", true, kClosersError},
      {"directory, running file versioned", "shim_monitor_v1234", false, kClosersError},
      // Without one, anything would replace it; the refusal says why not.
      {"FIFO, running file without version", "shim_monitor_noversion", true, ERROR_NOT_SUPPORTED},
      {"directory, running file without version", "shim_monitor_noversion", false, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StartShim(c.Running);
    harness::InstallEnumPortsCounter();
    int running = fixture::Calls()[0].Version;
    std::string offered = Dir.Path() + "/offered";
    std::filesystem::remove_all(offered);
    ASSERT_EQ(c.Fifo ? mkfifo(offered.c_str(), 0666) : mkdir(offered.c_str(), 0777), 0);
    HANDLE port = OpenPort(u"PortA");
    HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    fixture::HoldCalls(fixture::kWritePort, true);
    std::thread writer([&] { EXPECT_EQ(Write(port, "held"), 4u); });
    fixture::WaitUntilHeld(fixture::kWritePort, 1);
    fixture::SetBehaviour(fixture::kXcvClosePort, {1, kClosersError, false});
    DWORD result = 99, error = 0;
    bool finished = FinishesWithoutBlocking(
        [&] {
          result = RequestUpgrade(x, offered);
          error = GetLastError();
        },
        [&] {
          int unblock = open(offered.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (unblock >= 0) close(unblock);
          fixture::HoldCalls(fixture::kWritePort, false);
        });
    fixture::HoldCalls(fixture::kWritePort, false);
    writer.join();
    EXPECT_TRUE(finished) << "the request blocked";
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(fixture::Count(fixture::kInit), 1u);
    EXPECT_EQ(fixture::Count(fixture::kShutdown), 0u);
    EXPECT_EQ(Shim()->StaleHead, nullptr);
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath(c.Running)));
    EXPECT_EQ(DirNames(), (std::vector<std::string>{"monitor.so", "offered"}));
    EXPECT_EQ(Write(port, "job"), 3u);
    EXPECT_EQ(LastVersion(fixture::kWritePort), running);
    std::filesystem::remove_all(offered);
  }
}

// The offered file may lie anywhere, also at a name an earlier version
// kept the running file under: it is installed, and left where it was.
TEST_F(UpgradeTest, AnOfferedFileBesideTheRunningFileIsInstalledAndLeftInPlace) {
  for (const char* suffix : {".previous", ".kept", ".staged"}) {
    SCOPED_TRACE(suffix);
    StartShim("shim_monitor_v1234");
    harness::InstallEnumPortsCounter();
    std::string offered = Dir.Place("shim_monitor_v1235", std::string("monitor.so") + suffix);
    HANDLE port = OpenPort(u"PortA");
    HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    EXPECT_EQ(RequestUpgrade(x, offered), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1235")));
    EXPECT_TRUE(harness::FilesEqual(offered, harness::FixturePath("shim_monitor_v1235")));
    EXPECT_EQ(DirNames(), (std::vector<std::string>{"monitor.so", std::string("monitor.so") + suffix}));
    EXPECT_EQ(Write(port, "job"), 3u);
    EXPECT_EQ(LastVersion(fixture::kWritePort), 1235);
    std::filesystem::remove(offered);
  }
}

// The rename of the started copy over the running file fails, or the
// outgoing monitor will not unload: the previous file is started again
// (after a failed unload, the same module, which is still loaded), the new
// monitor is retired in its turn, the request fails with that error, and
// nothing was renamed. The next offer works.
TEST_F(UpgradeTest, AFailedRenameOrUnloadAfterTheSwapStartsThePreviousFileAgain) {
  struct Case {
    const char* Operation;
    DWORD Error;
  } cases[] = {{"MoveFileExW", ERROR_ACCESS_DENIED}, {"FreeLibrary", ERROR_INVALID_HANDLE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Operation);
    StartShim("shim_monitor_v1234");
    harness::InstallEnumPortsCounter();
    HANDLE a = OpenPort(u"PortA");
    HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    HMODULE before = Shim()->RealModule;
    ASSERT_TRUE(InjectFault(c.Operation, 0, c.Error));
    EXPECT_EQ(RequestUpgrade(x, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), c.Error);
    ClearFaults();
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
    EXPECT_EQ(DirNames(), std::vector<std::string>{"monitor.so"});
    EXPECT_EQ(harness::EnumPortsCalls().size(), 0u);
    ASSERT_NE(Shim()->RealMonitor, nullptr);
    EXPECT_EQ(Shim()->RealMonitorHandle, fixture::MonitorHandleFor(1234));
    EXPECT_EQ(fixture::CountAt(fixture::kInit, 1234), 2u);
    EXPECT_EQ(fixture::CountAt(fixture::kShutdown, 1235), 1u);
    EXPECT_EQ(fixture::CountAt(fixture::kUnloaded, 1235), 1u);
    if (std::string(c.Operation) == "FreeLibrary") {
      // The module whose unload failed is the one started again: no second
      // reference keeps the running file mapped.
      EXPECT_EQ(Shim()->RealModule, before);
      EXPECT_EQ(fixture::CountAt(fixture::kUnloaded, 1234), 0u);
    }
    EXPECT_EQ(Write(a, "job"), 3u);
    EXPECT_EQ(LastVersion(fixture::kWritePort), 1234);
    // The next offer installs, and the old file is unmapped by its unload.
    size_t unloads = fixture::CountAt(fixture::kUnloaded, 1234);
    const std::string old = Dir.Path() + "/old-inode";
    ASSERT_EQ(link(MonitorPath.c_str(), old.c_str()), 0);
    EXPECT_TRUE(IsFileMappedInProcess(old.c_str()));
    HANDLE again = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    EXPECT_EQ(RequestUpgrade(again, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1235")));
    EXPECT_EQ(fixture::CountAt(fixture::kUnloaded, 1234), unloads + 1);
    EXPECT_FALSE(IsFileMappedInProcess(old.c_str()));
    std::filesystem::remove(old);
    EXPECT_EQ(Write(a, "new"), 3u);
    EXPECT_EQ(LastVersion(fixture::kWritePort), 1235);
    EXPECT_EQ(DirNames(), std::vector<std::string>{"monitor.so"});
  }
}

// After the rename the running file's directory is flushed, so the swap
// outlives a crash; a flush that fails changes nothing of the outcome,
// since the rename has happened and both files are whole. The record is
// flushed first, the staged copy second, the directory third: a fault
// armed for the third flush is used up by the replacement.
TEST_F(UpgradeTest, TheDirectoryIsFlushedAfterTheRenameAndAFailedFlushChangesNothing) {
  HANDLE port = OpenPort(u"PortA");
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  ASSERT_TRUE(InjectFault("FlushFileBuffers", 2, ERROR_WRITE_FAULT));
  EXPECT_EQ(RequestUpgrade(x, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  std::string probe = Dir.Path() + "/probe";
  HANDLE file = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(FlushFileBuffers(file)) << "the replacement flushed the directory only once, or never";
  CloseHandle(file);
  std::filesystem::remove(probe);
  ClearFaults();
  EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1235")));
  EXPECT_EQ(DirNames(), std::vector<std::string>{"monitor.so"});
  EXPECT_EQ(Write(port, "job"), 3u);
  EXPECT_EQ(LastVersion(fixture::kWritePort), 1235);
}

// The installed file has the running file's permission bits, never the
// offered file's, and only its owner may write it.
TEST_F(UpgradeTest, TheInstalledFileKeepsTheRunningFilesModeNarrowedToOwnerWritable) {
  struct Case {
    mode_t Running;
    mode_t Offered;
    mode_t Installed;
  } cases[] = {
      {0750, 0666, 0750},
      {0644, 0777, 0644},
      {0666, 0600, 0644},  // group and other lose the write bit
      {0777, 0700, 0755},
      {04755, 0755, 0755},  // no set-id bit goes on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.Running << " offered " << c.Offered);
    StartShim("shim_monitor_v1234");
    ASSERT_EQ(chmod(MonitorPath.c_str(), c.Running), 0);
    std::string offered = Dir.Place("shim_monitor_v1235", "offered.so");
    ASSERT_EQ(chmod(offered.c_str(), c.Offered), 0);
    HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    EXPECT_EQ(RequestUpgrade(x, offered), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, offered));
    EXPECT_EQ(ModeOf(MonitorPath), c.Installed);
    EXPECT_EQ(ModeOf(offered), c.Offered) << "the offered file is not touched";
    std::filesystem::remove(offered);
  }
}

// Once the new monitor has started, the outgoing one closes every handle
// it issued that the spooler still holds, once each (a port in the middle
// of a document too, keeping the bytes written), then is shut down, then
// is unloaded. Handles of monitors replaced earlier are never closed again.
TEST_F(UpgradeTest, TheOutgoingMonitorClosesItsHandlesOnceEachAndShutsDownAfterTheNewOneStarts) {
  HANDLE a = OpenPort(u"PortA");
  HANDLE b = OpenPort(u"PortB");
  HANDLE y = OpenXcv(u",XcvPort PortA", SERVER_ACCESS_ADMINISTER);
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  ASSERT_TRUE(Table->pfnStartDocPort(a, nullptr, 3, 1, nullptr));
  EXPECT_EQ(Write(a, "begun"), 5u);
  HANDLE realA = static_cast<portshim::PortHandleRecord*>(a)->RealHandle;
  HANDLE realB = static_cast<portshim::PortHandleRecord*>(b)->RealHandle;
  HANDLE realY = static_cast<portshim::XcvHandleRecord*>(y)->RealHandle;
  HANDLE realX = static_cast<portshim::XcvHandleRecord*>(x)->RealHandle;
  size_t before = fixture::Calls().size();
  ASSERT_EQ(RequestUpgrade(x, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
  ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  std::vector<fixture::Call> calls = fixture::Calls();
  // From the request on: what the outgoing monitor saw, in order.
  std::vector<std::pair<int, HANDLE>> seen;
  for (size_t i = before; i < calls.size(); ++i) {
    if (calls[i].Version == 1234 || calls[i].Operation == fixture::kInit) {
      seen.emplace_back(calls[i].Operation, calls[i].Handle);
    }
  }
  using Seen = std::vector<std::pair<int, HANDLE>>;
  // The request itself, its handle spent; the new monitor's start; then
  // every handle the spooler holds, newest first; then the shutdown and
  // the unload.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(Seen(seen.begin(), seen.begin() + 2),
            (Seen{{fixture::kXcvDataPort, realX}, {fixture::kXcvClosePort, realX}}));
  Seen rest(seen.begin() + 2, seen.end());
  EXPECT_EQ(rest, (Seen{{fixture::kInit, nullptr},
                        {fixture::kXcvClosePort, realY},
                        {fixture::kClosePort, realB},
                        {fixture::kClosePort, realA},
                        {fixture::kShutdown, fixture::MonitorHandleFor(1234)},
                        {fixture::kUnloaded, nullptr}}));
  EXPECT_EQ(fixture::PortOf(realA)->Data, "begun");
  EXPECT_TRUE(fixture::PortOf(realA)->Closed);
  // The records stay and re-open on use; the next replacement closes what
  // the second monitor issued, and nothing of the first again.
  EXPECT_EQ(Write(a, "again"), 5u);
  EXPECT_EQ(LastVersion(fixture::kWritePort), 1235);
  HANDLE x2 = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  ASSERT_EQ(RequestUpgrade(x2, harness::FixturePath("shim_monitor_v2000")), ERROR_SUCCESS);
  ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(fixture::CountAt(fixture::kClosePort, 1234), 2u);
  EXPECT_EQ(fixture::CountAt(fixture::kXcvClosePort, 1234), 2u);
  EXPECT_EQ(fixture::CountAt(fixture::kShutdown, 1234), 1u);
  EXPECT_EQ(fixture::CountAt(fixture::kClosePort, 1235), 1u) << "A's re-opened handle";
  EXPECT_EQ(fixture::CountAt(fixture::kShutdown, 1235), 1u);
  EXPECT_EQ(fixture::CountAt(fixture::kUnloaded, 1235), 1u);
  // Closes by the spooler re-open through the current monitor and close there.
  EXPECT_TRUE(Table->pfnClosePort(a));
  EXPECT_TRUE(Table->pfnClosePort(b));
  EXPECT_EQ(fixture::CountAt(fixture::kClosePort, 2000), 2u);
  EXPECT_EQ(fixture::CountAt(fixture::kClosePort, 1234), 2u);
}

// The outgoing monitor's handles are closed after the gate: a call on a
// port made while the retirement is inside one of those closes goes
// through, re-opening its port through the new monitor, and the outgoing
// handle of that port is closed first (by the re-open), once.
TEST_F(UpgradeTest, AReopenDuringTheRetirementClosesTheOutgoingHandleFirstAndOnce) {
  HANDLE a = OpenPort(u"PortA");
  HANDLE b = OpenPort(u"PortB");
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  HANDLE realA = static_cast<portshim::PortHandleRecord*>(a)->RealHandle;
  HANDLE realB = static_cast<portshim::PortHandleRecord*>(b)->RealHandle;
  bool wroteDuring = false;
  std::atomic<pid_t> writerId{0};
  std::atomic<DWORD> written{0};
  std::atomic<bool> wrote{false};
  std::thread writer;
  // The retirement closes the newest handle, B's, first. The write either
  // comes back, or sleeps for good: the retirement it would wait for is
  // this very call, which waits for it.
  fixture::RunInside(fixture::kClosePort, [&] {
    writer = std::thread([&] {
      writerId = test_support::CurrentThreadId();
      written = Write(a, "during");
      wrote = true;
    });
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (!wrote && !test_support::AllAsleep({writerId.load()}) && std::chrono::steady_clock::now() < guard) {
      std::this_thread::yield();
    }
    wroteDuring = wrote && written == 6;
  });
  const DWORD upgraded = RequestUpgrade(x, harness::FixturePath("shim_monitor_v1235"));
  const DWORD upgradeError = GetLastError();
  if (writer.joinable()) writer.join();
  ASSERT_EQ(upgraded, ERROR_SUCCESS);
  ASSERT_EQ(upgradeError, ERROR_SUCCESS);
  EXPECT_TRUE(wroteDuring) << "a call made during the retirement was held off";
  std::vector<fixture::Call> calls = fixture::Calls();
  auto at = [&](int op, int version, HANDLE handle, const std::u16string& name) {
    std::vector<size_t> found;
    for (size_t i = 0; i < calls.size(); ++i) {
      const fixture::Call& call = calls[i];
      if (call.Operation == op && call.Version == version && (handle == nullptr || call.Handle == handle) &&
          (name.empty() || call.Name == name)) {
        found.push_back(i);
      }
    }
    return found;
  };
  std::vector<size_t> closedA = at(fixture::kClosePort, 1234, realA, u"");
  std::vector<size_t> reopenedA = at(fixture::kOpenPort, 1235, nullptr, u"PortA");
  ASSERT_EQ(closedA.size(), 1u);
  ASSERT_EQ(reopenedA.size(), 1u);
  EXPECT_LT(closedA[0], reopenedA[0]) << "the port was open in both monitors";
  EXPECT_EQ(at(fixture::kClosePort, 1234, realB, u"").size(), 1u);
  EXPECT_LT(at(fixture::kClosePort, 1234, realB, u"")[0], closedA[0]) << "A's close came from the re-open";
  EXPECT_EQ(fixture::CountAt(fixture::kShutdown, 1234), 1u);
  EXPECT_EQ(Write(a, "after"), 5u);
  EXPECT_EQ(fixture::CountAt(fixture::kOpenPort, 1235), 1u);
}

// Replacements by the hundred while documents are open on every port:
// each outgoing monitor gives back its descriptors and memory, so the
// process's descriptors stay where they were.
TEST_F(UpgradeTest, DescriptorsAndMemoryStayFlatOverManyReplacementsWithDocumentsInFlight) {
  StartShim("shim_monitor_resources");
  constexpr int kPorts = 16;
  constexpr int kReplacements = 300;
  constexpr int kWarmUp = 4;
  std::vector<HANDLE> ports;
  for (int i = 0; i < kPorts; ++i) ports.push_back(OpenPort(u"Port" + harness::Wide(std::to_string(i))));
  size_t descriptorsBefore = 0, residentBefore = 0;
  for (int r = 0; r < kReplacements; ++r) {
    for (HANDLE port : ports) {
      ASSERT_TRUE(Table->pfnStartDocPort(port, nullptr, static_cast<DWORD>(r), 1, nullptr));
      ASSERT_EQ(Write(port, "page"), 4u);
    }
    if (r == kWarmUp) {
      descriptorsBefore = OpenDescriptors();
      residentBefore = ResidentBytes();
    }
    HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    ASSERT_EQ(RequestUpgrade(x, harness::FixturePath(r % 2 == 0 ? "shim_monitor_resources2"
                                                                 : "shim_monitor_resources")),
              ERROR_SUCCESS);
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS) << "replacement " << r;
    ASSERT_TRUE(Table->pfnXcvClosePort(x));
  }
  // Measured as before: every port re-opened, with a document in flight.
  for (HANDLE port : ports) {
    ASSERT_TRUE(Table->pfnStartDocPort(port, nullptr, 0, 1, nullptr));
    ASSERT_EQ(Write(port, "page"), 4u);
  }
  size_t descriptorsAfter = OpenDescriptors();
  size_t residentAfter = ResidentBytes();
  std::printf("descriptors %zu -> %zu, resident %.1f MB -> %.1f MB over %d replacements\n", descriptorsBefore,
              descriptorsAfter, residentBefore / 1048576.0, residentAfter / 1048576.0, kReplacements - kWarmUp);
  EXPECT_LE(descriptorsAfter, descriptorsBefore + 4);
  EXPECT_EQ(fixture::Count(fixture::kShutdown), size_t(kReplacements));
  // Every monitor held a megabyte and each port 64 KiB until released; kept,
  // that would be over 600 MB. The address sanitizer holds freed memory
  // back on purpose, so its resident size says nothing here.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(residentAfter, residentBefore + 64u * 1048576u);
#endif
  EXPECT_EQ(DirNames(), std::vector<std::string>{"monitor.so"});
  // The last monitor gives its part back too: the ports' closes, then its
  // shutdown as the spooler calls it.
  for (HANDLE port : ports) EXPECT_TRUE(Table->pfnClosePort(port));
  Table->pfnShutdown(Monitor);
}

// An upgrade through an Xcv handle that was re-opened after an earlier
// replacement spends the re-opened record's real handle, the one that
// reached the monitor, and closes it once, also when nothing is replaced.
TEST_F(UpgradeTest, AnUpgradeThroughAReopenedXcvHandleSpendsTheReopenedHandle) {
  HANDLE first = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  HANDLE x = OpenXcv(u",XcvPort PortA", SERVER_ACCESS_ADMINISTER);
  ASSERT_EQ(RequestUpgrade(first, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
  ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(RequestUpgrade(x, harness::FixturePath("shim_monitor_v1199")), ERROR_SUCCESS);  // older
  EXPECT_EQ(fixture::CountAt(fixture::kXcvOpenPort, 1235), 1u);
  HANDLE reopenedReal = nullptr;
  for (const fixture::Call& call : fixture::Calls()) {
    if (call.Operation == fixture::kXcvDataPort && call.Version == 1235) reopenedReal = call.Handle;
  }
  ASSERT_NE(reopenedReal, nullptr);
  std::vector<fixture::Call> calls = fixture::Calls();
  ASSERT_EQ(calls.back().Operation, fixture::kXcvClosePort);
  EXPECT_EQ(calls.back().Handle, reopenedReal);
  EXPECT_EQ(fixture::CountAt(fixture::kXcvClosePort, 1235), 1u);
  ASSERT_NE(Shim()->ActiveHead, nullptr);
  ASSERT_NE(Shim()->ActiveHead->Replaced, nullptr);
  EXPECT_EQ(Shim()->ActiveHead->Replaced->Record, x);
  auto* reopened = static_cast<portshim::XcvHandleRecord*>(Shim()->ActiveHead->Entry->Record);
  EXPECT_EQ(reopened->RealHandle, nullptr) << "spent";
  EXPECT_NE(static_cast<portshim::XcvHandleRecord*>(x)->RealHandle, reopenedReal);
  DWORD needed = 0;
  EXPECT_EQ(Table->pfnXcvDataPort(x, u"PortExists", nullptr, 0, nullptr, 0, &needed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(fixture::CountAt(fixture::kInit, 1235), 1u);
  EXPECT_TRUE(Table->pfnXcvClosePort(x));
  EXPECT_TRUE(Table->pfnXcvClosePort(first));
}

// GetModuleFileNameW fills a 256-character buffer for a longer path and
// cuts it: such a running path names another file, so there is none, and
// the request ends before anything is written beside either. The monitor
// is configured by a short relative name, which the loader makes absolute
// in a deep working folder.
TEST_F(UpgradeTest, ARunningPathOf256CharactersOrMoreIsNoPath) {
  struct Case {
    size_t Length;
    DWORD Error;
  } cases[] = {{255, ERROR_SUCCESS}, {256, ERROR_PATH_NOT_FOUND}, {300, ERROR_PATH_NOT_FOUND}};
  const std::filesystem::path home = std::filesystem::current_path();
  const std::string name = "/./monitor.so";  // what the loader appends to the folder
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Length);
    // Folders of at most 100 characters; the last one fills the length.
    std::string folder = Dir.Path() + "/deep" + std::to_string(c.Length);
    while (folder.size() + name.size() < c.Length) {
      size_t room = c.Length - name.size() - folder.size();
      folder += room == 1 ? "e" : "/" + std::string(std::min<size_t>(room - 1, 100), 'd');
    }
    ASSERT_EQ(folder.size() + name.size(), c.Length);
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    StartShimAt("shim_monitor_v1234", "./monitor.so");
    WCHAR running[300] = {};
    EXPECT_EQ(GetModuleFileNameW(Shim()->RealModule, running, 300), c.Length) << "the running path's length";
    HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    EXPECT_EQ(RequestUpgrade(x, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), c.Error);
    bool replaced = c.Error == ERROR_SUCCESS;
    EXPECT_EQ(harness::FilesEqual(folder + "/monitor.so", harness::FixturePath("shim_monitor_v1235")), replaced);
    EXPECT_EQ(fixture::Count(fixture::kInit), replaced ? 2u : 1u);
    EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"monitor.so"});
    harness::CloseEverything(Shim(), Table);
    Library.reset();
    std::filesystem::current_path(home);
  }
}

// A real monitor that asks for an upgrade from inside one of its own
// calls through the shim would wait for itself at the gate: it is refused
// with ERROR_NOT_SUPPORTED, the handle spent, nothing replaced.
TEST_F(UpgradeTest, AnUpgradeAskedFromInsideAnotherCallIsRefused) {
  HANDLE port = OpenPort(u"PortA");
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  DWORD result = 99, error = 0;
  fixture::RunInside(fixture::kWritePort, [&] {
    result = RequestUpgrade(x, harness::FixturePath("shim_monitor_v1235"));
    error = GetLastError();
  });
  EXPECT_EQ(Write(port, "job"), 3u);
  EXPECT_EQ(result, ERROR_SUCCESS);
  EXPECT_EQ(error, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(static_cast<portshim::XcvHandleRecord*>(x)->RealHandle, nullptr);
  EXPECT_EQ(fixture::Count(fixture::kInit), 1u);
  EXPECT_EQ(Shim()->StaleHead, nullptr);
  EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
  EXPECT_EQ(DirNames(), std::vector<std::string>{"monitor.so"});
}

// Two requests at once, each with a newer file than the one running: the
// second to reach the gate finds the file it compared against gone and
// decides again, so the newest file is the one that runs, whichever order
// they take.
TEST_F(UpgradeTest, ConcurrentRequestsEndWithTheNewestFileRunning) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    StartShim("shim_monitor_v1234");
    HANDLE port = OpenPort(u"PortA");
    HANDLE first = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    HANDLE second = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    std::atomic<int> ready{0};
    DWORD errors[2] = {99, 99};
    auto request = [&](int which, HANDLE xcv, const char* offered) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      SetLastError(0);
      RequestUpgrade(xcv, harness::FixturePath(offered));
      errors[which] = GetLastError();
    };
    std::thread older(request, 0, first, "shim_monitor_v1235");
    std::thread newer(request, 1, second, "shim_monitor_v2000");
    older.join();
    newer.join();
    // The older file is installed when its request comes first; second, it
    // is no longer newer and leaves the last error as the real monitor's
    // calls left it (ERROR_CALL_NOT_IMPLEMENTED, set before the real call).
    EXPECT_TRUE(errors[0] == ERROR_SUCCESS || errors[0] == ERROR_CALL_NOT_IMPLEMENTED) << errors[0];
    EXPECT_EQ(errors[1], ERROR_SUCCESS);
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v2000")));
    EXPECT_EQ(Shim()->RealMonitorHandle, fixture::MonitorHandleFor(2000));
    EXPECT_EQ(DirNames(), std::vector<std::string>{"monitor.so"});
    EXPECT_EQ(Write(port, "job"), 3u);
    EXPECT_EQ(LastVersion(fixture::kWritePort), 2000);
  }
}

}  // namespace
