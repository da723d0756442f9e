// The spooler side of one monitor: loading the monitor library (normally
// the shim), initialising it with a MONITORINIT over the monitor's registry
// key, answering the spooler's EnumPortsW from it, and unloading it.
//
// The handles the monitor opens are kept under names the user chooses, so
// scripts never see raw addresses.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/spooler.h"

namespace spooler_host {

struct SessionOptions {
  std::string ShimPath;     // the monitor library to load
  std::string MonitorName;  // the key below ...\Print\Monitors
  std::string WorkDir;      // empty: run the configured monitor file in place
  std::string BinDir;       // the host's own directory
  bool LeaveOpen = false;   // at the end: no closes, no pfnShutdown, just the unload
};

enum class HandleKind { Port, Xcv };

struct NamedHandle {
  HandleKind Kind;
  HANDLE Handle;
  std::string Object;  // the port or Xcv object it was opened on
};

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
  std::map<std::string, NamedHandle> handles_;
  DWORD nextJobId_ = 1;
};

}  // namespace spooler_host
