// Process start stamps and IsProcessGone against real processes: this one,
// a live child, a child that ended but was not reaped (a zombie), one that
// was reaped, an id no process can have, and a live id with another
// process's stamp (an id reused). Also the fault that kills the process at
// the point where it fires, which the kill tests of other areas use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child_process.h"
#include "platform/faults.h"
#include "platform/process_identity.h"
#include "support/files.h"

namespace {

// A child that waits on a pipe until the parent closes it, then exits 0.
struct WaitingChild {
  pid_t Pid = -1;
  int Release = -1;  // the parent's end: closing it lets the child go

  WaitingChild() {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      close(pipeEnds[1]);
      char byte;
      while (read(pipeEnds[0], &byte, 1) < 0) {
      }
      _exit(0);
    }
    close(pipeEnds[0]);
    Release = pipeEnds[1];
  }
  // Lets the child exit; it stays a zombie until Reap.
  void LetGo() {
    if (Release >= 0) close(Release);
    Release = -1;
  }
  // Waits until the child has exited without reaping it (WNOWAIT).
  bool WaitUntilEnded() {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOWAIT) == 0;
  }
  void Reap() {
    int status;
    if (Pid > 0) waitpid(Pid, &status, 0);
    Pid = -1;
  }
  ~WaitingChild() {
    LetGo();
    Reap();
  }
};

// Field 22 of /proc/<pid>/stat, read here by counting the fields after the
// name's closing parenthesis; 0 when it cannot be read.
unsigned long long KernelStartTime(pid_t pid) {
  const std::string stat = test_support::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  for (int field = 3; field <= 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return 0;
  }
  return std::stoull(stat.substr(at + 1));
}

// An id above the kernel's largest, which no process can have.
DWORD ImpossiblePid() {
  return static_cast<DWORD>(std::stoul(test_support::ReadAll("/proc/sys/kernel/pid_max"))) + 1;
}

TEST(PlatformProcessIdentity, StampsNameOneProcessForItsWholeLife) {
  const DWORD self = static_cast<DWORD>(getpid());
  const ULONGLONG stamp = GetProcessStartStamp(self);
  ASSERT_NE(stamp, 0u);
  EXPECT_EQ(stamp, KernelStartTime(getpid()) + 1);
  EXPECT_EQ(GetProcessStartStamp(self), stamp) << "asked again";
  WaitingChild child;
  ASSERT_GT(child.Pid, 0);
  const ULONGLONG childStamp = GetProcessStartStamp(static_cast<DWORD>(child.Pid));
  EXPECT_EQ(childStamp, KernelStartTime(child.Pid) + 1);
  EXPECT_GE(childStamp, stamp) << "the child started later";
  EXPECT_EQ(GetProcessStartStamp(ImpossiblePid()), 0u);
  EXPECT_EQ(GetProcessStartStamp(0), 0u);

  // A forked child asks for its own stamp, not the cached one of its parent.
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  ChildOutcome forked = RunInChild([&] {
    ULONGLONG own = GetProcessStartStamp(static_cast<DWORD>(getpid()));
    return write(channel[1], &own, sizeof own) == sizeof own ? 0 : 1;
  });
  ASSERT_TRUE(forked.Exited);
  ULONGLONG forkedStamp = 0;
  ASSERT_EQ(read(channel[0], &forkedStamp, sizeof forkedStamp), static_cast<ssize_t>(sizeof forkedStamp));
  close(channel[0]);
  close(channel[1]);
  EXPECT_NE(forkedStamp, 0u);
  EXPECT_GE(forkedStamp, stamp);
}

TEST(PlatformProcessIdentity, GoneOnlyWhenCertain) {
  const DWORD self = static_cast<DWORD>(getpid());
  const ULONGLONG stamp = GetProcessStartStamp(self);
  WaitingChild child;
  ASSERT_GT(child.Pid, 0);
  const DWORD childPid = static_cast<DWORD>(child.Pid);
  const ULONGLONG childStamp = GetProcessStartStamp(childPid);
  struct Case {
    const char* What;
    DWORD Pid;
    ULONGLONG Stamp;
    BOOL Gone;
  };
  const Case running[] = {
      {"this process", self, stamp, FALSE},
      {"this process, stamp unknown", self, 0, FALSE},
      {"a live child", childPid, childStamp, FALSE},
      {"a live id with an earlier process's stamp", childPid, childStamp - 1, TRUE},
      {"an id no process can have", ImpossiblePid(), 0, TRUE},
      {"id 0 (a process group, never a writer)", 0, 0, FALSE},
      {"an id beyond any pid", 0x80000000u, 0, FALSE},
  };
  for (const Case& c : running) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(IsProcessGone(c.Pid, c.Stamp), c.Gone);
  }
  child.LetGo();
  ASSERT_TRUE(child.WaitUntilEnded());
  EXPECT_TRUE(IsProcessGone(childPid, childStamp)) << "a zombie has ended";
  EXPECT_TRUE(IsProcessGone(childPid, 0)) << "a zombie has ended";
  child.Reap();
  EXPECT_TRUE(IsProcessGone(childPid, childStamp)) << "reaped";
}

// The fault ends the process where it fires: what the operation does after
// the point never happens, and earlier calls (skipped) run as usual.
TEST(PlatformFaultKill, EndsTheProcessAtTheArmedCall) {
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  ChildOutcome outcome = RunInChild([&] {
    close(channel[0]);
    if (!InjectFault("Step", 1, FAULT_KILLS_PROCESS)) return 1;
    DWORD error = 0;
    if (FaultHit("Step", &error)) return 2;  // skipped
    if (write(channel[1], "before;", 7) != 7) return 3;
    FaultHit("Step", &error);
    if (write(channel[1], "after;", 6) != 6) return 4;
    return 0;
  });
  close(channel[1]);
  char text[32] = {};
  ssize_t got = read(channel[0], text, sizeof text - 1);
  close(channel[0]);
  EXPECT_FALSE(outcome.Exited);
  EXPECT_EQ(outcome.Signal, SIGKILL);
  EXPECT_EQ(std::string(text, got > 0 ? static_cast<size_t>(got) : 0), "before;");
}

}  // namespace
