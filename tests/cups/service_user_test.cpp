// The spooler service run as an ordinary user (nobody) rather than root:
// its own user and root may add ports and replace the monitor, another
// user who reaches the socket may list and print but is refused the rest.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cups/cups_support.h"

using namespace cups_test;

namespace {

constexpr char kServiceUser[] = "nobody";
constexpr char kOtherUser[] = "daemon";

struct Account {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

bool FindAccount(const char* name, Account& account) {
  passwd* entry = getpwnam(name);
  if (entry == nullptr) return false;
  account.Name = name;
  account.Uid = entry->pw_uid;
  account.Gid = entry->pw_gid;
  return true;
}

// Runs argv as `user` with `group` as its group, through runuser.
RunResult RunAs(const std::string& user, const std::string& group,
                const std::vector<std::string>& argv, const Environment& env = {},
                const std::string& input = "") {
  std::vector<std::string> all = {"runuser", "-u", user, "-g", group, "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return RunProgram(all, env, input);
}

// The process whose parent is `parent`, found in /proc; -1 when none is.
pid_t ChildOf(pid_t parent) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    // The parent is the second field after the command name's closing
    // parenthesis (the name itself may hold spaces and parentheses).
    const std::string stat = ReadAll("/proc/" + std::string(entry->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

// A directory of the tree given to `owner`, writable by it alone.
std::string OwnedDir(const TempTree& tree, const std::string& name, const Account& owner,
                     unsigned mode) {
  const std::string dir = tree.Dir(name, mode);
  if (chown(dir.c_str(), owner.Uid, owner.Gid) != 0) return "";
  return dir;
}

class CupsServiceUser : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.Ready());
    if (!IsRoot()) GTEST_SKIP() << "needs root: starts the service as user nobody through runuser";
    if (RunProgram({"runuser", "--version"}).Status != 0) {
      GTEST_SKIP() << "runuser is not installed";
    }
    if (!FindAccount(kServiceUser, service_) || !FindAccount(kOtherUser, other_)) {
      GTEST_SKIP() << "needs the users " << kServiceUser << " and " << kOtherUser;
    }
    group* serviceGroup = getgrgid(service_.Gid);
    if (serviceGroup == nullptr) {
      GTEST_SKIP() << "user " << kServiceUser << " has no named group (gid " << service_.Gid << ")";
    }
    group_ = serviceGroup->gr_name;
    // The service loads the shim and the monitor from the build tree and
    // offers the upgrade from there; a directory on the way that is closed
    // to others would stop it long before the access rules are reached.
    const std::string shim = ShimPath();
    for (const std::string& file : {shim, MonitorPath(), UpgradeMonitorPath()}) {
      if (RunAs(kServiceUser, group_, {"test", "-r", file}).Status != 0) {
        GTEST_SKIP() << "user " << kServiceUser << " cannot read " << file
                     << " (a directory on its path is closed to others)";
      }
    }
    for (const char* user : {kServiceUser, kOtherUser}) {
      RunResult runs = RunAs(user, group_, {HostPath(), "ctl", "--version"});
      if (runs.Status != 0) {
        GTEST_SKIP() << "user " << user << " cannot run " << HostPath() << ":\n" << runs.Both();
      }
    }
    if (RunAs(kOtherUser, group_, {"test", "-x", tree_.Root()}).Status != 0) {
      GTEST_SKIP() << "the temporary directory " << tree_.Root() << " is closed to other users";
    }
  }

  // The socket's directory `name` (where the service makes its state
  // directory, with the registry store in it), the work directory (where
  // the running copy of the monitor is replaced) and the temporary
  // directory of a service run as the service's user: its own and writable
  // by it alone, as the trust walk demands. False when one cannot be made.
  bool MakeServiceDirs(const std::string& name) {
    const std::string dirs[] = {OwnedDir(tree_, name, service_, 0755),
                                OwnedDir(tree_, name + "/work", service_, 0755),
                                OwnedDir(tree_, name + "/tmp", service_, 0700)};
    for (const std::string& dir : dirs) {
      if (dir.empty()) return false;
    }
    serviceEnv_ = {{"TMPDIR", dirs[2]}};
    return true;
  }

  // Stops a service started through runuser: the signal goes to the
  // service itself, runuser hands its exit status on.
  int StopServiceUser(ServiceRun& service) {
    const pid_t servicePid = ChildOf(service.Pid());
    if (servicePid <= 0 || kill(servicePid, SIGTERM) != 0) return -2;
    WaitFor([&] { return !service.Running(); }, 30000);
    return service.Stop();
  }

  // Starts `service` as the service's user, in the directories made last.
  bool StartAsServiceUser(ServiceRun& service, const std::vector<std::string>& extra = {}) {
    return service.Start(extra, serviceEnv_, {"runuser", "-u", kServiceUser, "-g", group_, "--"});
  }

  TempTree tree_;
  Environment serviceEnv_;
  Account service_;
  Account other_;
  std::string group_;  // the service user's group, which the socket is given to
};

TEST_F(CupsServiceUser, ItsOwnUserAndRootAdministerAndAnotherUserIsRefused) {
  ServiceRun service(tree_, "svc");
  ASSERT_TRUE(MakeServiceDirs("svc"));
  const std::string jobs = OwnedDir(tree_, "svc/jobs", service_, 0755);
  ASSERT_FALSE(jobs.empty());
  ASSERT_TRUE(StartAsServiceUser(service, {"--socket-group", group_})) << service.Log();
  // runuser waits for the service as its child: the signal to stop goes to
  // the service itself, and runuser hands its exit status on.
  const pid_t servicePid = ChildOf(service.Pid());
  ASSERT_GT(servicePid, 0) << "no child of runuser (pid " << service.Pid() << ")";
  struct stat owner {};
  ASSERT_EQ(stat(tree_.Path("svc/work/KVMONIMP.DLL").c_str(), &owner), 0) << service.Log();
  EXPECT_EQ(owner.st_uid, service_.Uid) << "the running monitor copy is not the service user's";

  auto ctlAs = [&](const std::string& user, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {HostPath(), "ctl", "--socket", service.Socket()};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunAs(user, group_, argv);
  };
  const std::string serviceTag =
      std::string(kServiceUser) + " (uid " + std::to_string(service_.Uid) + "): ";
  const std::string otherTag =
      std::string(kOtherUser) + " (uid " + std::to_string(other_.Uid) + "): ";

  // Another user may ask and list, but not replace the monitor or add a
  // port; nothing changes.
  RunResult version = ctlAs(kOtherUser, {"version"});
  EXPECT_EQ(version.Status, 0) << version.Both();
  EXPECT_TRUE(Has(version.Out, "monitor version 1.0.0.0")) << version.Both();
  RunResult refusedUpgrade = ctlAs(kOtherUser, {"upgrade", UpgradeMonitorPath()});
  EXPECT_EQ(refusedUpgrade.Status, 1) << refusedUpgrade.Both();
  EXPECT_TRUE(Has(refusedUpgrade.Err, "refused: access denied")) << refusedUpgrade.Both();
  RunResult refusedAdd = ctlAs(kOtherUser, {"addport", "ByOther", jobs});
  EXPECT_EQ(refusedAdd.Status, 1) << refusedAdd.Both();
  EXPECT_TRUE(Has(refusedAdd.Err, "refused: access denied")) << refusedAdd.Both();
  EXPECT_TRUE(
      Has(service.Log(), otherTag + "upgrade " + UpgradeMonitorPath() + ": refused: access denied"))
      << service.Log();
  EXPECT_TRUE(Has(ctlAs(kServiceUser, {"version"}).Out, "monitor version 1.0.0.0"));

  // The service's own user administers it.
  RunResult added = ctlAs(kServiceUser, {"addport", "P1", jobs});
  EXPECT_EQ(added.Status, 0) << added.Both();
  EXPECT_TRUE(Has(added.Out, "added: port P1")) << added.Both();
  RunResult upgraded = ctlAs(kServiceUser, {"upgrade", UpgradeMonitorPath()});
  EXPECT_EQ(upgraded.Status, 0) << upgraded.Both() << service.Log();
  EXPECT_TRUE(Has(upgraded.Out, "replaced: 1.0.0.0 -> 1.1.0.0")) << upgraded.Both();
  EXPECT_TRUE(Has(service.Log(), serviceTag + "upgrade " + UpgradeMonitorPath() +
                                     ": replaced: 1.0.0.0 -> 1.1.0.0"))
      << service.Log();
  RunResult replaced = ctlAs(kServiceUser, {"version"});
  EXPECT_EQ(replaced.Status, 0) << replaced.Both();
  EXPECT_TRUE(Has(replaced.Out, "monitor version 1.1.0.0")) << replaced.Both();

  // The other user prints to the port the service's user added.
  RunResult printed = RunAs(kOtherUser, group_, {BackendPath(), "5", kOtherUser, "t", "1", ""},
                            {{"DEVICE_URI", "portshim:/P1"}, {"PORTSHIM_SOCKET", service.Socket()}},
                            "from another user");
  EXPECT_EQ(printed.Status, 0) << printed.Both();
  const std::vector<std::string> files = JobFiles(jobs, 5);
  ASSERT_EQ(files.size(), 1u) << service.Log();
  EXPECT_EQ(ReadAll(files[0]), "from another user");
  EXPECT_TRUE(Has(files[0], "-v1.1.prn")) << files[0];
  RunResult refusedDelete = ctlAs(kOtherUser, {"deleteport", "P1"});
  EXPECT_EQ(refusedDelete.Status, 1) << refusedDelete.Both();
  EXPECT_TRUE(Has(refusedDelete.Err, "refused: access denied")) << refusedDelete.Both();

  // Root administers a service it does not run.
  RunResult rootAdd = service.Ctl({"addport", "P2", jobs});
  EXPECT_EQ(rootAdd.Status, 0) << rootAdd.Both();
  RunResult rootDelete = service.Ctl({"deleteport", "P1"});
  EXPECT_EQ(rootDelete.Status, 0) << rootDelete.Both();
  EXPECT_TRUE(Has(rootDelete.Out, "deleted: port P1")) << rootDelete.Both();
  // Root's offer of the running version gets past the access check and is
  // answered on its merits.
  RunResult rootUpgrade = service.Ctl({"upgrade", UpgradeMonitorPath()});
  EXPECT_EQ(rootUpgrade.Status, 1) << rootUpgrade.Both();
  EXPECT_TRUE(Has(rootUpgrade.Err, "not replaced: the offered file is not newer"))
      << rootUpgrade.Both();
  RunResult listed = ctlAs(kOtherUser, {"ports"});
  EXPECT_EQ(listed.Status, 0) << listed.Both();
  EXPECT_TRUE(Has(listed.Out, "P2")) << listed.Both();
  EXPECT_FALSE(Has(listed.Out, "P1")) << listed.Both();
  EXPECT_FALSE(Has(listed.Out, "ByOther")) << listed.Both();

  ASSERT_EQ(kill(servicePid, SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return !service.Running(); }, 30000)) << service.Log();
  EXPECT_EQ(service.Stop(), 0) << service.Log();
  const std::string log = service.Log();
  EXPECT_TRUE(Has(log, "stopped: the monitor was shut down and the shim unloaded")) << log;
}

// A socket file the service's user may not connect to might belong to a
// live service: the service refuses to start rather than remove it, even
// though the directory would let it.
TEST_F(CupsServiceUser, ASocketItCannotProbeIsLeftAloneAndRefused) {
  ServiceRun service(tree_, "probe");
  ASSERT_TRUE(MakeServiceDirs("probe"));
  // A socket file of root's, owner-only, that nobody listens on any more.
  int bound = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(bound, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(service.Socket().size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, service.Socket().c_str(), service.Socket().size() + 1);
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(bound);
  ASSERT_EQ(chmod(service.Socket().c_str(), 0600), 0);

  const bool started = StartAsServiceUser(service);
  if (started) service.Stop();
  EXPECT_FALSE(started) << "the service took over a socket it could not probe\n"
                        << service.Log();
  EXPECT_TRUE(Has(service.Log(), "cannot tell whether a service listens on " + service.Socket() +
                                     " (Permission denied); it is left alone"))
      << service.Log();
  struct stat left {};
  ASSERT_EQ(lstat(service.Socket().c_str(), &left), 0);
  EXPECT_TRUE(S_ISSOCK(left.st_mode));
  EXPECT_EQ(left.st_uid, 0u) << "the socket file was replaced";
}

// Run from its state directory as its own user, the service makes what it
// needs there as that user and never wider than it must be, and a restart
// keeps the monitor its own user replaced.
TEST_F(CupsServiceUser, FromItsStateDirectoryItOwnsWhatItMakesAndARestartKeepsTheReplacement) {
  ServiceRun service(tree_, "state");
  ASSERT_TRUE(MakeServiceDirs("state"));
  service.RunFromStateDirectory();
  const std::string state = tree_.Path("state/state");
  struct Expected {
    std::string Path;
    unsigned Mode;
  };
  const Expected made[] = {{state, 0750},
                           {state + "/monitor", 0750},
                           {state + "/registry", 0700},
                           {state + "/monitor/KVMONIMP.DLL", 0755}};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(StartAsServiceUser(service, {"--socket-group", group_})) << service.Log();
    for (const Expected& expected : made) {
      struct stat status {};
      ASSERT_EQ(lstat(expected.Path.c_str(), &status), 0) << expected.Path;
      EXPECT_EQ(status.st_uid, service_.Uid) << expected.Path;
      EXPECT_EQ(status.st_mode & 07777, expected.Mode) << expected.Path;
    }
    struct stat socket {};
    ASSERT_EQ(stat(service.Socket().c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 0777, 0660u);
    EXPECT_EQ(socket.st_uid, service_.Uid);
    EXPECT_EQ(socket.st_gid, service_.Gid);
    const std::vector<std::string> version = {HostPath(), "ctl", "--socket", service.Socket(),
                                              "version"};
    if (run == 0) {
      EXPECT_TRUE(Has(RunAs(kServiceUser, group_, version).Out, "monitor version 1.0.0.0"));
      RunResult upgraded = RunAs(kServiceUser, group_,
                                 {HostPath(), "ctl", "--socket", service.Socket(), "upgrade",
                                  UpgradeMonitorPath()});
      EXPECT_TRUE(Has(upgraded.Out, "replaced: 1.0.0.0 -> 1.1.0.0")) << upgraded.Both();
    } else {
      EXPECT_TRUE(Has(RunAs(kServiceUser, group_, version).Out, "monitor version 1.1.0.0"))
          << service.Log();
    }
    EXPECT_EQ(StopServiceUser(service), 0) << service.Log();
  }
}

}  // namespace
