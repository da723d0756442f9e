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
#include "platform/registry.h"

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

// The places a child's tracker writes to, all inside one scratch directory:
// the temporary directory, the debugger sink and the registry store. The
// child also starts with no simulated debugger, whatever the caller's
// environment says, since a debugger changes what a guard check sends;
// tests that want one set it after Enter().
struct ChildPlaces {
  std::string tmp, sink, registry;
  explicit ChildPlaces(const ScratchDir& scratch)
      : tmp(scratch.Sub("tmp") + "/"), sink(scratch.Sub("sink")), registry(scratch.Sub("reg")) {
    mkdir(tmp.c_str(), 0700);
    mkdir(registry.c_str(), 0700);
  }
  // Called in the child, before the tracker runs.
  void Enter() const {
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("PLATFORM_DEBUG_SINK", sink.c_str(), 1);
    setenv("PLATFORM_REGISTRY_DIR", registry.c_str(), 1);
    unsetenv("PLATFORM_DEBUGGER_SIMULATE");
  }
};

// Writes the tracker's settings key: the mode and, when given, the report
// directory (as a string value, the way an administrator sets it).
inline bool ConfigureTracking(uint32_t mode, const char* logLocation = nullptr) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnholt\\VAZadovevu", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool done = RegSetValueExA(key, "TrackMemoryAllocation", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&mode), sizeof mode) == ERROR_SUCCESS;
  if (logLocation != nullptr) {
    done = done && RegSetValueExA(key, "TrackMemoryLogLocation", 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(logLocation),
                                  static_cast<DWORD>(std::strlen(logLocation) + 1)) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return done;
}

// Reads a value of HKEY_CURRENT_USER's leak note into `data`; the type, or
// -1 when the value is missing.
inline long ReadLeakNote(std::string* data) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Varnholt\\VAD-Iri", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return -1;
  }
  DWORD type = 0;
  char buffer[1024];
  DWORD size = sizeof buffer;
  const LONG status = RegQueryValueExA(key, "LeakedModule", nullptr, &type,
                                       reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return -1;
  data->assign(buffer, size);
  return static_cast<long>(type);
}

struct LeakNote {
  long type = -1;
  std::string data;
};

// The leak note as the registry store in `places` holds it, read by a child
// that uses that store.
inline LeakNote LeakNoteOf(const ChildPlaces& places) {
  const ChildResult child = RunChild([&] {
    places.Enter();
    std::string data;
    Fact("type", std::to_string(ReadLeakNote(&data)));
    Fact("data", data);
    return 0;
  });
  LeakNote note;
  if (child.status != 0 || child.facts.count("type") == 0) return note;
  note.type = std::stol(child.facts.at("type"));
  note.data = child.facts.at("data");
  return note;
}

inline std::string Hex(const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    const unsigned byte = static_cast<const unsigned char*>(data)[i];
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

}  // namespace reports_test
