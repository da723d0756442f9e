// The trust walk and the directories the service runs in: owner root or
// the service's account and nobody else writing, up to /; what another
// user made, or may write, is refused by name and owner, and nothing in it
// is created, widened, followed or run; what the service makes is 0700 or
// 0750 whatever the umask, and its running monitor copy at most 0755.
// Planting is done as user nobody through runuser (root only).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cups/cups_support.h"
#include "cups/runtime_support.h"
#include "trusted_path.h"

using namespace cups_test;
using namespace runtime_test;
using test_support::FilesIn;
namespace fs = std::filesystem;

namespace {

class ServiceTrust : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.Ready());
    const std::string why = WhyNoPlanting();
    if (!why.empty()) GTEST_SKIP() << why;
    sticky_ = tree_.Dir("sticky", 01777);
  }
  // A directory that user nobody makes inside the sticky directory.
  std::string NobodysDir(const std::string& name) {
    const std::string dir = sticky_ + "/" + name;
    EXPECT_EQ(RunAs("nobody", {"mkdir", "-m", "0755", dir}).Status, 0);
    return dir;
  }
  TempTree tree_;
  std::string sticky_;
};

TEST_F(ServiceTrust, TheWalkRefusesByNameAndOwnerWhatAnotherUserOwnsOrMayWrite) {
  const std::string nobodys = NobodysDir("nobodys");
  const std::string rootsInNobodys = nobodys + "/roots";
  ASSERT_EQ(mkdir(rootsInNobodys.c_str(), 0755), 0);
  const std::string ok = tree_.Dir("ok", 0755);
  const std::string groupWritable = tree_.Dir("group", 0770);
  const std::string open = tree_.Dir("open", 0777);
  const std::string inOpen = tree_.Dir("open/inner", 0755);
  const std::string rootsInSticky = tree_.Dir("sticky/roots", 0750);
  ASSERT_EQ(symlink(ok.c_str(), tree_.Path("to-ok").c_str()), 0);
  ASSERT_EQ(symlink(nobodys.c_str(), tree_.Path("to-nobodys").c_str()), 0);
  ASSERT_EQ(symlink("ok", tree_.Path("relative-to-ok").c_str()), 0);
  ASSERT_EQ(symlink(ok.c_str(), (sticky_ + "/roots-link").c_str()), 0);
  ASSERT_EQ(RunAs("nobody", {"ln", "-s", ok, sticky_ + "/nobodys-link"}).Status, 0);
  ASSERT_EQ(symlink("loop", tree_.Path("loop").c_str()), 0);
  ASSERT_TRUE(WriteAll(tree_.Path("file"), "x"));

  struct Case {
    std::string Path;
    bool Trusted;
    std::string Said;  // in the refusal
  };
  const std::string nobody = "owned by nobody (uid 65534), not by root";
  const Case cases[] = {
      {ok, true, ""},
      {rootsInSticky, true, ""},  // a sticky parent is accepted above a directory that passes
      {tree_.Path("to-ok"), true, ""},
      {tree_.Path("relative-to-ok"), true, ""},
      {sticky_ + "/roots-link", true, ""},
      {tree_.Path("ok/../ok"), true, ""},
      {nobodys, false, "the directory " + nobodys + " is " + nobody},
      {rootsInNobodys, false, "the directory " + nobodys + " is " + nobody},
      {tree_.Path("to-nobodys"), false, "the directory " + nobodys + " is " + nobody},
      {groupWritable, false, "the directory " + groupWritable +
                                 " (owner root (uid 0), mode 0770) may be written by its group"},
      {inOpen, false, "the directory " + open + " (owner root (uid 0), mode 0777) may be written "
                      "by anyone"},
      {sticky_, false, "the directory " + sticky_ + " (owner root (uid 0), mode 1777) may be "
                       "written by anyone"},
      {sticky_ + "/.", false, "mode 1777) may be written by anyone"},
      {sticky_ + "/nobodys-link", false, "the symbolic link " + sticky_ + "/nobodys-link in the "
                                         "sticky directory " + sticky_ + " is " + nobody},
      {tree_.Path("loop"), false, "too many symbolic links on the way to " + tree_.Path("loop")},
      {tree_.Path("file/below"), false, tree_.Path("file") + " is not a directory"},
      {tree_.Path("missing/below"), false, "the directory " + tree_.Path("missing") +
                                               " does not exist"},
      {"relative/dir", false, "\"relative/dir\" is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    std::string why;
    EXPECT_EQ(spooler_service::CheckTrustedDirectory(c.Path, why), c.Trusted) << why;
    if (!c.Trusted) {
      EXPECT_TRUE(Has(why, c.Said)) << why;
    }
  }
}

// Making a directory below one another user owns creates nothing there;
// what is made elsewhere gets exactly its mode under umask 000, and a
// directory that exists keeps its own.
TEST_F(ServiceTrust, MadeDirectoriesHaveTheirModeAndNothingIsMadeWhereItIsRefused) {
  const std::string nobodys = NobodysDir("nobodys");
  const FileState before = StateOf(nobodys);
  std::string why;
  EXPECT_LT(spooler_service::MakeTrustedDirectory(nobodys + "/state/monitor", 0750, why), 0);
  EXPECT_TRUE(Has(why, "the directory " + nobodys + " is owned by nobody (uid 65534)")) << why;
  EXPECT_TRUE(FilesIn(nobodys).empty());
  EXPECT_TRUE(StateOf(nobodys) == before);

  const std::string existing = tree_.Dir("existing", 0755);
  const mode_t umaskBefore = umask(0);
  std::vector<std::string> created;
  int fd = spooler_service::MakeTrustedDirectory(existing + "/a/b", 0750, why, &created);
  const int privateFd = spooler_service::MakeTrustedDirectory(existing + "/p", 0700, why);
  umask(umaskBefore);
  ASSERT_GE(fd, 0) << why;
  ASSERT_GE(privateFd, 0) << why;
  close(fd);
  close(privateFd);
  EXPECT_EQ(created, (std::vector<std::string>{existing + "/a", existing + "/a/b"}));
  EXPECT_EQ(StateOf(existing + "/a").Mode, 0750u);
  EXPECT_EQ(StateOf(existing + "/a/b").Mode, 0750u);
  EXPECT_EQ(StateOf(existing + "/p").Mode, 0700u);
  EXPECT_EQ(StateOf(existing).Mode, 0755u);
  EXPECT_EQ(StateOf(existing + "/a").Uid, 0u);
}

// The service refuses a state, store, work or socket directory (or a
// parent) that nobody made or may write: exit status 4, the path and the
// owner in the log, and the planted directory as it was: its listing,
// owner and mode, and nobody's library in it never loaded.
TEST_F(ServiceTrust, TheServiceRefusesDirectoriesAnotherUserMadeAndTouchesNothingInThem) {
  const std::string plant = std::string(PORTSHIM_FIXTURE_DIR) + "/runtime_planted_library.so";
  ASSERT_TRUE(fs::exists(plant)) << plant;
  struct Case {
    const char* Which;  // the option whose directory nobody made
    bool Parent;        // nobody's directory is the parent of the one named
  };
  const Case cases[] = {{"--state-directory", false}, {"--state-directory", true},
                        {"--store-directory", false}, {"--workdir", false},
                        {"--socket", false}, {"--workdir", true}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Which) + (c.Parent ? " (parent)" : ""));
    const std::string name = "case" + std::to_string(run++);
    const std::string nobodys = NobodysDir(name);
    // nobody's library, where a work directory's copy would be run from.
    ASSERT_EQ(RunAs("nobody", {"cp", plant, nobodys + "/KVMONIMP.DLL"}).Status, 0);
    const std::string named = c.Parent ? nobodys + "/below" : nobodys;
    if (c.Parent) {
      ASSERT_EQ(mkdir(named.c_str(), 0750), 0);
    }
    const std::vector<std::string> listing = FilesIn(nobodys);
    const FileState before = StateOf(nobodys);
    const std::string own = tree_.Dir(name + "-own", 0755);
    std::vector<std::string> args = {"--socket", own + "/s.sock", "--socket-group", "",
                                     "--state-directory", own + "/state"};
    const std::string which = c.Which;
    if (which == "--socket") {
      args[1] = named + "/s.sock";
    } else {
      args.push_back(which);
      args.push_back(named);
    }
    const std::string marker = tree_.Path(name + "-loaded");
    Service service(tree_.Path(name + ".log"), args[1]);
    EXPECT_EQ(service.RunToEnd(args, {{"PORTSHIM_TEST_PLANT_MARKER", marker}}), 4)
        << service.Log();
    EXPECT_TRUE(Has(service.Log(), "the directory " + nobodys +
                                       " is owned by nobody (uid 65534), not by root; refused"))
        << service.Log();
    EXPECT_EQ(FilesIn(nobodys), listing);
    EXPECT_TRUE(StateOf(nobodys) == before);
    EXPECT_EQ(ReadAll(nobodys + "/KVMONIMP.DLL"), ReadAll(plant));
    EXPECT_FALSE(fs::exists(marker)) << "nobody's library was loaded";
    EXPECT_FALSE(fs::exists(own + "/s.sock"));
  }
}

// A socket directory others may write is refused before the socket is
// made, however often nobody swaps links in at the socket's name and at a
// directory's: root's file and directory they point at keep their modes.
TEST_F(ServiceTrust, LinksSwappedInWhereTheSocketGoesNeverWidenRootsFiles) {
  const std::string open = tree_.Dir("open", 0777);
  const std::string secret = tree_.Path("secret");
  ASSERT_TRUE(WriteAll(secret, "root's"));
  chmod(secret.c_str(), 0600);
  const std::string closed = tree_.Dir("closed", 0700);
  const std::string script = "while :; do ln -sfn " + secret + " " + open + "/s.sock; ln -sfn " +
                             closed + " " + open + "/run; rm -f " + open + "/s.sock " + open +
                             "/run; done";
  Child racer;
  ASSERT_TRUE(racer.Start({"runuser", "-u", "nobody", "--", "sh", "-c", script}, {},
                          tree_.Path("racer.log")));
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string socket = open + (attempt % 2 == 0 ? "/s.sock" : "/run/s.sock");
    Service service(tree_.Path("swap.log"), socket);
    EXPECT_EQ(service.RunToEnd({"--socket", socket, "--socket-group", "lp", "--state-directory",
                                tree_.Path("state")}),
              4)
        << service.Log();
  }
  racer.Stop(SIGKILL, 10000);
  const std::string log = ReadAll(tree_.Path("swap.log"));
  EXPECT_TRUE(Has(log, "the directory " + open + " (owner root (uid 0), mode 0777) may be "
                       "written by anyone"))
      << log;
  EXPECT_EQ(StateOf(secret).Mode, 0600u);
  EXPECT_EQ(StateOf(secret).Gid, 0u);
  EXPECT_EQ(ReadAll(secret), "root's");
  EXPECT_EQ(StateOf(closed).Mode, 0700u);
  EXPECT_EQ(StateOf(closed).Gid, 0u);
}

// Under umask 000, with a monitor file of mode 0777 as the packaged one:
// every directory the service makes is 0700 or 0750, the socket 0660 for
// its group, the running copy 0755; the directories that existed keep
// their modes.
TEST_F(ServiceTrust, UnderUmaskZeroWhatTheServiceMakesStaysNarrow) {
  const std::string fresh = tree_.Dir("fresh", 0755);
  const std::string packaged = tree_.Dir("packaged", 0755) + "/KVMONIMP.DLL";
  fs::copy_file(MonitorPath(), packaged);
  chmod(packaged.c_str(), 0777);
  const std::string state = fresh + "/lib/state";
  ASSERT_TRUE(SetMonitorFile(state + "/registry", packaged));
  const FileState storeMade = StateOf(state);  // the registry made these, 0700
  const std::vector<std::string> umaskZero = {"sh", "-c", "umask 000; exec \"$@\"", "sh"};
  const std::string socket = fresh + "/run/portshim/s.sock";
  Service service(tree_.Path("umask.log"), socket);
  ASSERT_TRUE(service.Start({"--socket", socket, "--socket-group", "lp", "--state-directory", state},
                            {}, umaskZero))
      << service.Log();
  Account lp;
  ASSERT_TRUE(FindAccount("lp", lp));
  EXPECT_EQ(StateOf(fresh).Mode, 0755u);
  EXPECT_TRUE(StateOf(state) == storeMade) << "an existing directory's mode changed";
  EXPECT_EQ(StateOf(state + "/registry").Mode, 0700u);
  EXPECT_EQ(StateOf(state + "/monitor").Mode, 0750u);
  EXPECT_EQ(StateOf(fresh + "/run").Mode, 0750u);
  EXPECT_EQ(StateOf(fresh + "/run/portshim").Mode, 0750u);
  EXPECT_EQ(StateOf(fresh + "/run/portshim").Gid, lp.Gid);
  EXPECT_EQ(StateOf(socket).Mode, 0660u);
  EXPECT_EQ(StateOf(socket).Gid, lp.Gid);
  const FileState running = StateOf(state + "/monitor/KVMONIMP.DLL");
  EXPECT_EQ(running.Mode, 0755u);
  EXPECT_EQ(running.Uid, 0u);
  EXPECT_EQ(StateOf(packaged).Mode, 0777u);
  EXPECT_EQ(service.Stop(), 0) << service.Log();

  // --workdir: the directory made 0750, the fresh copy 0755.
  const std::string work = fresh + "/work";
  Service demo(tree_.Path("umask-work.log"), fresh + "/demo.sock");
  ASSERT_TRUE(demo.Start({"--socket", fresh + "/demo.sock", "--socket-group", "", "--state-directory",
                          state, "--workdir", work},
                         {}, umaskZero))
      << demo.Log();
  EXPECT_EQ(StateOf(work).Mode, 0750u);
  EXPECT_EQ(StateOf(work + "/KVMONIMP.DLL").Mode, 0755u);
  EXPECT_EQ(StateOf(fresh + "/demo.sock").Mode, 0600u);
  EXPECT_EQ(demo.Stop(), 0) << demo.Log();
}

}  // namespace
