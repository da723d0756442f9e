// Helpers of the report tests: children that hand facts back to the
// parent, the places their tracker writes to, and readers of the debugger
// sink. Directories, files and programs come from the shared test support.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/debugger.h"
#include "platform/registry.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"

namespace reports_test {

inline bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The messages of a debugger sink file, decoded.
inline std::vector<std::string> SinkMessages(const std::string& sinkPath) {
  std::vector<std::string> messages;
  for (const std::string& line : test_support::ReadLines(sinkPath)) {
    std::vector<char> out(line.size() + 1);
    const size_t length = DebugSinkDecodeLine(line.data(), line.size(), out.data(), out.size());
    messages.emplace_back(out.data(), length);
  }
  return messages;
}

// What a child process reported: "key=value" lines and its exit status
// (128 + the signal when one ended it).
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
// and collects its facts; the child's exit status is body's answer. The
// facts go to a file rather than a pipe, since the parent reads them only
// after the child ended: however many there are, the child never blocks.
inline ChildResult RunChild(const std::function<int()>& body) {
  ChildResult result;
  test_support::TempDir factsDir("reports-facts");
  const std::string factsPath = factsDir / "facts";
  const int fd = open(factsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!factsDir.Ready() || fd < 0) return result;
  const test_support::ChildOutcome outcome = test_support::RunInChild([&] {
    FactsFd() = fd;
    return body();
  });
  close(fd);
  result.status = outcome.Exited ? outcome.Code : 128 + outcome.Signal;
  for (const std::string& line : test_support::ReadLines(factsPath)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) result.facts[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return result;
}

// The places a child's tracker writes to, all inside one registry sandbox,
// which goes away with everything in it at the end: its store, its
// temporary directory (named with the trailing separator, as the tracker
// is given it) and the debugger sink. The child also starts with no
// simulated debugger, whatever the caller's environment says, since a
// debugger changes what a guard check sends; tests that want one set it
// after Enter().
class ChildPlaces {
  test_support::RegistrySandbox sandbox_;  // first: the paths below are made from it

 public:
  ChildPlaces() : tmp(sandbox_.Temp() + "/"), sink(sandbox_ / "sink"), registry(sandbox_.Store()) {}
  bool Ready() const { return sandbox_.Ready(); }
  // A path of the test's own beside the places.
  std::string operator/(const std::string& name) const { return sandbox_ / name; }
  // Called in the child, before the tracker runs. The store is named again
  // here, so that a child uses the store of these places even when a later
  // sandbox named another one in the parent.
  void Enter() const {
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("PLATFORM_DEBUG_SINK", sink.c_str(), 1);
    setenv("PLATFORM_REGISTRY_DIR", registry.c_str(), 1);
    unsetenv("PLATFORM_DEBUGGER_SIMULATE");
  }

  const std::string tmp, sink, registry;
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
