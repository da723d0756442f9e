// Running a piece of a test in a forked child, for fresh process-wide state
// or for an expected fault.
#pragma once

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct ChildOutcome {
  bool Exited;
  int Code;    // exit status when Exited
  int Signal;  // terminating signal otherwise
};

// body runs in the child; its return value is the child's exit status
// (given to _exit, so no exit-time handler of the parent's runs).
template <typename Body>
ChildOutcome RunInChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return ChildOutcome{false, -1, -1};
  if (WIFEXITED(status)) return ChildOutcome{true, WEXITSTATUS(status), 0};
  return ChildOutcome{false, -1, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh directory under the system's temporary directory.
inline std::string MakeTempDir() {
  char pattern[] = "/tmp/platform-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}
