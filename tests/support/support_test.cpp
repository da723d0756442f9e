// The shared test support against the real system: directories that go
// away, children whose streams, status and environment come back as given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "support/child_process.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"
#include "support/thread_state.h"

using namespace test_support;

namespace {

TEST(SupportTempDir, IsCreatedFreshAndRemovedWithItsContents) {
  std::string kept;
  {
    TempDir dir("portshim-support");
    ASSERT_TRUE(dir.Ready());
    kept = dir.Path();
    EXPECT_NE(std::string::npos, kept.find("/portshim-support-"));
    std::filesystem::create_directories(dir / "a/b");
    ASSERT_TRUE(WriteAll(dir / "a/b/file", "bytes"));
    EXPECT_EQ("bytes", ReadAll(dir / "a/b/file"));
    EXPECT_EQ(std::vector<std::string>{"b"}, FilesIn(dir / "a"));
    TempDir other("portshim-support");
    EXPECT_NE(kept, other.Path());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ("", ReadAll(kept + "/a/b/file"));
  EXPECT_TRUE(FilesIn(kept).empty());
}

// Without root, removal needs read, write and search rights on every
// directory; the tree's rights come back before it goes. As root the tree
// is made and removed by a child that became an unprivileged user, since
// root's removal ignores rights.
TEST(SupportTempDir, IsRemovedWhenATestTookItsDirectoriesRightsAway) {
  constexpr uid_t kNobody = 65534;
  TempDir base("portshim-support");
  ASSERT_TRUE(base.Ready());
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(base.Path().c_str(), kNobody, kNobody));
  }
  ChildOutcome outcome = RunInChild([&] {
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) return 10;
    setenv("TMPDIR", base.Path().c_str(), 1);
    std::string kept;
    {
      TempDir dir("portshim-support");
      if (!dir.Ready()) return 11;
      kept = dir.Path();
      std::filesystem::create_directories(dir / "closed/inner");
      std::filesystem::create_directories(dir / "unwritable");
      if (!WriteAll(dir / "closed/inner/file", "x") || !WriteAll(dir / "unwritable/file", "x")) return 12;
      if (chmod((dir / "closed/inner").c_str(), 0) != 0 || chmod((dir / "closed").c_str(), 0) != 0 ||
          chmod((dir / "unwritable").c_str(), 0500) != 0 || chmod(kept.c_str(), 0500) != 0) {
        return 13;
      }
      // The rights taken away hold for this process.
      if (access((dir / "closed").c_str(), R_OK) == 0 || access(kept.c_str(), W_OK) == 0) return 14;
    }
    return std::filesystem::exists(kept) ? 1 : 0;
  });
  EXPECT_TRUE(outcome.Exited);
  EXPECT_EQ(0, outcome.Code) << "1: the tree is left; 10 and up: the child could not set it up";
  EXPECT_TRUE(FilesIn(base.Path()).empty());
}

TEST(SupportRunProgram, StreamsStatusInputAndEnvironmentComeBackAsGiven) {
  struct Case {
    std::string Script;
    RunOptions Options;
    int Status;
    std::string Output, Errors;
  };
  auto options = [](Environment env, std::string input, bool split, std::string directory) {
    RunOptions made;
    made.Env = std::move(env);
    made.Input = std::move(input);
    made.SplitStreams = split;
    made.WorkingDirectory = std::move(directory);
    return made;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; echo out2", {}, 0, "out\nerr\nout2\n", ""},
      {"echo out; echo err >&2; exit 3", options({}, "", true, ""), 3, "out\n", "err\n"},
      {"cat; echo \"$SUPPORT_VALUE\"", options({{"SUPPORT_VALUE", "v 1"}}, "given\n", false, ""), 0,
       "given\nv 1\n", ""},
      {"cat", {}, 0, "", ""},
      {"pwd", options({}, "", false, "/"), 0, "/\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Script);
    ProcessResult result = RunProgram({"/bin/sh", "-c", c.Script}, c.Options);
    EXPECT_EQ(c.Status, result.ExitStatus);
    EXPECT_EQ(c.Output, result.Output);
    EXPECT_EQ(c.Errors, result.Errors);
    EXPECT_GT(result.Pid, 0);
  }
  ProcessResult killed = RunProgram({"/bin/sh", "-c", "kill -9 $$"});
  EXPECT_EQ(-1, killed.ExitStatus);
  EXPECT_EQ(9, killed.Signal);
  ProcessResult missing = RunProgram({"/no/such/program"});
  EXPECT_EQ(127, missing.ExitStatus);
}

// A variable this process has goes to the child unless the options unset
// it; one both unset and set arrives with the new value only; the parent
// keeps its own either way. The child's environment is made before the
// fork, so the child itself never calls setenv.
TEST(SupportRunProgram, UnsetVariablesAreMissingInTheChildOnly) {
  setenv("SUPPORT_INHERITED", "old", 1);
  setenv("SUPPORT_REPLACED", "old", 1);
  const std::string script = "echo \"${SUPPORT_INHERITED-unset} ${SUPPORT_REPLACED-unset}\"";
  EXPECT_EQ("old old\n", RunProgram({"/bin/sh", "-c", script}).Output);
  RunOptions options;
  options.Unset = {"SUPPORT_INHERITED", "SUPPORT_REPLACED", "SUPPORT_NEVER_SET"};
  options.Env = {{"SUPPORT_REPLACED", "new"}};
  ProcessResult child = RunProgram({"/bin/sh", "-c", script}, options);
  EXPECT_EQ(0, child.ExitStatus);
  EXPECT_EQ("unset new\n", child.Output);
  // Given twice, the later value holds, as with setenv in turn.
  options.Env = {{"SUPPORT_REPLACED", "first"}, {"SUPPORT_INHERITED", "kept"}, {"SUPPORT_REPLACED", "last"}};
  EXPECT_EQ("kept last\n", RunProgram({"/bin/sh", "-c", script}, options).Output);
  EXPECT_STREQ("old", std::getenv("SUPPORT_INHERITED"));
  EXPECT_STREQ("old", std::getenv("SUPPORT_REPLACED"));
  unsetenv("SUPPORT_INHERITED");
  unsetenv("SUPPORT_REPLACED");
}

// A cleared environment leaves the child with the given variables only;
// the parent keeps all of its own.
TEST(SupportRunProgram, AClearedEnvironmentHoldsOnlyTheGivenVariables) {
  setenv("SUPPORT_INHERITED", "old", 1);
  RunOptions options;
  options.ClearEnvironment = true;
  options.Env = {{"SUPPORT_GIVEN", "v 1"}};
  ProcessResult child = RunProgram({"/usr/bin/env"}, options);
  EXPECT_EQ(0, child.ExitStatus);
  EXPECT_EQ("SUPPORT_GIVEN=v 1\n", child.Output);
  options.Env.clear();
  EXPECT_EQ("", RunProgram({"/usr/bin/env"}, options).Output);
  EXPECT_STREQ("old", std::getenv("SUPPORT_INHERITED"));
  unsetenv("SUPPORT_INHERITED");
}

// A bare name runs only when asked to be searched for, in the child's own
// PATH; a name with a '/' is taken as it is either way.
TEST(SupportRunProgram, ABareNameIsSearchedForInPathOnlyWhenAsked) {
  TempDir bin("portshim-path");
  ASSERT_TRUE(bin.Ready());
  ASSERT_TRUE(WriteAll(bin / "support-probe", "#!/bin/sh\necho found \"$1\"\n"));
  ASSERT_EQ(0, chmod((bin / "support-probe").c_str(), 0755));
  RunOptions options;
  options.Env = {{"PATH", bin.Path() + ":/usr/bin:/bin"}};
  EXPECT_EQ(127, RunProgram({"support-probe", "x"}, options).ExitStatus);
  options.SearchPath = true;
  ProcessResult found = RunProgram({"support-probe", "x"}, options);
  EXPECT_EQ(0, found.ExitStatus);
  EXPECT_EQ("found x\n", found.Output);
  EXPECT_EQ(127, RunProgram({"no-such-support-probe"}, options).ExitStatus);
  EXPECT_EQ(0, RunProgram({"/bin/true"}, options).ExitStatus);
}

TEST(SupportRegistrySandbox, NamesItsStoreWhileItLivesAndRestoresThePreviousOne) {
  setenv("PLATFORM_REGISTRY_DIR", "/previous/store", 1);
  {
    RegistrySandbox box;
    ASSERT_TRUE(box.Ready());
    EXPECT_EQ(box.Store(), std::getenv("PLATFORM_REGISTRY_DIR"));
    EXPECT_TRUE(std::filesystem::is_directory(box.Temp()));
    RunOptions options;
    options.Env = box.Env();
    ProcessResult child =
        RunProgram({"/bin/sh", "-c", "echo \"$PLATFORM_REGISTRY_DIR $TMPDIR\""}, options);
    EXPECT_EQ(box.Store() + " " + box.Temp() + "\n", child.Output);
  }
  EXPECT_STREQ("/previous/store", std::getenv("PLATFORM_REGISTRY_DIR"));
  unsetenv("PLATFORM_REGISTRY_DIR");
  { RegistrySandbox box; }
  EXPECT_EQ(nullptr, std::getenv("PLATFORM_REGISTRY_DIR"));
}

TEST(SupportLines, SplitAtEachNewlineWithTheLastLineCountedWithoutOne) {
  struct Case {
    std::string Text;
    std::vector<std::string> Lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\n\nthree", {"one", "", "three"}},
      {"carriage\r\n", {"carriage\r"}},
  };
  TempDir dir("portshim-support");
  ASSERT_TRUE(dir.Ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(c.Lines, SplitLines(c.Text));
    ASSERT_TRUE(WriteAll(dir / "lines", c.Text));
    EXPECT_EQ(c.Lines, ReadLines(dir / "lines"));
  }
  EXPECT_TRUE(ReadLines(dir / "missing").empty());
}

TEST(SupportRunInChild, TheBodysAnswerOrItsSignalComesBackAndItsChangesStayThere) {
  setenv("SUPPORT_CHILD_VALUE", "parent", 1);
  ChildOutcome answered = RunInChild([] {
    setenv("SUPPORT_CHILD_VALUE", "child", 1);
    return 42;
  });
  EXPECT_TRUE(answered.Exited);
  EXPECT_EQ(42, answered.Code);
  EXPECT_STREQ("parent", std::getenv("SUPPORT_CHILD_VALUE"));
  unsetenv("SUPPORT_CHILD_VALUE");
  ChildOutcome faulted = RunInChild([] { return raise(SIGKILL); });
  EXPECT_FALSE(faulted.Exited);
  EXPECT_EQ(SIGKILL, faulted.Signal);
}

TEST(SupportRegistrySandbox, AStoreNamedBelowTheRootIsNotMadeBeforeItsFirstUpdate) {
  RegistrySandbox box("store/hives");
  ASSERT_TRUE(box.Ready());
  EXPECT_EQ(box / "store/hives", box.Store());
  EXPECT_EQ(box.Store(), std::getenv("PLATFORM_REGISTRY_DIR"));
  EXPECT_EQ(std::vector<std::string>{"tmp"}, FilesIn(box.Root()));
}

// The watch sees a call asleep in a FIFO's open, frees it as often as it
// blocks, and answers false; a call that never blocks answers true. The
// FIFO probe tells a reader from none.
TEST(SupportThreadState, ABlockedOpenIsSeenAndFreed) {
  TempDir dir("portshim-support");
  ASSERT_TRUE(dir.Ready());
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(ENXIO, FifoWriterOpenError(fifo));
  int frees = 0;
  int opened = 0;
  const bool returned = ReturnsWithoutBlockingInOpen(
      [&] {
        for (int i = 0; i < 2; ++i) {
          int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
          if (fd >= 0) ++opened;
          close(fd);
        }
      },
      [&] {
        ++frees;
        close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      });
  EXPECT_FALSE(returned);
  EXPECT_EQ(2, opened);
  // The second open needs a free of its own only when the first free's
  // writer has gone by then; a writer still open lets it through at once.
  EXPECT_GE(frees, 1);
  EXPECT_TRUE(ReturnsWithoutBlockingInOpen([&] { close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); },
                                           [] { ADD_FAILURE() << "a non-blocking open was seen blocked"; }));
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(0, FifoWriterOpenError(fifo));
  close(reader);
  EXPECT_EQ(ENOENT, FifoWriterOpenError(dir / "missing"));
}

// A thread blocked in an untimed wait reads asleep, alone or beside one
// that has ended; a thread that runs (a busy loop: runnable even when the
// machine is too busy to run it) never does, alone or beside a sleeper;
// nor does a thread not yet started.
TEST(SupportThreadState, AllAsleepTellsWaitingThreadsFromRunningOnes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<pid_t> sleeperId{0};
  std::thread sleeper([&] {
    sleeperId = CurrentThreadId();
    released.wait();
  });
  std::atomic<pid_t> spinnerId{0};
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    spinnerId = CurrentThreadId();
    while (!stop.load()) {
    }
  });
  std::atomic<pid_t> endedId{0};
  std::thread ended([&] { endedId = CurrentThreadId(); });
  ended.join();
  while (sleeperId == 0 || spinnerId == 0) std::this_thread::yield();
  // No clock: the sleeper reaches its wait at some point, and stays there.
  while (!AllAsleep({sleeperId})) std::this_thread::yield();
  EXPECT_TRUE(AllAsleep({sleeperId, endedId}));
  EXPECT_TRUE(AllAsleep({endedId}));
  EXPECT_FALSE(AllAsleep({spinnerId}));
  EXPECT_FALSE(AllAsleep({sleeperId, spinnerId}));
  EXPECT_FALSE(AllAsleep({sleeperId, 0}));
  stop = true;
  release.set_value();
  spinner.join();
  sleeper.join();
}

// The same looks at another process: a child that waits in pause() reads
// asleep, one that spins never does.
TEST(SupportThreadState, AllAsleepInLooksAtAnotherProcess) {
  const pid_t sleeper = fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    for (;;) pause();
  }
  const pid_t spinner = fork();
  ASSERT_GE(spinner, 0);
  if (spinner == 0) {
    for (;;) {
    }
  }
  while (!AllAsleepIn(sleeper, {sleeper})) std::this_thread::yield();
  EXPECT_FALSE(AllAsleepIn(spinner, {spinner}));
  EXPECT_FALSE(AllAsleepIn(sleeper, {0}));
  for (pid_t child : {sleeper, spinner}) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
  }
}

TEST(SupportOtherUser, CommandsRunAsNobody) {
  const std::string why = CanActAsNobody();
  if (!why.empty()) GTEST_SKIP() << why;
  ProcessResult id = RunAsNobody({"id", "-u"});
  EXPECT_EQ(0, id.ExitStatus);
  EXPECT_EQ(std::to_string(kNobodyUid) + "\n", id.Output);
  TempDir dir("portshim-support");
  ASSERT_TRUE(dir.Ready());
  const std::string shared = dir / "shared";
  ASSERT_TRUE(MakePlantingDirectory(shared));
  ASSERT_EQ(0, RunAsNobody({"touch", shared + "/planted"}).ExitStatus);
  struct stat planted;
  ASSERT_EQ(0, lstat((shared + "/planted").c_str(), &planted));
  EXPECT_EQ(kNobodyUid, planted.st_uid);
  struct stat status;
  ASSERT_EQ(0, stat(shared.c_str(), &status));
  EXPECT_EQ(01777u, status.st_mode & 07777);
}

}  // namespace
