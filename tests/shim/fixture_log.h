// The call log and the controls shared by the fixture monitors and the
// tests. It lives in a library of its own that the tests link, so it
// outlives every load and unload of a monitor: a test reads what the old
// and the new monitor received across a replacement, and tells a monitor
// how to answer before it is even loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/spooler.h"

namespace fixture {

enum Op : int {
  kInit,
  kEnumPorts,
  kOpenPort,
  kStartDocPort,
  kWritePort,
  kReadPort,
  kEndDocPort,
  kClosePort,
  kAddPort,
  kAddPortEx,
  kConfigurePort,
  kDeletePort,
  kGetPrinterData,
  kSetPortTimeOuts,
  kXcvOpenPort,
  kXcvDataPort,
  kXcvClosePort,
  kShutdown,
  kUnloaded,  // the monitor library's own exit code ran: it is being unloaded
  kOpCount
};

// One call a monitor received. Args are the arguments after the handle, in
// order, as pointer-wide values.
struct Call {
  int Operation = 0;
  int Version = 0;  // which monitor file answered (e.g. 1234)
  HANDLE Handle = nullptr;
  std::vector<uintptr_t> Args;
  std::u16string Name;  // the port, object or data name given, if any
  bool NameWasNull = false;
  MONITORINIT Init{};  // for kInit: the record as received
};

// How a member answers: its result, and the last error it sets (or, with
// LeaveError, none).
struct Behaviour {
  uintptr_t Result = 1;
  DWORD Error = 0;
  bool LeaveError = true;
};

// A handle a monitor gave out; kept until Reset so tests can look at it.
struct Port {
  uint32_t Magic = 0x504F5254;
  int Version = 0;
  std::u16string Name;
  DWORD Access = 0;
  bool Xcv = false;
  bool Closed = false;
  std::string Data;  // every byte written to it, in order
  // What a monitor built with FIXTURE_RESOURCES holds for an open port: a
  // descriptor and a block of memory, given back by its ClosePort.
  int Descriptor = -1;
  void* Memory = nullptr;
};

void Reset();
void SetBehaviour(Op op, Behaviour behaviour);
Behaviour BehaviourOf(Op op);
// Members whose bit (1 << Op) is set are null in the next table handed out.
void SetMissing(uint32_t mask);
uint32_t Missing();

void Record(Call call);
std::vector<Call> Calls();
size_t Count(Op op);
size_t CountAt(Op op, int version);

Port* NewPort(int version, const WCHAR* name, DWORD access, bool xcv);
void AppendData(Port* port, const BYTE* data, DWORD bytes);
// Null for anything not handed out by NewPort.
Port* PortOf(HANDLE handle);

// Calls of `op` wait inside the monitor, after they were recorded, while
// the op is held; releasing lets every waiting call go on.
void HoldCalls(Op op, bool hold);
// Blocks until at least `count` calls of `op` wait inside the monitor.
void WaitUntilHeld(Op op, size_t count);
// What a monitor member runs once recorded: it waits while its op is held,
// then runs the action set for the op, once (see RunInside).
void PassInside(Op op);
// The next call of `op` runs `action` inside the monitor, once.
void RunInside(Op op, std::function<void()> action);

// The monitor handle a monitor of this version stores.
inline HANDLE MonitorHandleFor(int version) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xA0000 + version));
}

}  // namespace fixture
