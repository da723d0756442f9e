// A monitor whose initialisation kills the process, offered to the running
// service: the service dies once, and the restarted service runs the
// monitor it ran before, with the offered file set aside beside the running
// file under the name the service never offers again, and serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cups/cups_support.h"

using namespace cups_test;

namespace {

namespace fs = std::filesystem;

constexpr int kEndLimitMs = 60000;

std::string CrasherPath() { return std::string(PORTSHIM_FIXTURE_DIR) + "/shim_monitor_crashinit_v9000.so"; }

// The names beside the running file, but the replacement lock's file.
std::vector<std::string> BesideTheRunningFile(const std::string& directory) {
  std::vector<std::string> names = test_support::FilesIn(directory);
  std::erase(names, "KVMONIMP.DLL.lock");
  return names;
}

TEST(CupsUpgradeRecovery, AMonitorThatCrashesInItsInitialisationCrashesTheServiceOnceAndIsSetAside) {
  TempTree tree;
  ASSERT_TRUE(tree.Ready());
  ServiceRun service(tree);
  service.RunFromStateDirectory();
  // The shim's debugger messages go into the service's log.
  const Environment debugger = {{"PLATFORM_DEBUG_SINK", "stderr"}};
  ASSERT_TRUE(service.Start({}, debugger)) << service.Log();
  const std::string monitorDir = tree.Path("svc/state/monitor");
  const std::string running = monitorDir + "/KVMONIMP.DLL";
  ASSERT_TRUE(fs::exists(running)) << service.Log();
  const std::string before = ReadAll(running);
  EXPECT_TRUE(Has(service.Ctl({"version"}).Out, "monitor version 1.0.0.0"));
  const pid_t crashed = service.Pid();

  // The offer: the staged copy's initialisation aborts the service.
  RunResult offer = service.Ctl({"upgrade", CrasherPath()});
  EXPECT_NE(offer.Status, 0) << offer.Both();
  service.WaitForEnd(kEndLimitMs);
  ASSERT_FALSE(service.Running()) << "the service survived a monitor that aborts";
  // What the crash left: the running file untouched, the staged copy and
  // its record.
  EXPECT_EQ(ReadAll(running), before);
  const std::string staged = "KVMONIMP.DLL.staged-" + std::to_string(crashed) + "-0";
  EXPECT_EQ(BesideTheRunningFile(monitorDir),
            (std::vector<std::string>{"KVMONIMP.DLL", "KVMONIMP.DLL.intent", staged}));

  // The restart does not crash: it runs the old monitor and sets the
  // offered copy aside.
  ASSERT_TRUE(service.Start({}, debugger)) << service.Log();
  EXPECT_TRUE(Has(service.Ctl({"version"}).Out, "monitor version 1.0.0.0"));
  EXPECT_EQ(ReadAll(running), before);
  const std::string aside = "KVMONIMP.DLL.crashed-" + std::to_string(crashed) + "-0";
  EXPECT_EQ(BesideTheRunningFile(monitorDir), (std::vector<std::string>{"KVMONIMP.DLL", aside}));
  EXPECT_EQ(ReadAll(monitorDir + "/" + aside), ReadAll(CrasherPath()));
  EXPECT_TRUE(Has(service.Log(), "ended process " + std::to_string(crashed) + " in its initialisation"))
      << service.Log();
  // It serves: a port, and a newer monitor that starts.
  EXPECT_FALSE(service.AddPort("after").empty()) << service.Log();
  RunResult upgrade = service.Ctl({"upgrade", UpgradeMonitorPath()});
  EXPECT_EQ(upgrade.Status, 0) << upgrade.Both();
  EXPECT_TRUE(Has(service.Ctl({"version"}).Out, "monitor version 1.1.0.0"));
  EXPECT_EQ(BesideTheRunningFile(monitorDir), (std::vector<std::string>{"KVMONIMP.DLL", aside}));
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

}  // namespace
