// Process-wide call log and controls of the fixture monitors.
#include "fixture_log.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

namespace fixture {
namespace {

struct State {
  std::mutex Lock;
  std::vector<Call> Log;
  Behaviour Behaviours[kOpCount];
  uint32_t MissingMask = 0;
  std::vector<std::unique_ptr<Port>> Ports;
  std::set<const Port*> Known;
  std::condition_variable Changed;
  bool Held[kOpCount] = {};
  size_t Waiting[kOpCount] = {};
  std::function<void()> Inside[kOpCount];
};

State& S() {
  static State* state = new State;  // never destroyed: monitors may log at exit
  return *state;
}

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> hold(S().Lock);
  S().Log.clear();
  for (Behaviour& b : S().Behaviours) b = Behaviour{};
  S().Behaviours[kXcvDataPort].Result = ERROR_SUCCESS;
  S().MissingMask = 0;
  S().Ports.clear();
  S().Known.clear();
  for (bool& held : S().Held) held = false;
  for (std::function<void()>& action : S().Inside) action = nullptr;
  S().Changed.notify_all();
}

void SetBehaviour(Op op, Behaviour behaviour) {
  std::lock_guard<std::mutex> hold(S().Lock);
  S().Behaviours[op] = behaviour;
}

Behaviour BehaviourOf(Op op) {
  std::lock_guard<std::mutex> hold(S().Lock);
  return S().Behaviours[op];
}

void SetMissing(uint32_t mask) {
  std::lock_guard<std::mutex> hold(S().Lock);
  S().MissingMask = mask;
}

uint32_t Missing() {
  std::lock_guard<std::mutex> hold(S().Lock);
  return S().MissingMask;
}

void Record(Call call) {
  std::lock_guard<std::mutex> hold(S().Lock);
  S().Log.push_back(std::move(call));
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> hold(S().Lock);
  // A copy made under the lock, so calls recorded later do not change what the caller holds.
  return S().Log;
}

size_t Count(Op op) {
  std::lock_guard<std::mutex> hold(S().Lock);
  size_t n = 0;
  for (const Call& c : S().Log) n += c.Operation == op;
  return n;
}

size_t CountAt(Op op, int version) {
  std::lock_guard<std::mutex> hold(S().Lock);
  size_t n = 0;
  for (const Call& c : S().Log) n += c.Operation == op && c.Version == version;
  return n;
}

Port* NewPort(int version, const WCHAR* name, DWORD access, bool xcv) {
  auto port = std::make_unique<Port>();
  port->Version = version;
  // A null name leaves Name empty, since a string cannot be assigned from a null pointer.
  if (name != nullptr) port->Name = name;
  port->Access = access;
  port->Xcv = xcv;
  std::lock_guard<std::mutex> hold(S().Lock);
  // Taken before the move below, which leaves port empty.
  Port* raw = port.get();
  S().Ports.push_back(std::move(port));
  S().Known.insert(raw);
  return raw;
}

void AppendData(Port* port, const BYTE* data, DWORD bytes) {
  std::lock_guard<std::mutex> hold(S().Lock);
  port->Data.append(reinterpret_cast<const char*>(data), bytes);
}

Port* PortOf(HANDLE handle) {
  std::lock_guard<std::mutex> hold(S().Lock);
  auto* port = static_cast<Port*>(handle);
  // The pointer is compared and not dereferenced, so a handle of another kind gives null instead
  // of a bad read.
  return S().Known.count(port) != 0 ? port : nullptr;
}

void HoldCalls(Op op, bool hold) {
  std::lock_guard<std::mutex> lock(S().Lock);
  S().Held[op] = hold;
  S().Changed.notify_all();
}

void WaitUntilHeld(Op op, size_t count) {
  std::unique_lock<std::mutex> lock(S().Lock);
  S().Changed.wait(lock, [&] { return S().Waiting[op] >= count; });
}

void PassInside(Op op) {
  std::function<void()> action;
  {
    std::unique_lock<std::mutex> lock(S().Lock);
    if (S().Held[op]) {
      ++S().Waiting[op];
      S().Changed.notify_all();
      S().Changed.wait(lock, [&] { return !S().Held[op]; });
      --S().Waiting[op];
    }
    action.swap(S().Inside[op]);
  }
  if (action) action();
}

void RunInside(Op op, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(S().Lock);
  S().Inside[op] = std::move(action);
}

}  // namespace fixture
