#include "support/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/files.h"
#include "support/temp_dir.h"

namespace test_support {

ProcessResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  ProcessResult result;
  TempDir capture("portshim-run");
  if (!capture.Ready() || argv.empty()) return result;
  const std::string inputFile = capture / "stdin";
  const std::string outFile = capture / "stdout";
  const std::string errFile = capture / "stderr";
  WriteAll(inputFile, options.Input);
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls (and clearenv, setenv and unsetenv, since the
  // child is one thread).
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int in = open(inputFile.c_str(), O_RDONLY);
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = options.SplitStreams ? open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : out;
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.WorkingDirectory.empty() && chdir(options.WorkingDirectory.c_str()) != 0) _exit(127);
    if (options.ClearEnvironment) clearenv();
    for (const std::string& name : options.Unset) unsetenv(name.c_str());
    for (const auto& [name, value] : options.Env) setenv(name.c_str(), value.c_str(), 1);
    if (options.SearchPath) {
      execvp(args[0], args.data());
    } else {
      execv(args[0], args.data());
    }
    _exit(127);
  }
  result.Pid = child;
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child) {
    if (WIFEXITED(status)) result.ExitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  }
  result.Output = ReadAll(outFile);
  if (options.SplitStreams) result.Errors = ReadAll(errFile);
  return result;
}

ChildOutcome RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return ChildOutcome{false, -1, -1};
  if (WIFEXITED(status)) return ChildOutcome{true, WEXITSTATUS(status), 0};
  return ChildOutcome{false, -1, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
}

}  // namespace test_support
