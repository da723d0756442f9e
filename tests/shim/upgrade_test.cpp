// The live replacement of the real monitor, with real files in a temporary
// directory: version decisions, the full replacement and the re-opens after
// it, failures of the copy, the load and the initialisation, the refusals,
// and forwarded calls running while replacements happen.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "platform/errors.h"
#include "platform/files.h"
#include "shim_harness.h"

namespace {

using harness::Records;

// Drives upgrades of the monitor behind the shim through the MONITOR2 table, as the spooler would,
// and checks what becomes of handles that were open. A test opens ports and Xcv handles, offers a
// fixture file, then goes on using the old handles. Evidence comes from the fixture's call log,
// the shim's active and stale lists, and the monitor file on disk. An accepted request answers
// ERROR_SUCCESS even when no replacement came about; the real outcome is in GetLastError, which
// must be read before another call can change it.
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
    // Searches from the newest call backwards, so after a replacement it reports the monitor
    // serving now, not an earlier one. With no such call the result is -1, which matches no
    // expected version.
    std::vector<fixture::Call> calls = fixture::Calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->Operation == op) return it->Version;
    }
    return -1;
  }
};

TEST_F(UpgradeTest, VersionDecidesWhetherTheFileIsReplaced) {
  struct Case {
    const char* Running;
    const char* Offered;
    bool Replaced;
    int ServingVersion;
  } cases[] = {
      {"shim_monitor_v1234", "shim_monitor_v1235", true, 1235},
      {"shim_monitor_v1234", "shim_monitor_v1234b", false, 1234},  // equal
      {"shim_monitor_v1234", "shim_monitor_v1199", false, 1234},   // second word greater
      {"shim_monitor_v1234", "shim_monitor_v2000", true, 2000},    // second word smaller
      {"shim_monitor_v1234", "shim_monitor_noversion", false, 1234},
      {"shim_monitor_v1234", "shim_monitor_nosignature", false, 1234},
      {"shim_monitor_noversion", "shim_monitor_noversion2", true, 2},
      {"shim_monitor_nosignature", "shim_monitor_v1199", true, 1199},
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
    fixture::SetBehaviour(fixture::kXcvClosePort, {1, 4321, false});
    EXPECT_EQ(RequestUpgrade(xcv, harness::FixturePath(c.Offered)), ERROR_SUCCESS);
    // The request is passed to the real monitor and its Xcv handle is closed whether or not the
    // file is replaced, so the handle is spent in both outcomes.
    EXPECT_EQ(fixture::Count(fixture::kXcvDataPort), 1u);
    EXPECT_EQ(fixture::Count(fixture::kXcvClosePort), 1u);
    EXPECT_EQ(static_cast<portshim::XcvHandleRecord*>(xcv)->RealHandle, nullptr);
    EXPECT_EQ(GetLastError(), c.Replaced ? ERROR_SUCCESS : 4321u);
    EXPECT_EQ(harness::EnumPortsCalls().size(), c.Replaced ? 1u : 0u);
    EXPECT_EQ(harness::FilesEqual(MonitorPath, harness::FixturePath(c.Offered)), c.Replaced);
    // The open LPT1: port is what fills the stale list, since its real handle belonged to the
    // replaced monitor. An init count of 2 is the start plus the replacement.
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
  // Only the Xcv handle that carried the request stays active. Both ports go stale, with b, the
  // later opened one, ahead of a.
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
  EXPECT_EQ(fixture::Calls().back().Operation, fixture::kInit);
  EXPECT_EQ(fixture::Calls().back().Init.pszServerName, nullptr);
  EXPECT_EQ(fixture::Calls().back().Init.hSpooler, Init.hSpooler);
  // The next write on A opens A's name through the new monitor first, once.
  EXPECT_EQ(Write(a, "after"), 5u);
  EXPECT_EQ(Write(a, "more"), 4u);
  EXPECT_EQ(fixture::CountAt(fixture::kOpenPort, 1235), 1u);
  std::vector<fixture::Call> calls = fixture::Calls();
  // The last call is the write of "more", and its handle leads to the port it reached. Data of
  // "aftermore" shows both writes landed on one re-opened port, while "before" stayed with the old
  // one.
  fixture::Port* reopened = fixture::PortOf(calls.back().Handle);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Version, 1235);
  EXPECT_EQ(reopened->Name, u"PortA");
  EXPECT_EQ(reopened->Data, "aftermore");
  // The head entry is the re-opened port's. Its Replaced link leads to the entry of record a,
  // which the spooler still holds and passes in.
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

TEST_F(UpgradeTest, NewFileThatWillNotRunIsTakenBackAndTheOldMonitorServes) {
  // The first file fails at loading and the second at initialisation, so both are past the version
  // check and the copy when the old file has to be put back.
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
    // The old monitor is initialised again rather than kept running, so port a is stale here too.
    // Its next write brings the opens at 1234 to 2: the spooler's own and the re-open.
    EXPECT_EQ(Shim()->RealMonitorHandle, fixture::MonitorHandleFor(1234));
    EXPECT_EQ(Records(Shim()->ActiveHead), std::vector<void*>{x});
    EXPECT_EQ(Write(a, "job"), 3u);
    EXPECT_EQ(LastVersion(fixture::kWritePort), 1234);
    EXPECT_EQ(fixture::CountAt(fixture::kOpenPort, 1234), 2u);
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
      // Runs until stopped but at least 50 times, so a writer that gets going only after the last
      // replacement still contributes data.
      for (int n = 0; !stop.load() || n < 50; ++n) {
        std::string piece = std::to_string(i) + ":" + std::to_string(n) + ";";
        // Only pieces written in full are added, which keeps sent[i] an exact record for the
        // comparison. Each thread touches its own elements, and they are read after the joins.
        if (Write(ports[i], piece) == piece.size()) {
          sent[i] += piece;
        } else {
          ++failures[i];
        }
      }
    });
  }
  for (int r = 0; r < kReplacements; ++r) {
    HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    const char* next = r % 2 == 0 ? "shim_monitor_noversion2" : "shim_monitor_noversion";
    EXPECT_EQ(RequestUpgrade(x, harness::FixturePath(next)), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "replacement " << r;
    EXPECT_TRUE(Table->pfnXcvClosePort(x));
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
      // Lists the ports that served this name in the order of their first write. Comparing with
      // the last one is enough, since a single thread writes to the name and moves on only at a
      // re-open. A write going back to an older port would list it twice and make the comparison
      // fail.
      if (port->Name == name && (served.empty() || served.back() != port)) served.push_back(port);
    }
    for (fixture::Port* port : served) received += port->Data;
    EXPECT_EQ(received, sent[i]) << "port " << i;
  }
  for (HANDLE port : ports) EXPECT_TRUE(Table->pfnClosePort(port));
  EXPECT_EQ(Shim()->ActiveHead, nullptr);
  EXPECT_EQ(Shim()->StaleHead, nullptr);
}

}  // namespace
