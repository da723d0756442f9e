// The spooler side of one monitor: loading the monitor library (normally
// the shim), initialising it with a MONITORINIT over the monitor's registry
// key, answering the spooler's EnumPortsW from it, and unloading it.
//
// The handles the monitor opens are kept under names the user chooses, so
// scripts never see raw addresses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/spooler.h"

namespace spooler_host {

// The directory of the running program ("." when it cannot be told).
std::string HostDirectory();
// Where the shim and the monitors are: beside the host in a build tree, the
// installed monitor directory (lib/portshim) beside an installed host.
std::string MonitorDirectory(const std::string& hostDir);

// Where the session writes its complaints (lines starting "spooler_host: "):
// standard error unless set (the service sends them to its log). Not
// thread-safe: set it before Start.
void SetSessionErrorStream(FILE* stream);

struct SessionOptions {
  std::string ShimPath;     // the monitor library to load
  std::string MonitorName;  // the key below ...\Print\Monitors
  std::string WorkDir;      // empty: run the configured monitor file in place
  // With WorkDir: false copies the configured file in afresh at every start
  // (the demo's and the tests' work directory); true runs a copy already
  // there as it is, and copies only when it is missing (the service's
  // state directory, where a replacement must outlive a restart).
  bool KeepRunningCopy = false;
  std::string BinDir;       // the host's own directory
  std::string MonitorDir;   // where the shim and monitors named without a directory are
  bool LeaveOpen = false;   // at the end: no closes, no pfnShutdown, just the unload
};

enum class HandleKind { Port, Xcv };

struct NamedHandle {
  HandleKind Kind;
  HANDLE Handle;
  std::string Object;  // the port or Xcv object it was opened on
};

// The spooler's EnumPortsW, answered from the monitor's table. No exception
// leaves it (it is called from C code, the shim's replacement): one thrown
// by the monitor or by the host's own reporting becomes FALSE with
// ERROR_NOT_ENOUGH_MEMORY (std::bad_alloc) or ERROR_INVALID_FUNCTION.
BOOL AnswerEnumPorts(const MONITOR2* table, HANDLE monitor, LPWSTR name, DWORD level,
                     LPBYTE ports, DWORD bufferBytes, LPDWORD needed, LPDWORD returned);

class HostSession {
 public:
  // Each step says what happened; false when the monitor cannot be used.
  bool Start(const SessionOptions& options);
  // Closes the handles left open and shuts the monitor down (unless a
  // script did, or the session leaves them open), unloads it, closes the key.
  void Stop();

  MONITOR2* Table() const { return table_; }
  HANDLE Monitor() const { return monitor_; }
  bool IsShutDown() const { return shutDown_; }
  void MarkShutDown() { shutDown_ = true; }
  std::map<std::string, NamedHandle>& Handles() { return handles_; }
  DWORD NextJobId() { return nextJobId_++; }
  uint32_t EnumPortsCalls() const;
  // The file the real monitor runs from: the work directory's copy, or the
  // file PM names, looked for as the platform's loader does.
  const std::string& RunningMonitorPath() const { return runningPath_; }
  // The file PM names, as the loader finds it (the packaged monitor when a
  // work directory runs a copy of it).
  const std::string& ConfiguredMonitorPath() const { return configuredPath_; }
  // Whether this start copied the configured file into the work directory.
  bool CopiedAtStart() const { return copiedAtStart_; }

 private:
  bool PrepareWorkDir(const SessionOptions& options);
  void CloseLeftOpen();
  void PrintTable() const;

  HMODULE module_ = nullptr;
  HKEY key_ = nullptr;
  MONITORINIT init_{};
  MONITOR2* table_ = nullptr;
  HANDLE monitor_ = nullptr;
  bool shutDown_ = false;
  bool leaveOpen_ = false;
  std::string path_;
  std::string runningPath_;
  std::string configuredPath_;
  bool copiedAtStart_ = false;
  std::map<std::string, NamedHandle> handles_;
  DWORD nextJobId_ = 1;
};

}  // namespace spooler_host
