// The service's configuration: the file's syntax and its errors (named by
// file and line), the options over the file, the defaults that match the
// unit, a file another user could have written, and a re-read's split into
// what changes at once and what waits for a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cups/cups_support.h"
#include "cups/runtime_support.h"
#include "service_config.h"

using namespace cups_test;
using namespace runtime_test;
using spooler_service::CommandLineSettings;
using spooler_service::ServiceSettings;

namespace {

// A settings object whose configuration members are all marked, so a
// refused load can be seen to have changed none of them.
ServiceSettings Marked() {
  // The values differ from the built-in ones (7 s against 60 s, 7 connections against 64), so a
  // refused load that reset the object to its defaults would show up just as one that applied part
  // of the file.
  ServiceSettings settings;
  settings.SocketPath = "/marked/socket";
  settings.StateDirectory = "/marked/state";
  settings.DocumentWait = std::chrono::seconds(7);
  settings.MaxConnections = 7;
  return settings;
}

// Looks at just the four members that Marked() sets, so the two functions must be changed
// together: a marker altered in one alone fails the tests that expect a refusal.
bool Unchanged(const ServiceSettings& settings) {
  return settings.SocketPath == "/marked/socket" && settings.StateDirectory == "/marked/state" &&
         settings.DocumentWait.Get() == std::chrono::seconds(7) && settings.MaxConnections == 7;
}

// The tests of this fixture call the loader directly, without starting the service. Each gets a
// fixture object of its own, so files of the same name in two tests do not meet; a tree that is
// not ready ends the test before its body runs.
class ServiceConfig : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.Ready()); }
  // A configuration file of root's, 0644, with `text`.
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = tree_.Path(name);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // string cannot do.
    EXPECT_TRUE(WriteAll(path, text));
    // Sets the mode whatever the umask is. With a umask of 002 the file could be left 0664, and
    // the loader would refuse it as writable by its group before it came to the text under test.
    chmod(path.c_str(), 0644);
    return path;
  }
  // Stands in for the command line: `path` is what --config would name, empty for none, and
  // `options` are key and value pairs in the order given, which matters when a key comes twice.
  // `settings` is both input and result, so a caller can see what a refusal leaves in it.
  bool Load(const std::string& path, const std::vector<std::pair<std::string, std::string>>& options,
            ServiceSettings& settings, std::string& why) {
    CommandLineSettings line;
    line.ConfigPath = path;
    line.Values = options;
    return spooler_service::LoadSettings(line, settings, why);
  }
  TempTree tree_;
};

TEST_F(ServiceConfig, AFileWithAnErrorIsRefusedByFileAndLineAndChangesNothing) {
  struct Case {
    const char* Name;
    std::string Text;
    // Starts with the line number the loader must report; the check puts the file's path and a
    // colon in front.
    std::string Said;  // after "<file>:"
  };
  const Case cases[] = {
      {"unknown key", "socket = /run/x.sock\nsockt = /run/y.sock\n", "2: unknown key 'sockt'"},
      {"key given twice", "document-wait = 5\n\ndocument-wait = 6\n",
       "3: 'document-wait' given again (first on line 1)"},
      {"no equals sign", "# a comment\nsocket /run/x.sock\n", "2: not a 'key = value' line"},
      {"unknown unit", "document-wait = 5 weeks\n",
       "1: document-wait '5 weeks': unknown unit 'weeks'"},
      {"no number", "first-frame-limit = soon\n", "1: first-frame-limit 'soon': not a duration"},
      {"below the range", "document-wait = 0\n", "1: document-wait '0': must be from 1 s to 1 h"},
      {"above the range", "finished-job-memory = 400d\n",
       "1: finished-job-memory '400d': must be from 1 s to 366 d"},
      {"not a count", "max-connections = many\n", "1: max-connections 'many': not a whole number"},
      {"negative count", "connections-per-user = -1\n",
       "1: connections-per-user '-1': not a whole number"},
      {"relative path", "state-directory = var/lib/portshim\n", "1: state-directory "
                                                                "'var/lib/portshim': not an "
                                                                "absolute path"},
      {"empty path", "state-directory =\n", "1: state-directory '': an empty path"},
      {"socket path too long", "socket = /" + std::string(120, 's') + "\n",
       "1: socket '/" + std::string(120, 's') +
           "': a socket path must name a file and have at most 107 bytes"},
      {"socket path a directory", "socket = /run/portshim/\n",
       "1: socket '/run/portshim/': a socket path must name a file"},
      {"group with a blank", "socket-group = lp admin\n", "1: socket-group 'lp admin': not a group name"},
      {"NUL byte", std::string("socket = /run/a\0b\n", 18), "1: a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = File("bad.conf", c.Text);
    // Marked afresh for each case, so a member changed by one case cannot fail the next ones.
    ServiceSettings settings = Marked();
    std::string why;
    EXPECT_FALSE(Load(path, {}, settings, why));
    EXPECT_TRUE(Has(why, path + ":" + c.Said)) << why;
    EXPECT_TRUE(Unchanged(settings));
  }
}

TEST_F(ServiceConfig, ValuesThatDoNotFitTogetherAreRefused) {
  struct Case {
    std::string Text;
    std::string Said;
  };
  // Each number is acceptable alone; the pair is refused. The two rules differ at the boundary:
  // admin-connections must stay below the maximum, so 4 of 4 fails, while connections-per-user may
  // equal it, so it takes 9 against 8 to fail.
  const Case cases[] = {
      {"max-connections = 4\nadmin-connections = 4\n",
       "admin-connections (4) must be fewer than max-connections (4)"},
      {"max-connections = 8\nconnections-per-user = 9\n",
       "connections-per-user (9) must not exceed max-connections (8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    ServiceSettings settings = Marked();
    std::string why;
    EXPECT_FALSE(Load(File("caps.conf", c.Text), {}, settings, why));
    EXPECT_TRUE(Has(why, c.Said)) << why;
    EXPECT_TRUE(Unchanged(settings));
  }
}

TEST_F(ServiceConfig, TheFileSetsEveryKeyAndTheOptionsOverrideIt) {
  // The text also covers what the syntax allows: blanks before a key, none around the equals sign,
  // a comment after a value, and an empty group. A bare number is in seconds, so 90 is 90 s, while
  // ms, min, h and d are given as units.
  const std::string path = File("good.conf",
                                "# the service's configuration\n"
                                "\n"
                                "  socket = /run/test-portshim/s.sock   # trailing comment\n"
                                "socket-group =\n"
                                "state-directory=/var/lib/test-portshim\n"
                                "document-wait = 90\n"
                                "replacement-wait = 2min\n"
                                "first-frame-limit = 750ms\n"
                                "document-idle-limit = 1h\n"
                                "finished-job-memory = 7d\n"
                                "max-connections = 32\n"
                                "connections-per-user = 8\n"
                                "admin-connections = 2\n");
  ServiceSettings settings;
  std::string why;
  ASSERT_TRUE(Load(path, {}, settings, why)) << why;
  EXPECT_EQ(settings.ConfigPath, path);
  EXPECT_EQ(settings.SocketPath, "/run/test-portshim/s.sock");
  // An empty value counts as a setting: it replaces the default group "lp" instead of falling back
  // to it. The directory keys differ, as an empty state-directory is refused.
  EXPECT_EQ(settings.SocketGroup, "");
  EXPECT_EQ(settings.StateDirectory, "/var/lib/test-portshim");
  // The file does not name a store, so it follows the state directory: its path with /registry
  // added.
  EXPECT_EQ(settings.StoreDirectory, "/var/lib/test-portshim/registry");
  EXPECT_EQ(settings.DocumentWait.Get(), std::chrono::seconds(90));
  EXPECT_EQ(settings.ReplacementWait.Get(), std::chrono::minutes(2));
  EXPECT_EQ(settings.FirstFrameLimit.Get(), std::chrono::milliseconds(750));
  EXPECT_EQ(settings.DocumentIdleLimit.Get(), std::chrono::hours(1));
  EXPECT_EQ(settings.FinishedJobMemory.Get(), std::chrono::hours(7 * 24));
  EXPECT_EQ(settings.MaxConnections, 32);
  EXPECT_EQ(settings.ConnectionsPerUser, 8);
  EXPECT_EQ(settings.AdminConnections, 2);

  // Options win over the file; a relative path on the command line is
  // taken from the current directory; the last of two counts.
  ASSERT_TRUE(Load(path,
                   {{"document-wait", "5"},
                    {"store-directory", "relative/store"},
                    {"max-connections", "40"},
                    {"max-connections", "48"}},
                   settings, why))
      << why;
  EXPECT_EQ(settings.DocumentWait.Get(), std::chrono::seconds(5));
  // A store named by itself no longer follows the state directory. In the file a relative path is
  // an error, as the state-directory case above shows.
  EXPECT_EQ(settings.StoreDirectory,
            (std::filesystem::current_path() / "relative/store").string());
  EXPECT_EQ(settings.MaxConnections, 48);
  EXPECT_EQ(settings.SocketPath, "/run/test-portshim/s.sock");

  // A bad option is named as the option.
  ServiceSettings kept = Marked();
  // The file is the one that loaded above, so only the option can be at fault. The members must
  // still hold their marks, which shows that the file's values are not applied before the options
  // have passed.
  EXPECT_FALSE(Load(path, {{"first-frame-limit", "0"}}, kept, why));
  EXPECT_TRUE(Has(why, "--first-frame-limit '0': must be from 100 ms to 1 h")) << why;
  EXPECT_TRUE(Unchanged(kept));
}

TEST_F(ServiceConfig, WithoutAFileTheDefaultsAreTheUnits) {
  struct stat status {};
  // lstat also finds a link whose target is gone, which stat would report as missing. The loader
  // refuses a link, so such a path would spoil the test too.
  if (lstat(spooler_service::kDefaultConfigPath, &status) == 0) {
    GTEST_SKIP() << spooler_service::kDefaultConfigPath << " exists here, so it would be read";
  }
  // Marked here for the opposite reason: a load that succeeds must replace the marks, 7 s becoming
  // 60 s, and not keep what the object held before.
  ServiceSettings settings = Marked();
  std::string why;
  ASSERT_TRUE(Load("", {}, settings, why)) << why;
  EXPECT_EQ(settings.ConfigPath, "");
  EXPECT_EQ(settings.SocketPath, "/run/portshim/spooler.sock");
  EXPECT_EQ(settings.SocketGroup, "lp");
  EXPECT_EQ(settings.StateDirectory, "/var/lib/portshim");
  EXPECT_EQ(settings.StoreDirectory, "/var/lib/portshim/registry");
  EXPECT_EQ(settings.DocumentWait.Get(), std::chrono::seconds(60));
  EXPECT_EQ(settings.ReplacementWait.Get(), std::chrono::seconds(120));
  EXPECT_EQ(settings.FirstFrameLimit.Get(), std::chrono::seconds(5));
  EXPECT_EQ(settings.DocumentIdleLimit.Get(), std::chrono::seconds(60));
  EXPECT_EQ(settings.FinishedJobMemory.Get(), std::chrono::hours(24));
  EXPECT_EQ(settings.MaxConnections, 64);
  EXPECT_EQ(settings.ConnectionsPerUser, 16);
  EXPECT_EQ(settings.AdminConnections, 4);
}

// A configuration file another user owns or may write, or that is no
// regular file, is refused by name; a FIFO is never opened (no reader
// appears on it, so nothing can block on it).
TEST_F(ServiceConfig, AFileThatIsNotTrustedIsRefusedWithItsOwner) {
  // The test needs root, since giving a file to another user takes that right.
  const std::string why = WhyNoPlanting();
  if (!why.empty()) GTEST_SKIP() << why;
  // A file of nobody's in a directory that passes (nobody cannot make one
  // there: it is given to nobody).
  const std::string nobodys = File("nobody.conf", "socket = /run/x.sock\n");
  Account nobody;
  ASSERT_TRUE(FindAccount("nobody", nobody));
  // Only the file changes hands; its directory stays as it was, so the refusal must be about the
  // file's owner.
  ASSERT_EQ(chown(nobodys.c_str(), nobody.Uid, nobody.Gid), 0);
  // A file of root's in a sticky directory: the file's own directory must
  // pass, as every directory the service uses.
  const std::string sticky = tree_.Dir("sticky", 01777);
  ASSERT_TRUE(WriteAll(sticky + "/root.conf", "socket = /run/x.sock\n"));
  chmod((sticky + "/root.conf").c_str(), 0644);
  const std::string groupWritable = File("group.conf", "socket = /run/x.sock\n");
  chmod(groupWritable.c_str(), 0664);
  const std::string fifo = tree_.Path("fifo.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string link = tree_.Path("link.conf");
  // The target is a file that would load by itself, so the refusal shows that the link is judged
  // and not followed.
  ASSERT_EQ(symlink(File("target.conf", "socket = /run/x.sock\n").c_str(), link.c_str()), 0);
  const std::string wideDir = tree_.Dir("wide", 0777);
  // The file itself is in order, root's and 0644; only the directory's mode can cause the refusal.
  // Whoever may write a directory without the sticky bit can put another file in its place.
  const std::string inWide = wideDir + "/root.conf";
  ASSERT_TRUE(WriteAll(inWide, "socket = /run/x.sock\n"));
  chmod(inWide.c_str(), 0644);

  // Non-blocking, because the test hopes for no event: the read at the end would otherwise wait
  // forever. The watch must be set before the first load, as inotify reports only what happens
  // after it was added.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);

  struct Case {
    std::string Path;
    std::string Said;
  };
  // Each path has one fault, so the message shows which check caught it. A missing file is an
  // error when it is named; only the default path may be absent, and then the defaults apply.
  // Modes are shown as four octal digits, so the sticky directory reads 1777.
  const Case cases[] = {
      {nobodys, "the file " + nobodys + " is owned by nobody (uid 65534), not by root"},
      {sticky + "/root.conf", "the directory " + sticky + " (owner root (uid 0), mode 1777) may be "
                              "written by anyone"},
      {groupWritable, "the file " + groupWritable + " (owner root (uid 0), mode 0664) may be "
                      "written by its group"},
      {fifo, fifo + " is not a regular file"},
      {link, link + " is not a regular file"},
      {inWide, "the directory " + wideDir + " (owner root (uid 0), mode 0777) may be written "
               "by anyone"},
      {tree_.Path("missing.conf"), "the file " + tree_.Path("missing.conf") + " does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    ServiceSettings settings = Marked();
    std::string refusal;
    EXPECT_FALSE(Load(c.Path, {}, settings, refusal));
    EXPECT_TRUE(Has(refusal, c.Said)) << refusal;
    EXPECT_TRUE(Unchanged(settings));
  }
  inotify_event event{};
  // An empty queue gives -1 with EAGAIN; an open would have left an event to read. The errno check
  // tells the empty queue from a read that failed for another reason.
  EXPECT_EQ(read(watch, &event, sizeof(event)), -1) << "the FIFO was opened";
  EXPECT_EQ(errno, EAGAIN);
  close(watch);
  EXPECT_EQ(ReadAll(nobodys), "socket = /run/x.sock\n");
}

// Works on two settings objects alone, with no file and no running service.
TEST(ServiceConfigReread, LiveValuesChangeAtOnceAndTheOthersWaitForARestart) {
  ServiceSettings running;
  running.SocketPath = "/run/a.sock";
  running.SocketGroup = "lp";
  running.DocumentIdleLimit = std::chrono::seconds(60);
  running.MaxConnections = 64;
  // Starts as a copy, so exactly three values differ: the socket, which needs a restart, and two
  // that apply at once. The unchanged group must appear in neither list.
  ServiceSettings fresh = running;
  fresh.SocketPath = "/run/b.sock";
  fresh.DocumentIdleLimit = std::chrono::seconds(30);
  fresh.MaxConnections = 32;
  std::vector<std::string> changed;
  std::vector<std::string> kept;
  spooler_service::ApplyReread(fresh, running, changed, kept);
  EXPECT_EQ(running.DocumentIdleLimit.Get(), std::chrono::seconds(30));
  EXPECT_EQ(running.MaxConnections, 32);
  EXPECT_EQ(running.SocketPath, "/run/a.sock");
  // Whole lists are compared, so the order of the entries and their wording, old value before new,
  // are part of what is checked.
  EXPECT_EQ(changed, (std::vector<std::string>{"document-idle-limit 60 s -> 30 s",
                                               "max-connections 64 -> 32"}));
  // Here the wanted value comes first and the one still in force second, since `running` keeps the
  // old socket.
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "socket '/run/b.sock' (needs a restart; '/run/a.sock' stays)"}));
}

TEST(ServiceConfigProgram, ServeNamesTheFileAndLineAndStartsNothing) {
  TempTree tree;
  ASSERT_TRUE(tree.Ready());
  const std::string state = tree.Path("state");
  const std::string path = tree.Path("serve.conf");
  // The bad line comes last on purpose: the two before it are valid and name paths inside the
  // tree, so a program that acted on lines as it read them would leave a state directory or a
  // socket behind.
  ASSERT_TRUE(WriteAll(path, "state-directory = " + state + "\nsocket = " + tree.Path("s.sock") +
                                 "\nreplacement-wait = forever\n"));
  chmod(path.c_str(), 0644);
  RunResult refused = RunProgram({HostPath(), "serve", "--config", path});
  EXPECT_EQ(refused.Status, 2) << refused.Both();
  EXPECT_TRUE(Has(refused.Err, "spooler_host serve: " + path +
                                   ":3: replacement-wait 'forever': not a duration"))
      << refused.Both();
  // The refusal goes to standard error alone.
  EXPECT_TRUE(refused.Out.empty()) << refused.Both();
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_FALSE(std::filesystem::exists(tree.Path("s.sock")));
}

}  // namespace
