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

// The document a port is printing, as the status shows it.
struct DocumentInfo {
  uint32_t JobId = 0;
  uint32_t Document = 1;
  std::string User;     // as the client names it (CUPS: the job's owner)
  std::string Printer;  // the client's queue
  std::string Client;   // the peer, from the socket's credentials
  std::chrono::steady_clock::time_point Since{};
};

// One port as the status shows it.
struct PortView {
  std::string Name;
  bool Open = false;     // the service holds a handle on it
  int Waiting = 0;       // documents waiting for it
  bool Printing = false;
  DocumentInfo Document;  // with Printing
  uint64_t Written = 0;   // with Printing: bytes the port took so far
};

struct PortSlot {
  std::string Name;          // as the first document named it
  HANDLE Handle = nullptr;   // null until a document opened the port
  bool Busy = false;         // a document holds the slot (guarded by the table's lock)
  int Waiters = 0;           // documents waiting for it (guarded by the table's lock)
  // Set when the port was deleted while a document held it: the handle is
  // closed when that document ends.
  std::atomic<bool> CloseWhenIdle{false};
  bool Printing = false;     // guarded by the table's lock, as is Document
  DocumentInfo Document;
  // Bytes the port took of the document in progress; written by the
  // document's thread alone, read by the status.
  std::atomic<uint64_t> Written{0};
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
  // The holder of `slot` says which document it prints, and when it ends.
  void BeginPrinting(PortSlot* slot, const DocumentInfo& document);
  void EndPrinting(PortSlot* slot);
  // Every port the table knows now, in name order.
  std::vector<PortView> Snapshot();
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
