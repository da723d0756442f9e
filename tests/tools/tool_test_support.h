// Helpers shared by the tools tests: temporary directories, file contents,
// and running a program as a child process with its output captured.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tools_test {

namespace fs = std::filesystem;

// A fresh directory under the temporary directory, removed with its contents.
class TempDir {
 public:
  // mkdtemp overwrites the trailing X characters in place, so it needs a writable buffer and
  // `pattern` then holds the real name. If the directory cannot be made, `path_` is left empty,
  // which the destructor checks.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "portshim-tools-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::u16string U16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// Directory order is unspecified, so the names are sorted for comparison. A directory that cannot
// be opened gives an empty list.
inline std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct ProcessResult {
  int ExitStatus = -1;  // -1: did not exit normally
  std::string Output;   // stdout and stderr together
};

// Runs `argv` with `env` added to this process's environment.
inline ProcessResult RunProgram(const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                const std::string& outputFile) {
  ProcessResult result;
  pid_t child = fork();
  if (child == 0) {
    int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDONLY);
    // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes
    // copies of its buffers.
    if (fd < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(fd, 1);
    // Both streams share one file offset, so their writes follow each other instead of
    // overwriting.
    dup2(fd, 2);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so `argv` must start with a usable path; it returns only on
    // failure.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A child killed by a signal leaves ExitStatus at -1.
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.ExitStatus = WEXITSTATUS(status);
  }
  result.Output = ReadAll(outputFile);
  return result;
}

}  // namespace tools_test
