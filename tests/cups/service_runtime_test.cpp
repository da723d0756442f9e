// The service's runtime through the real program: the running monitor in
// the state directory (a restart keeps a replacement; a newer packaged
// monitor is offered at start, an older or a crashed one never), the
// configuration re-read on SIGHUP with a document in flight, connections
// admitted from their credentials (idle peers of one user cannot take the
// service from others; slots kept for administrators; the first-frame
// limit), a stop that ends hanging connections, log prefixes under the
// journal and elsewhere, and the service manager's notifications.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cups/cups_support.h"
#include "cups/runtime_support.h"

using namespace cups_test;
using namespace runtime_test;
using test_support::FilesIn;
namespace fs = std::filesystem;

namespace {

constexpr int kLimitMs = 30 * 1000;

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Files of the port's directory whose name mentions the job, whole or partial.
std::vector<std::string> AnyJobFiles(const std::string& dir, unsigned jobId) {
  std::vector<std::string> files;
  const std::string tag = "job-" + std::to_string(jobId) + "-";
  for (const std::string& name : FilesIn(dir)) {
    if (Has(name, tag)) files.push_back(dir + "/" + name);
  }
  return files;
}

class ServiceRuntime : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.Ready());
    state_ = tree_.Path("state");
    socket_ = tree_.Path("run/s.sock");
  }
  // The options of a service of this test's own: socket, state, no group.
  std::vector<std::string> Options(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> options = {"--socket", socket_, "--socket-group", "",
                                        "--state-directory", state_};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }
  std::string Version(const Service& service) const {
    return service.Ctl({"version"}).Out;
  }
  TempTree tree_;
  std::string state_;
  std::string socket_;
};

TEST_F(ServiceRuntime, ARestartKeepsTheReplacedMonitorAndDoesNotOfferAnOlderOne) {
  {
    Service service(tree_.Path("first.log"), socket_);
    ASSERT_TRUE(service.Start(Options())) << service.Log();
    EXPECT_TRUE(Has(service.Log(), "the monitor runs from " + state_ +
                                       "/monitor/KVMONIMP.DLL, copied from the packaged monitor"))
        << service.Log();
    EXPECT_TRUE(Has(Version(service), "monitor version 1.0.0.0 (file " + state_ +
                                          "/monitor/KVMONIMP.DLL"));
    RunResult upgraded = service.Ctl({"upgrade", UpgradeMonitorPath()});
    EXPECT_TRUE(Has(upgraded.Out, "replaced: 1.0.0.0 -> 1.1.0.0")) << upgraded.Both();
    EXPECT_EQ(service.Stop(), 0) << service.Log();
  }
  Service again(tree_.Path("again.log"), socket_);
  ASSERT_TRUE(again.Start(Options())) << again.Log();
  EXPECT_TRUE(Has(Version(again), "monitor version 1.1.0.0")) << again.Log();
  EXPECT_TRUE(Has(again.Log(), "the packaged monitor " + MonitorPath() +
                                   " (1.0.0.0) is not newer than the running " + state_ +
                                   "/monitor/KVMONIMP.DLL (1.1.0.0); not offered"))
      << again.Log();
  EXPECT_EQ(ReadAll(state_ + "/monitor/KVMONIMP.DLL"), ReadAll(UpgradeMonitorPath()));
  EXPECT_EQ(again.Stop(), 0) << again.Log();
}

// The packaged monitor is the file PM names; the tests point PM at a copy
// of their own and change that copy between starts.
TEST_F(ServiceRuntime, ANewerPackagedMonitorIsOfferedAtStartOnceAndOneThatCrashedNever) {
  const std::string packaged = tree_.Dir("package", 0755) + "/KVMONIMP.DLL";
  fs::copy_file(MonitorPath(), packaged);
  ASSERT_TRUE(SetMonitorFile(state_ + "/registry", packaged));
  auto startAndStop = [&](const std::string& name, const std::string& version) {
    Service service(tree_.Path(name + ".log"), socket_);
    EXPECT_TRUE(service.Start(Options())) << service.Log();
    EXPECT_TRUE(Has(Version(service), "monitor version " + version)) << service.Log();
    EXPECT_EQ(service.Stop(), 0) << service.Log();
    return service.Log();
  };
  startAndStop("first", "1.0.0.0");
  fs::copy_file(UpgradeMonitorPath(), packaged, fs::copy_options::overwrite_existing);
  std::string log = startAndStop("upgraded", "1.1.0.0");
  EXPECT_TRUE(Has(log, "the packaged monitor " + packaged +
                           " replaced the running one at start: 1.0.0.0 -> 1.1.0.0"))
      << log;
  log = startAndStop("unchanged", "1.1.0.0");
  EXPECT_TRUE(Has(log, "(1.1.0.0) is not newer than the running")) << log;
  EXPECT_FALSE(Has(log, "replaced the running one")) << log;

  // A running 1.0 beside a set-aside crashed file with the packaged 1.1's
  // bytes: the packaged file is not offered.
  fs::copy_file(MonitorPath(), state_ + "/monitor/KVMONIMP.DLL",
                fs::copy_options::overwrite_existing);
  const std::string crashed = state_ + "/monitor/KVMONIMP.DLL.crashed-4242-1";
  fs::copy_file(UpgradeMonitorPath(), crashed);
  log = startAndStop("crashed", "1.0.0.0");
  EXPECT_TRUE(Has(log, "the packaged monitor " + packaged + " (1.1.0.0) has the bytes of " +
                           crashed + ", set aside after it crashed at its initialisation; not "
                                     "offered"))
      << log;
  EXPECT_EQ(ReadAll(state_ + "/monitor/KVMONIMP.DLL"), ReadAll(MonitorPath()));
}

TEST_F(ServiceRuntime, SighupRereadsTheConfigurationWhileADocumentIsWrittenWhole) {
  const std::string config = tree_.Path("serve.conf");
  ASSERT_TRUE(WriteAll(config, "socket = " + socket_ + "\nsocket-group =\nstate-directory = " +
                                   state_ + "\ndocument-idle-limit = 60s\n"));
  chmod(config.c_str(), 0644);
  Service service(tree_.Path("serve.log"), socket_);
  ASSERT_TRUE(service.Start({"--config", config})) << service.Log();
  EXPECT_TRUE(Has(service.Log(), "configuration read from " + config)) << service.Log();
  const std::string jobs = tree_.Dir("jobs", 0755);
  ASSERT_EQ(service.Ctl({"addport", "P1", jobs}).Status, 0);

  const std::string bytes = PatternBytes(1 << 20, 7);
  FedBackend backend;
  ASSERT_TRUE(backend.Start(socket_, "P1", 7, tree_.Path("backend.log")));
  const size_t half = bytes.size() / 2;
  ASSERT_TRUE(backend.Write(bytes.substr(0, half)));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<std::string> files = AnyJobFiles(jobs, 7);
        std::error_code ignored;
        return files.size() == 1 && fs::file_size(files[0], ignored) >= half / 2;
      },
      kLimitMs))
      << service.Log();

  // Live values change, a socket change waits for a restart.
  ASSERT_TRUE(WriteAll(config, "socket = " + tree_.Path("other.sock") +
                                   "\nsocket-group =\nstate-directory = " + state_ +
                                   "\ndocument-idle-limit = 30s\nmax-connections = 32\n"));
  ASSERT_EQ(kill(service.Pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return Has(service.Log(), "SIGHUP: re-read"); }, kLimitMs));
  std::string log = service.Log();
  EXPECT_TRUE(Has(log, "SIGHUP: re-read the configuration (" + config +
                           "): document-idle-limit 60 s -> 30 s, max-connections 64 -> 32"))
      << log;
  EXPECT_TRUE(Has(log, "SIGHUP: socket '" + tree_.Path("other.sock") + "' (needs a restart; '" +
                           socket_ + "' stays)"))
      << log;

  ASSERT_TRUE(backend.Write(bytes.substr(half)));
  EXPECT_EQ(backend.Finish(kLimitMs), 0) << ReadAll(tree_.Path("backend.log")) << service.Log();
  const std::vector<std::string> files = JobFiles(jobs, 7);
  ASSERT_EQ(files.size(), 1u) << service.Log();
  EXPECT_TRUE(ReadAll(files[0]) == bytes) << "the document is not whole";

  // A file with an error changes nothing; the service serves on.
  ASSERT_TRUE(WriteAll(config, "bogus = 1\n"));
  ASSERT_EQ(kill(service.Pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return Has(service.Log(), "not re-read"); }, kLimitMs));
  EXPECT_TRUE(Has(service.Log(), "SIGHUP: the configuration was not re-read: " + config +
                                     ":1: unknown key 'bogus'; the running values stay"))
      << service.Log();
  EXPECT_TRUE(Has(Version(service), "monitor version 1.0.0.0"));
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

class ServiceCapacity : public ServiceRuntime {
 protected:
  void SetUp() override {
    ServiceRuntime::SetUp();
    const std::string why = WhyNoPlanting();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(FindAccount("nobody", nobody_));
    ASSERT_TRUE(FindAccount("daemon", daemon_));
    ASSERT_TRUE(FindAccount("lp", lp_));
    if (RunAs("lp", {"test", "-x", BackendPath()}, nobody_.Group).Status != 0) {
      GTEST_SKIP() << "user lp cannot run " << BackendPath();
    }
  }
  void TearDown() override {
    for (int fd : held_) close(fd);
  }
  // The service's options with its socket open to nobody's group, which the
  // other users are given too.
  std::vector<std::string> GroupOptions(const std::vector<std::string>& extra) const {
    std::vector<std::string> options = Options(extra);
    options[3] = nobody_.Group;
    return options;
  }
  // `count` idle connections of `who`, in the socket's group.
  std::vector<int> Hold(const Account& who, int count) {
    std::vector<int> fds = ConnectAs(who.Uid, nobody_.Gid, socket_, count);
    held_.insert(held_.end(), fds.begin(), fds.end());
    return fds;
  }
  // How many of `fds` the service has answered or closed so far.
  static int Ended(const std::vector<int>& fds) {
    int ended = 0;
    for (int fd : fds) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 0) == 1) ++ended;
    }
    return ended;
  }
  Account nobody_;
  Account daemon_;
  Account lp_;
  std::vector<int> held_;
};

TEST_F(ServiceCapacity, SixtyFourIdlePeersOfOneUserLeaveJobsAndRequestsOfOthersServed) {
  Service service(tree_.Path("serve.log"), socket_);
  ASSERT_TRUE(service.Start(GroupOptions({"--first-frame-limit", "1h"}))) << service.Log();
  const std::string jobs = tree_.Dir("jobs", 0755);
  ASSERT_EQ(service.Ctl({"addport", "P1", jobs}).Status, 0);

  const std::vector<int> idle = Hold(nobody_, 64);
  ASSERT_EQ(idle.size(), 64u);
  // 16 are admitted and wait for a request; 48 are answered and closed.
  ASSERT_TRUE(WaitFor([&] { return Ended(idle) == 48; }, kLimitMs)) << Ended(idle);
  int turnedAway = 0;
  for (int fd : idle) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 0) != 1) continue;
    std::string answer;
    EXPECT_TRUE(EndedByService(fd, answer, kLimitMs));
    EXPECT_EQ(answer, "retry later: this user has 16 connections open, the most one user may hold");
    ++turnedAway;
  }
  EXPECT_EQ(turnedAway, 48);

  RunResult printed = PrintThroughBackend(socket_, "P1", 9, "the probe job", "lp", nobody_.Group);
  EXPECT_EQ(printed.Status, 0) << printed.Both() << service.Log();
  const std::vector<std::string> files = JobFiles(jobs, 9);
  ASSERT_EQ(files.size(), 1u) << service.Log();
  EXPECT_EQ(ReadAll(files[0]), "the probe job");
  RunResult status = service.Ctl({"status"});
  EXPECT_EQ(status.Status, 0) << status.Both();
  RunResult other = RunAs("daemon", {HostPath(), "ctl", "--socket", socket_, "version"},
                          nobody_.Group);
  EXPECT_EQ(other.Status, 0) << other.Both();
  // One line for the storm, not one per refused connection.
  const std::string log = service.Log();
  EXPECT_EQ(Count(log, "nobody (uid 65534): turned away: this user has 16 connections open"), 1u)
      << log;
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

// With max-connections 6, connections-per-user 2 and admin-connections 2:
// two users fill the four open slots, a third is turned away, root gets
// the kept ones, nobody at all once every slot is taken, and root again
// once one is free.
TEST_F(ServiceCapacity, TheLastSlotsAreKeptForAdministrators) {
  Service service(tree_.Path("serve.log"), socket_);
  ASSERT_TRUE(service.Start(GroupOptions({"--first-frame-limit", "1h", "--max-connections", "6",
                                          "--connections-per-user", "2", "--admin-connections",
                                          "2"})))
      << service.Log();
  auto ctlAs = [&](const std::string& user) {
    return RunAs(user, {HostPath(), "ctl", "--socket", socket_, "version"}, nobody_.Group);
  };
  // What is open is counted from the threads that serve connections: the
  // start's probe must have ended (a request answered after it shows it
  // was accepted), and each hold must have been admitted.
  auto served = [&](int count) {
    return WaitFor([&] { return ConnectionThreads(service.Pid()) == count; }, kLimitMs);
  };
  ASSERT_EQ(service.Ctl({"version"}).Status, 0);
  ASSERT_TRUE(served(0));
  const std::vector<int> first = Hold(nobody_, 2);
  const std::vector<int> second = Hold(daemon_, 2);
  ASSERT_EQ(first.size() + second.size(), 4u);
  ASSERT_TRUE(served(4)) << ConnectionThreads(service.Pid());

  RunResult third = ctlAs("lp");
  EXPECT_EQ(third.Status, 4) << third.Both();
  EXPECT_TRUE(Has(third.Err, "4 connections are open and the last 2 are kept for administrators"))
      << third.Both();

  // Root takes the two kept slots.
  Account root{"root", 0, 0, "root"};
  const std::vector<int> rootIdle = Hold(root, 2);
  ASSERT_EQ(rootIdle.size(), 2u);
  ASSERT_TRUE(served(6)) << ConnectionThreads(service.Pid());
  RunResult full = service.Ctl({"version"});
  EXPECT_EQ(full.Status, 4) << full.Both();
  EXPECT_TRUE(Has(full.Err, "all 6 connections are in use")) << full.Both();
  for (int fd : rootIdle) shutdown(fd, SHUT_WR);  // a peer that leaves without a word
  EXPECT_TRUE(WaitFor([&] { return service.Ctl({"version"}).Status == 0; }, kLimitMs))
      << service.Log();
  EXPECT_EQ(Ended(first) + Ended(second), 0) << "an admitted idle peer was ended";
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

TEST_F(ServiceCapacity, APeerThatSendsNothingOrHalfAFrameIsClosedAtTheFirstFrameLimit) {
  Service service(tree_.Path("serve.log"), socket_);
  ASSERT_TRUE(service.Start(GroupOptions({"--first-frame-limit", "300ms"}))) << service.Log();
  const std::vector<int> silent = Hold(nobody_, 2);
  ASSERT_EQ(silent.size(), 2u);
  ASSERT_EQ(send(silent[1], "PSH", 3, MSG_NOSIGNAL), 3);  // a header begun, never finished
  for (int fd : silent) {
    std::string answer;
    EXPECT_TRUE(EndedByService(fd, answer, kLimitMs));
    EXPECT_EQ(answer, "");
  }
  EXPECT_EQ(Count(service.Log(), "nobody (uid 65534): no whole request within 300 ms; connection "
                                 "closed"),
            2u)
      << service.Log();
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

TEST_F(ServiceCapacity, StopEndsConnectionsThatHangAndADocumentThatHangsAtASecondSignal) {
  const std::vector<std::string> patient = {"--first-frame-limit", "1h", "--document-idle-limit",
                                            "1h"};
  {
    Service service(tree_.Path("idle.log"), socket_);
    ASSERT_TRUE(service.Start(GroupOptions(patient))) << service.Log();
    Hold(nobody_, 8);
    Account root{"root", 0, 0, "root"};
    const std::vector<int> rootIdle = Hold(root, 3);
    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Log();
    for (int fd : rootIdle) {
      std::string answer;
      EXPECT_TRUE(EndedByService(fd, answer, kLimitMs));
    }
  }
  Service service(tree_.Path("hang.log"), socket_);
  ASSERT_TRUE(service.Start(GroupOptions(patient))) << service.Log();
  const std::string jobs = tree_.Dir("jobs", 0755);
  ASSERT_EQ(service.Ctl({"addport", "P1", jobs}).Status, 0);
  Hold(nobody_, 8);
  FedBackend backend;
  ASSERT_TRUE(backend.Start(socket_, "P1", 3, tree_.Path("backend.log")));
  ASSERT_TRUE(backend.Write("begun"));
  ASSERT_TRUE(WaitFor([&] { return !AnyJobFiles(jobs, 3).empty(); }, kLimitMs)) << service.Log();
  ASSERT_EQ(kill(service.Pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return Has(service.Log(), "1 document(s) in progress may finish"); },
                      kLimitMs))
      << service.Log();
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Log();
  EXPECT_TRUE(Has(service.Log(), "a second SIGTERM: the documents still in progress are ended"))
      << service.Log();
  EXPECT_TRUE(Has(service.Log(), "stopped: the monitor was shut down and the shim unloaded"));
  backend.Finish(kLimitMs);
}

TEST_F(ServiceRuntime, LogLinesStartWithAPriorityUnderTheJournalAndATimestampElsewhere) {
  struct Case {
    const char* Name;
    bool Journal;      // JOURNAL_STREAM names the log file itself
    bool OtherStream;  // JOURNAL_STREAM names another file
    const char* Line;  // every line of the log matches
  };
  const Case cases[] = {
      {"plain", false, false,
       "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z spooler service: .+$"},
      {"journal", true, false, "^<[346]>spooler service: .+$"},
      {"another stream", false, true,
       "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z spooler service: .+$"},
  };
  const std::string config = tree_.Path("bad.conf");
  ASSERT_TRUE(WriteAll(config, "bogus = 1\n"));
  chmod(config.c_str(), 0644);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string logPath = tree_.Path(std::string(c.Name) + ".log");
    ASSERT_TRUE(WriteAll(logPath, ""));
    struct stat named {};
    ASSERT_EQ(stat((c.OtherStream ? config : logPath).c_str(), &named), 0);
    Environment env;
    if (c.Journal || c.OtherStream) {
      env.emplace_back("JOURNAL_STREAM",
                       std::to_string(named.st_dev) + ":" + std::to_string(named.st_ino));
    }
    Service service(logPath, socket_);
    ASSERT_TRUE(service.Start(Options({"--first-frame-limit", "200ms"}), env)) << service.Log();
    // A warning (a silent peer) and an error (a re-read of a bad file).
    const std::vector<int> silent = ConnectAs(0, 0, socket_, 1);
    ASSERT_EQ(silent.size(), 1u);
    std::string answer;
    EXPECT_TRUE(EndedByService(silent[0], answer, kLimitMs));
    close(silent[0]);
    // The re-read reads the file named at the start: none here, so the
    // error comes from a file named on the command line of a second run.
    EXPECT_EQ(service.Stop(), 0);
    Service rereads(logPath, socket_);
    ASSERT_TRUE(WriteAll(config, "document-wait = 60\n"));
    ASSERT_TRUE(rereads.Start(Options({"--config", config}), env)) << rereads.Log();
    ASSERT_TRUE(WriteAll(config, "bogus = 1\n"));
    ASSERT_EQ(kill(rereads.Pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitFor([&] { return Has(rereads.Log(), "not re-read"); }, kLimitMs));
    EXPECT_EQ(rereads.Stop(), 0);

    const std::regex line(c.Line);
    const std::vector<std::string> lines = ReadLines(logPath);
    ASSERT_GT(lines.size(), 10u);
    for (const std::string& text : lines) {
      EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
    const std::string log = ReadAll(logPath);
    if (c.Journal) {
      EXPECT_TRUE(Has(log, "<6>spooler service: listening on ")) << log;
      EXPECT_TRUE(Has(log, "<4>spooler service: root (uid 0): no whole request within 200 ms"))
          << log;
      EXPECT_TRUE(Has(log, "<3>spooler service: SIGHUP: the configuration was not re-read"))
          << log;
    }
  }
}

// A datagram socket of the test's own stands in for systemd's.
TEST_F(ServiceRuntime, TheServiceManagerHearsReadyReloadingAndStopping) {
  const std::string names[] = {tree_.Path("notify.sock"),
                               "@portshim-runtime-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                  (name[0] == '@' ? 0 : 1));
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    auto next = [&] {
      pollfd wait{listener, POLLIN, 0};
      if (poll(&wait, 1, kLimitMs) != 1) return std::string("(nothing)");
      char buffer[512];
      const ssize_t got = recv(listener, buffer, sizeof(buffer), 0);
      return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string("(error)");
    };
    Service service(tree_.Path("notify.log"), socket_);
    ASSERT_TRUE(service.Start(Options(), {{"NOTIFY_SOCKET", name}})) << service.Log();
    EXPECT_EQ(next(), "READY=1");
    ASSERT_EQ(kill(service.Pid(), SIGHUP), 0);
    EXPECT_TRUE(std::regex_match(next(), std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+")));
    EXPECT_EQ(next(), "READY=1");
    EXPECT_EQ(service.Stop(), 0) << service.Log();
    EXPECT_EQ(next(), "STOPPING=1");
    close(listener);
  }
}

}  // namespace
