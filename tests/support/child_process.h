// Running a real program as a child process, with its output captured, or
// a piece of a test in a forked child of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
  Environment Env;          // set on top of this process's environment
  std::string Input;        // standard input (empty: /dev/null)
  bool SplitStreams = false;  // stdout and stderr apart, instead of together in order
  std::string WorkingDirectory;  // empty: this process's
  // Inherited variables the child goes without (LD_LIBRARY_PATH, say);
  // removed before Env is set, so Env can still give one a new value.
  std::vector<std::string> Unset;
  // The child inherits no variable at all: Env is its whole environment.
  bool ClearEnvironment = false;
  // A bare argv[0] (no '/') is looked for in the child's PATH, as a shell
  // would, for system programs such as lp or runuser.
  bool SearchPath = false;
};

struct ProcessResult {
  int ExitStatus = -1;   // -1: did not exit normally (see Signal)
  int Signal = 0;        // the signal that ended it, if one did
  pid_t Pid = -1;
  std::string Output;    // stdout and stderr together, or stdout alone when split
  std::string Errors;    // stderr, when split
};

// A program and its whole environment, made ready before fork. A child of
// a process with other threads may only make async-signal-safe calls: a
// lock that another thread held at the fork (the allocator's, the
// environment's) is never released in the child, so setenv or malloc there
// can hang it for good. Exec is execve and nothing else.
class PreparedExec {
 public:
  // The environment is this process's (none with clear), without the names
  // in unset, with env set on top. With searchPath, a bare argv[0] (no '/')
  // is looked for in that environment's PATH, as a shell would.
  PreparedExec(const std::vector<std::string>& argv, const Environment& env,
               const std::vector<std::string>& unset = {}, bool clear = false, bool searchPath = false);
  PreparedExec(const PreparedExec&) = delete;
  PreparedExec& operator=(const PreparedExec&) = delete;
  // In the forked child: replaces it by the program, or ends it with 127.
  [[noreturn]] void Exec() const;

 private:
  std::string path_;
  std::vector<std::string> args_;
  std::vector<std::string> environment_;
  std::vector<char*> argPointers_;
  std::vector<char*> environmentPointers_;
};

// Runs argv[0] (a path; searched for only with SearchPath) and waits for it. Output is collected
// through files in a temporary directory, so a child that fills a pipe
// cannot block.
ProcessResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

struct ChildOutcome {
  bool Exited;
  int Code;    // exit status when Exited
  int Signal;  // terminating signal otherwise (-1: the child could not be made or waited for)
};

// Runs `body` in a forked child, for fresh process-wide state or for an
// expected fault, and waits for it. body's answer is the child's exit
// status, given to _exit, so no exit-time handler of the parent's runs.
ChildOutcome RunInChild(const std::function<int()>& body);

}  // namespace test_support
