// Helpers of the report tests: scratch directories, child processes that
// hand facts back to the parent, and readers of the debugger sink.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/debugger.h"

namespace reports_test {

// A fresh directory under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/reports-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The messages of a debugger sink file, decoded.
inline std::vector<std::string> SinkMessages(const std::string& sinkPath) {
  std::vector<std::string> messages;
  std::ifstream in(sinkPath, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<char> out(line.size() + 1);
    const size_t length = DebugSinkDecodeLine(line.data(), line.size(), out.data(), out.size());
    messages.emplace_back(out.data(), length);
  }
  return messages;
}

// What a child process reported: "key=value" lines and its exit status.
struct ChildResult {
  int status = -1;
  std::map<std::string, std::string> facts;
};

// Where a child writes its facts.
inline int& FactsFd() {
  static int fd = -1;
  return fd;
}

inline void Fact(const std::string& key, const std::string& value) {
  const std::string line = key + "=" + value + "\n";
  if (FactsFd() >= 0 && write(FactsFd(), line.data(), line.size()) < 0) _exit(99);
}

// Runs `body` in a forked child (fresh process-wide state for the tracker)
// and collects its facts; the child's exit status is body's answer.
inline ChildResult RunChild(const std::function<int()>& body) {
  int pipeFds[2];
  ChildResult result;
  if (pipe(pipeFds) != 0) return result;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    FactsFd() = pipeFds[1];
    const int code = body();
    close(pipeFds[1]);
    _exit(code);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) result.facts[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return result;
}

// Output of a shell command.
inline std::string CommandOutput(const std::string& command, int* exitStatus = nullptr) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = pclose(pipe);
    if (exitStatus != nullptr) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return output;
}

}  // namespace reports_test
