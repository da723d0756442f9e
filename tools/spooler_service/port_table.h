// The service's ports: one handle per port, opened by the port's first
// document and kept open across documents, as a spooler keeps its port
// handles; that is what makes a live replacement of the monitor matter.
// A port serves one document at a time; ports serve in parallel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "document_order.h"
#include "platform/win_types.h"

namespace spooler_service {

struct PortSlot {
  std::string Name;          // as the first document named it
  HANDLE Handle = nullptr;   // null until a document opened the port
  bool Busy = false;         // a document holds the slot (guarded by the table's lock)
  int Waiters = 0;           // documents waiting for it (guarded by the table's lock)
  // Set when the port was deleted while a document held it: the handle is
  // closed when that document ends.
  std::atomic<bool> CloseWhenIdle{false};
};

class PortTable {
 public:
  // Takes the port for one document (or an administrative request),
  // waiting while another holds it; null with `why` when the wait ends
  // otherwise. Names compare without regard to ASCII case, as the
  // registry that holds the ports compares them.
  PortSlot* Acquire(const std::string& name, std::chrono::milliseconds limit, OrderWait& why);
  // A slot without a handle that nobody waits for is forgotten, so names
  // that never opened (unknown ports) leave nothing behind.
  void Release(PortSlot* slot);
  // For a port just deleted: when nobody holds its slot, the slot comes
  // back acquired, so the caller can close its handle and release it;
  // when a document holds it, the handle is marked to be closed as that
  // document ends, and the answer is null (as it is for a port never used).
  PortSlot* TakeIdle(const std::string& name);
  // Wakes every waiter with Stopping.
  void Stop();
  // Every slot; for the shutdown, once no document runs.
  std::vector<PortSlot*> All();

 private:
  static std::string Key(const std::string& name);
  void ForgetIfUnusedLocked(PortSlot* slot);
  std::mutex lock_;
  std::condition_variable released_;
  std::map<std::string, std::unique_ptr<PortSlot>> slots_;
  bool stopping_ = false;
};

}  // namespace spooler_service
