// Debugger output through a sink file, the debugger check and breakpoint.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/debugger.h"
#include "platform/modules.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/thread_state.h"

namespace {

using test_support::ReadLines;
using test_support::WriteAll;

// Turns one sink line back into its message. Good escapes shrink and malformed ones stay as they
// are, so the result fits a buffer of the line's size; the extra byte keeps the buffer from being
// empty for an empty line.
std::string Decode(const std::string& line) {
  std::string out(line.size() + 1, '\0');
  size_t length = DebugSinkDecodeLine(line.data(), line.size(), out.data(), out.size());
  out.resize(length);
  return out;
}

class PlatformSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ready());
    sink_ = dir_ / "sink";
    setenv("PLATFORM_DEBUG_SINK", sink_.c_str(), 1);
    unsetenv("PLATFORM_DEBUGGER_SIMULATE");
  }
  void TearDown() override {
    unsetenv("PLATFORM_DEBUG_SINK");
    unsetenv("PLATFORM_DEBUGGER_SIMULATE");
  }
  test_support::TempDir dir_{"platform-test"};  // removed with the sink and all else afterwards
  std::string sink_;
};

TEST_F(PlatformSinkTest, EveryMessageComesBackFromItsOwnLine) {
  std::string allBytes;
  // Starts at 1 because a zero byte would end the C string handed over below.
  for (int byte = 1; byte < 256; ++byte) allBytes.push_back(static_cast<char>(byte));
  const std::vector<std::string> messages = {
      "plain text",
      "",
      "back\\slash and \\n not a newline",
      "two\r\nlines\tand a tab",
      std::string("control \x01\x1f\x7f bytes"),
      "UTF-8 \xc3\xa9\xe2\x82\xac",
      allBytes,
      std::string(20000, 'L') + "\n" + std::string(3000, '\\'),  // beyond any stack buffer
  };
  for (const std::string& message : messages) OutputDebugStringA(message.c_str());
  std::vector<std::string> lines = ReadLines(sink_);
  // Must hold before lines[i] is used. It also shows that newlines were escaped: a raw one would
  // have split its message into two lines.
  ASSERT_EQ(lines.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(lines[i].find_first_of("\r\t"), std::string::npos) << i;
    EXPECT_EQ(Decode(lines[i]), messages[i]) << i;
  }
  struct stat status;
  ASSERT_EQ(stat(sink_.c_str(), &status), 0);
  // The sink may hold anything the program prints, so only its owner can read or write it.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(PlatformSinkTest, RecordsOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRecords; ++r) {
        // Long records (some past the stack buffer) with newlines inside.
        std::string text = "thread " + std::to_string(t) + " record " + std::to_string(r) + "\n" +
                           std::string(static_cast<size_t>(100 + (r % 7) * 1000), static_cast<char>('a' + t));
        OutputDebugStringA(text.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> lines = ReadLines(sink_);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  std::map<int, int> nextRecord;
  for (const std::string& line : lines) {
    std::string text = Decode(line);
    int thread = -1, record = -1;
    // Threads may finish in any order, so the record itself says who wrote it; the full text is
    // then rebuilt from the two numbers and compared.
    ASSERT_EQ(std::sscanf(text.c_str(), "thread %d record %d\n", &thread, &record), 2) << line.substr(0, 40);
    std::string expected = "thread " + std::to_string(thread) + " record " + std::to_string(record) + "\n" +
                           std::string(static_cast<size_t>(100 + (record % 7) * 1000), static_cast<char>('a' + thread));
    EXPECT_EQ(text, expected);
    // The map starts each thread at 0, so a lost, repeated or reordered record breaks the count.
    EXPECT_EQ(record, nextRecord[thread]++) << "records of one thread keep their order";
  }
}

TEST_F(PlatformSinkTest, NoSinkNamedSendsNothingAndStderrIsASink) {
  // Changed after SetUp has set it: the sink must be looked up again for each message, not
  // remembered.
  unsetenv("PLATFORM_DEBUG_SINK");
  OutputDebugStringA("lost");
  EXPECT_NE(access(sink_.c_str(), F_OK), 0);
  setenv("PLATFORM_DEBUG_SINK", "stderr", 1);
  testing::internal::CaptureStderr();
  OutputDebugStringA("to\tstderr");
  // Standard error gets the same escaping and line end as a file.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to\\tstderr\n");
}

// A hold that found no sink keeps its thread's messages from the sink named
// meanwhile, through nested holds, until the outermost release; another
// thread's messages and those after the release reach it, and a release
// too many changes nothing.
TEST_F(PlatformSinkTest, AHoldWithoutASinkSendsNothingUntilItsRelease) {
  unsetenv("PLATFORM_DEBUG_SINK");
  DebugSinkHold();
  DebugSinkHold();
  setenv("PLATFORM_DEBUG_SINK", sink_.c_str(), 1);
  OutputDebugStringA("held twice");
  DebugSinkRelease();
  OutputDebugStringA("held once");
  std::thread other([] { OutputDebugStringA("another thread"); });
  other.join();
  DebugSinkRelease();
  OutputDebugStringA("released");
  DebugSinkRelease();
  OutputDebugStringA("released once more");
  EXPECT_EQ(ReadLines(sink_), (std::vector<std::string>{"another thread", "released", "released once more"}));
}

// A hold that found a sink reads the variable at every call, as without a
// hold: a sink named meanwhile takes the next message, and none named
// takes nothing.
TEST_F(PlatformSinkTest, AHoldWithASinkFollowsTheVariable) {
  const std::string moved = dir_ / "moved";
  DebugSinkHold();
  OutputDebugStringA("first");
  setenv("PLATFORM_DEBUG_SINK", moved.c_str(), 1);
  OutputDebugStringA("to the new sink");
  unsetenv("PLATFORM_DEBUG_SINK");
  OutputDebugStringA("to none");
  DebugSinkRelease();
  EXPECT_EQ(ReadLines(sink_), std::vector<std::string>{"first"});
  EXPECT_EQ(ReadLines(moved), std::vector<std::string>{"to the new sink"});
}

// A sink that names something else than a file of this user's is refused
// with one line on standard error, however many records come, and what it
// names is left as it was.
TEST_F(PlatformSinkTest, SinksThatCannotBeOpenedSafelyAreRefusedOnce) {
  const std::string victim = dir_ / "victim";
  const std::string missing = dir_ / "never-made";
  const std::string alias = dir_ / "alias";
  struct Case {
    const char* What;
    std::function<bool()> Plant;  // makes sink_ what the case is about
    const char* Why;
    bool NeedsRoot;
  };
  const Case cases[] = {
      {"link to a missing file", [&] { return symlink(missing.c_str(), sink_.c_str()) == 0; },
       "is a symbolic link; a sink file is never opened through one", false},
      {"link to another file", [&] { return symlink(victim.c_str(), sink_.c_str()) == 0; },
       "is a symbolic link; a sink file is never opened through one", false},
      {"second name of another file", [&] { return link(victim.c_str(), sink_.c_str()) == 0; },
       "has 2 hard links; a sink file has one name only", false},
      {"file of another user",
       [&] {
         EXPECT_TRUE(WriteAll(sink_, "theirs\n")) << sink_;
         return chown(sink_.c_str(), 65534, 65534) == 0;
       },
       "is owned by uid 65534, neither this process's user nor root", true},
      {"missing directory",
       [&] { return setenv("PLATFORM_DEBUG_SINK", (dir_ / "no/such/sink").c_str(), 1) == 0; },
       "cannot be opened: No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.NeedsRoot && geteuid() != 0) {
      std::printf("skipped \"%s\": needs root to give a file to uid 65534\n", c.What);
      continue;
    }
    // A record that a sink file takes first, so that this case's refusal
    // is news whatever the case before was refused for.
    const std::string good = dir_ / "good";
    setenv("PLATFORM_DEBUG_SINK", good.c_str(), 1);
    OutputDebugStringA("taken");
    unlink(good.c_str());
    setenv("PLATFORM_DEBUG_SINK", sink_.c_str(), 1);
    ASSERT_TRUE(WriteAll(victim, "victim's line\n")) << victim;
    const bool planted = c.Plant();
    if (!planted && c.NeedsRoot) {
      std::printf("skipped \"%s\": uid 65534 cannot own a file here\n", c.What);
      unlink(sink_.c_str());
      continue;
    }
    ASSERT_TRUE(planted);
    const std::string named = std::getenv("PLATFORM_DEBUG_SINK");
    struct stat before;
    ASSERT_EQ(lstat(victim.c_str(), &before), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) OutputDebugStringA("a record for the sink");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "platform: debugger output refused: PLATFORM_DEBUG_SINK=" + named + " " + c.Why + "\n");
    EXPECT_EQ(ReadLines(victim), std::vector<std::string>{"victim's line"});
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the link's target was created";
    struct stat after;
    ASSERT_EQ(lstat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);

    // A sink that works takes records again, and a refusal after it is told again.
    unlink(sink_.c_str());
    setenv("PLATFORM_DEBUG_SINK", sink_.c_str(), 1);
    OutputDebugStringA("fine");
    EXPECT_EQ(ReadLines(sink_), std::vector<std::string>{"fine"});
    unlink(sink_.c_str());
    setenv("PLATFORM_DEBUG_SINK", named.c_str(), 1);
    ASSERT_TRUE(c.Plant());
    testing::internal::CaptureStderr();
    OutputDebugStringA("refused again");
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    unlink(sink_.c_str());
    unlink(victim.c_str());
    setenv("PLATFORM_DEBUG_SINK", sink_.c_str(), 1);
  }
}

// What a hostile user plants at the sink path, made by user nobody when
// the test can act as nobody (else by this process, which still shows
// what is opened): a FIFO with no reader, a FIFO someone reads, a link to
// a file of root's, a device, a directory. None is opened: the process
// never waits on the name, no FIFO gets a writer or a record, the link's
// target keeps its bytes, owner and mode, and the refusal is told once.
TEST_F(PlatformSinkTest, NamesThatAreNoRegularFileAreNeverOpened) {
  const std::string shared = dir_ / "shared";
  const test_support::Planter planter = test_support::MakePlantsDirectory(shared);
  ASSERT_NE(planter, test_support::Planter::Failed);
  const bool asNobody = planter == test_support::Planter::Nobody;
  const std::string sink = shared + "/sink";
  const std::string victim = dir_ / "victim";
  ASSERT_TRUE(WriteAll(victim, "victim's line\n"));
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  auto plant = [&](const std::vector<std::string>& command) {
    return test_support::RunAsPlanter(planter, command).ExitStatus == 0;
  };
  const char* kNotRegular = "is not a regular file; a sink is a regular file or stderr";
  struct Case {
    const char* What;
    std::vector<std::string> Plant;  // empty: `Sink` names something that exists already
    std::string Sink;
    bool Fifo;
    bool HoldReader;  // this test reads the FIFO while the records are sent
    const char* Why;
  };
  const Case cases[] = {
      {"FIFO without a reader", {"mkfifo", "-m", "0666", sink}, sink, true, false, kNotRegular},
      {"FIFO that someone reads", {"mkfifo", "-m", "0666", sink}, sink, true, true, kNotRegular},
      {"link to root's file", {"ln", "-s", victim, sink}, sink, false, false,
       "is a symbolic link; a sink file is never opened through one"},
      {"directory", {"mkdir", sink}, sink, false, false, kNotRegular},
      {"device", {}, "/dev/null", false, false, kNotRegular},
  };
  // A broken pipe must show as a failure here, never end the test program.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    rmdir(sink.c_str());
    unlink(sink.c_str());
    if (!c.Plant.empty()) {
      ASSERT_TRUE(plant(c.Plant));
    }
    struct stat planted {};
    ASSERT_EQ(lstat(c.Sink.c_str(), &planted), 0);
    if (asNobody && !c.Plant.empty()) {
      EXPECT_EQ(planted.st_uid, test_support::kNobodyUid);
    }
    int reader = -1;
    if (c.HoldReader) reader = open(sink.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (c.Fifo && !c.HoldReader) {
      EXPECT_EQ(test_support::FifoWriterOpenError(sink), ENXIO);
    }
    setenv("PLATFORM_DEBUG_SINK", c.Sink.c_str(), 1);
    testing::internal::CaptureStderr();
    const bool returned = test_support::ReturnsWithoutBlockingInOpen(
        [] {
          for (int i = 0; i < 3; ++i) OutputDebugStringA("a record for the sink");
        },
        [&] { close(open(sink.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "platform: debugger output refused: PLATFORM_DEBUG_SINK=" + c.Sink + " " + c.Why + "\n");
    EXPECT_TRUE(returned) << "the process waited on the sink's name";
    if (c.Fifo && !c.HoldReader) {
      EXPECT_EQ(test_support::FifoWriterOpenError(sink), ENXIO);
    }
    if (reader >= 0) {
      char byte;
      EXPECT_LE(read(reader, &byte, 1), 0) << "the FIFO's reader got a record";
      close(reader);
    }
    struct stat after {};
    ASSERT_EQ(lstat(c.Sink.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_uid, planted.st_uid);
    EXPECT_EQ(ReadLines(victim), std::vector<std::string>{"victim's line"});
    struct stat victimStatus {};
    ASSERT_EQ(stat(victim.c_str(), &victimStatus), 0);
    EXPECT_EQ(victimStatus.st_mode & 07777, 0644u);
    EXPECT_EQ(victimStatus.st_uid, geteuid());
    // A regular file takes records again, so the next refusal is news.
    setenv("PLATFORM_DEBUG_SINK", sink_.c_str(), 1);
    OutputDebugStringA("taken");
  }
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(ReadLines(sink_).size(), std::size(cases));
}

// An existing sink file of this user keeps its mode; a new one is private
// whatever the umask.
TEST_F(PlatformSinkTest, ExistingSinkKeepsItsModeAndNewOnesArePrivate) {
  mode_t saved = umask(0);
  OutputDebugStringA("first");
  struct stat status;
  ASSERT_EQ(stat(sink_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(chmod(sink_.c_str(), 0644), 0);
  OutputDebugStringA("second");
  umask(saved);
  ASSERT_EQ(stat(sink_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadLines(sink_), (std::vector<std::string>{"first", "second"}));
}

struct DecodeCase {
  std::string Line;
  std::string Decoded;
};

TEST(PlatformSinkDecodeTest, MalformedEscapesStayAsTheyAre) {
  // The literals double their backslashes: "\\x41" is the four characters \x41, which decode to A.
  // In "\\\\x41" the escaped backslash is taken first, so the x41 behind it stays plain text.
  const DecodeCase cases[] = {
      {"\\x4", "\\x4"},     {"\\xZZ", "\\xZZ"}, {"\\q", "\\q"},          {"end\\", "end\\"},
      {"\\x41\\x42", "AB"}, {"\\X41", "\\X41"}, {"\\\\x41", "\\x41"},    {"\\xfF", "\xff"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(Decode(c.Line), c.Decoded) << c.Line;
}

TEST(PlatformSinkDecodeTest, ShortOutputIsCutButTheFullLengthIsAnswered) {
  const std::string line = "abc\\ndef";
  char out[4] = {'#', '#', '#', '#'};
  // The line decodes to 7 bytes but only 3 may be written. All three hold text, with no
  // terminator, and the fourth element shows that nothing went past the limit.
  EXPECT_EQ(DebugSinkDecodeLine(line.data(), line.size(), out, 3), 7u);
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_EQ(out[3], '#');
}

TEST_F(PlatformSinkTest, SimulatedDebuggerIsPresentAndBreaksIntoTheSink) {
  setenv("PLATFORM_DEBUGGER_SIMULATE", "1", 1);
  EXPECT_TRUE(IsDebuggerPresent());
  // With a simulated debugger the call returns after writing its line; otherwise it would end the
  // test program.
  DebugBreak();
  EXPECT_EQ(ReadLines(sink_), std::vector<std::string>{"DebugBreak"});
  setenv("PLATFORM_DEBUGGER_SIMULATE", "0", 1);
  EXPECT_FALSE(IsDebuggerPresent());
}

TEST(PlatformDebuggerTest, DebugBreakWithoutDebuggerTraps) {
  // The trap kills the process, so it happens in a child. Had DebugBreak returned, the child would
  // have exited with 0 and Exited would be true.
  ChildOutcome outcome = RunInChild([] {
    unsetenv("PLATFORM_DEBUGGER_SIMULATE");
    DebugBreak();
    return 0;
  });
  EXPECT_FALSE(outcome.Exited);
  EXPECT_EQ(outcome.Signal, SIGTRAP);
}

// The child asks twice (directly and the way the tracker looks it up) and
// answers with its exit status.
int AskForDebugger() {
  unsetenv("PLATFORM_DEBUGGER_SIMULATE");
  auto lookedUp = reinterpret_cast<BOOL (*)()>(GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "IsDebuggerPresent"));
  if (lookedUp == nullptr) return 9;
  // One bit per way of asking: 0 means both say no, 3 both yes, and 1 or 2 shows which one
  // disagrees. The 9 above stays clear of these.
  return (IsDebuggerPresent() ? 1 : 0) + (lookedUp() ? 2 : 0);
}

TEST(PlatformDebuggerTest, RealTracerIsSeenAndItsAbsenceToo) {
  ChildOutcome untraced = RunInChild(AskForDebugger);
  ASSERT_TRUE(untraced.Exited);
  EXPECT_EQ(untraced.Code, 0);

  // Forked by hand because RunInChild waits only once, while a traced child is waited for twice:
  // at its stop and at its exit.
  pid_t pid = fork();
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(8);
    raise(SIGSTOP);  // wait here until the parent, now the tracer, resumes us
    _exit(AskForDebugger());
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Status 8 is not an answer of AskForDebugger, so it can only mean that the trace request was
  // refused, as some systems do.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 8) GTEST_SKIP() << "tracing is not allowed here";
  ASSERT_TRUE(WIFSTOPPED(status));
  // The null last argument drops the pending SIGSTOP, so the child runs on to its exit instead of
  // stopping again.
  ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, nullptr), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
