// The Debian package used from its unpacked files only: `dpkg-deb -x` into
// a temporary root, the service run from that root's /usr/bin with a state
// directory of its own, and a private cupsd whose ServerBin holds the
// package's backend. A queue prints through the unpacked service, shim and
// monitor; the monitor is replaced by the package's 1.1 while the port is
// in use; after a restart the service still runs 1.1 and the port it was
// given, and prints on.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cups/cups_support.h"

using namespace cups_test;

namespace {

constexpr int kJobLimitMs = 60 * 1000;
constexpr int kStartLimitMs = 60 * 1000;

class UnpackedPackage : public testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) {
      GTEST_SKIP() << "needs root: cupsd runs a backend only when root owns it, and starts it "
                      "as user lp";
    }
    ASSERT_TRUE(tree_.Ready());
    RunResult unpacked = RunProgram({"dpkg-deb", "-x", PORTSHIM_TEST_DEB, root_});
    ASSERT_EQ(unpacked.Status, 0) << unpacked.Both();
    tree_.Dir("svc");
  }

  std::string Host() const { return root_ + "/usr/bin/spooler_host"; }
  std::string Socket() const { return tree_.Path("svc/spooler.sock"); }
  std::string State() const { return tree_.Path("state"); }

  // The unpacked service, as root, on a socket for lp and a state
  // directory of its own; ready once its socket answers.
  bool StartService() {
    const std::vector<std::string> argv = {Host(), "serve", "--socket", Socket(), "--socket-group",
                                           "lp", "--state-directory", State()};
    if (!service_.Start(argv, {{"PLATFORM_DEBUGGER_SIMULATE", "0"}}, tree_.Path("svc/serve.log"))) {
      return false;
    }
    return WaitFor([&] { return !service_.Running() || SocketAnswers(Socket()); }, kStartLimitMs) &&
           service_.Running();
  }
  std::string Log() const { return ReadAll(tree_.Path("svc/serve.log")); }

  RunResult Ctl(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {Host(), "ctl", "--socket", Socket()};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunProgram(argv);
  }

  // Prints `bytes` on the queue and returns the job file the monitor wrote.
  std::string PrintOne(const std::string& name, const std::string& bytes, const std::string& jobs) {
    const std::string file = tree_.Path(name);
    WriteAll(file, bytes);
    std::string output;
    const unsigned job = cupsd_.Print("q", file, output);
    EXPECT_NE(job, 0u) << output;
    EXPECT_TRUE(cupsd_.WaitCompleted("q", {job}, kJobLimitMs)) << cupsd_.ErrorLog() << Log();
    std::vector<std::string> files = JobFiles(jobs, job);
    EXPECT_EQ(files.size(), 1u) << Log();
    if (files.size() != 1) return "";
    EXPECT_TRUE(ReadAll(files[0]) == bytes) << files[0] << " differs from what was printed";
    return files[0];
  }

  TempTree tree_;
  std::string root_ = tree_.Path("root");
  Child service_;
  PrivateCupsd cupsd_{tree_};
};

TEST_F(UnpackedPackage, PrintsReplacesAndKeepsTheReplacementAcrossARestart) {
  ASSERT_TRUE(StartService()) << Log();
  ASSERT_TRUE(cupsd_.Start(Socket(), root_ + "/usr/lib/cups/backend/portshim")) << cupsd_.Problem();

  RunResult added = Ctl({"addport", "Port1"});
  ASSERT_EQ(added.Status, 0) << added.Both() << Log();
  // A port added without a directory writes below the state directory.
  const std::string jobs = State() + "/ports/Port1";
  std::string output;
  ASSERT_TRUE(cupsd_.AddRawQueue("q", "portshim:/Port1", output)) << output;

  const std::string first = PrintOne("first.bin", PatternBytes(64 * 1024, 1), jobs);
  EXPECT_TRUE(Has(first, "-v1.0.prn")) << first;

  RunResult upgraded = Ctl({"upgrade", root_ + "/usr/lib/portshim/upgrade/KVMONIMP.DLL"});
  EXPECT_EQ(upgraded.Status, 0) << upgraded.Both();
  EXPECT_TRUE(Has(upgraded.Out, "replaced: 1.0.0.0 -> 1.1.0.0")) << upgraded.Both();
  const std::string second = PrintOne("second.bin", PatternBytes(64 * 1024, 2), jobs);
  EXPECT_TRUE(Has(second, "-v1.1.prn")) << second;

  // A restart runs the monitor file the replacement installed in the state
  // directory, not the packaged 1.0, and keeps the port.
  ASSERT_EQ(service_.Stop(SIGTERM, kStartLimitMs), 0) << Log();
  ASSERT_TRUE(StartService()) << Log();
  RunResult version = Ctl({"version"});
  EXPECT_EQ(version.Status, 0) << version.Both();
  EXPECT_TRUE(Has(version.Out, "monitor version 1.1.0.0")) << version.Both() << Log();
  RunResult ports = Ctl({"ports"});
  EXPECT_TRUE(Has(ports.Out, "Port1")) << ports.Both();
  const std::string third = PrintOne("third.bin", PatternBytes(64 * 1024, 3), jobs);
  EXPECT_TRUE(Has(third, "-v1.1.prn")) << third;
}

}  // namespace
