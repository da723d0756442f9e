/*
 * Runs children by fork, waits for them and turns their wait status into plain results. A
 * PreparedExec builds the argument and environment arrays in the parent, so the child of
 * RunProgram only has to open, redirect and exec. Input and output pass through files in a
 * TempDir, the input written before the fork and the output read after the wait. RunInChild has no
 * exec: it calls a function in the forked copy.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace test_support {

namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The first executable `name` in the directories of `searchPath`; `name`
// itself when there is none, so that the exec fails as it would have.
std::string FindInPath(const std::string& name, const std::string& searchPath) {
  size_t start = 0;
  // The <= lets an empty last element count: with "/bin:" the second round starts at 5, the size,
  // and tries "./name".
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string directory = searchPath.substr(start, end - start);
    std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

}  // namespace

PreparedExec::PreparedExec(const std::vector<std::string>& argv, const Environment& env,
                           const std::vector<std::string>& unset, bool clear, bool searchPath)
    : args_(argv) {
  // Names in env are dropped as well as those in unset, so no inherited entry stays beside its new
  // value.
  auto dropped = [&](const std::string& name) {
    for (const std::string& gone : unset) {
      if (gone == name) return true;
    }
    for (const auto& [set, value] : env) {
      if (set == name) return true;
    }
    return false;
  };
  if (!clear) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!dropped(NameOf(*entry))) environment_.push_back(*entry);
    }
  }
  // As setenv in turn would: a name given twice takes its last value.
  for (const auto& [name, value] : env) {
    std::string entry = name + "=" + value;
    // Only an earlier pair of env can match here, as inherited entries of that name were dropped
    // above.
    auto same = std::find_if(environment_.begin(), environment_.end(),
                             [&](const std::string& kept) { return NameOf(kept) == name; });
    if (same != environment_.end()) {
      *same = std::move(entry);
    } else {
      environment_.push_back(std::move(entry));
    }
  }
  path_ = args_.empty() ? std::string() : args_[0];
  if (searchPath && !path_.empty() && path_.find('/') == std::string::npos) {
    std::string searched = "/usr/local/bin:/usr/bin:/bin";
    // The PATH the child will get decides, not this process's; the default list serves only when
    // it has none.
    for (const std::string& entry : environment_) {
      if (entry.compare(0, 5, "PATH=") == 0) searched = entry.substr(5);
    }
    path_ = FindInPath(path_, searched);
  }
  // Pointers are taken once both vectors are complete, since a later push_back could move the
  // strings they point into.
  for (std::string& arg : args_) argPointers_.push_back(arg.data());
  argPointers_.push_back(nullptr);
  for (std::string& entry : environment_) environmentPointers_.push_back(entry.data());
  environmentPointers_.push_back(nullptr);
}

void PreparedExec::Exec() const {
  if (!path_.empty()) execve(path_.c_str(), argPointers_.data(), environmentPointers_.data());
  // Reached when execve fails or argv was empty; _exit leaves the parent's exit handlers and
  // unflushed stdio buffers alone.
  _exit(127);
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  ProcessResult result;
  TempDir capture("portshim-run");
  if (!capture.Ready() || argv.empty()) return result;
  const std::string inputFile = capture / "stdin";
  const std::string outFile = capture / "stdout";
  const std::string errFile = capture / "stderr";
  WriteAll(inputFile, options.Input);
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  const PreparedExec program(argv, options.Env, options.Unset, options.ClearEnvironment, options.SearchPath);
  pid_t child = fork();
  if (child == 0) {
    int in = open(inputFile.c_str(), O_RDONLY);
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Unsplit, both streams share one descriptor and so one file offset, which keeps their text in
    // the order written.
    int err = options.SplitStreams ? open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : out;
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.WorkingDirectory.empty() && chdir(options.WorkingDirectory.c_str()) != 0) _exit(127);
    program.Exec();
  }
  // A failed fork gives -1 here, and the wait is skipped.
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
  // Only the low 8 bits of the answer reach the parent: 256 would come back as 0.
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return ChildOutcome{false, -1, -1};
  if (WIFEXITED(status)) return ChildOutcome{true, WEXITSTATUS(status), 0};
  return ChildOutcome{false, -1, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
}

}  // namespace test_support
