// One document on one connection: wait for the port and for any
// replacement, open the port on its first document, StartDocPort, WritePort
// until every byte is written, EndDocPort, and the answer.
//
// Once StartDocPort succeeded the document is always ended with
// EndDocPort, also when the client cancels, breaks the protocol or goes
// away, so the port is free for the next document and the monitor holds
// nothing for a client that is gone.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "host_text.h"
#include "platform/errors.h"
#include "platform/spooler.h"
#include "service_context.h"

namespace spooler_service {
namespace {

using spooler_wire::Answer;
using spooler_wire::Frame;
using spooler_wire::Kind;
using spooler_wire::Outcome;
using spooler_wire::ReadStatus;

// A client may pause between data frames (a slow filter in front of it),
// but not for ever: the document holds its port and any replacement off.
constexpr int kDataIdleMs = 10 * 60 * 1000;
// WritePort may accept nothing for a while (a device that is busy); the
// service waits this long in short steps before it gives up.
constexpr auto kStallStep = std::chrono::milliseconds(10);
constexpr int kMaxStallSteps = 3000;
constexpr size_t kMaxPortName = 255;

struct Failure {
  bool Failed = false;
  std::string Call;
  DWORD Error = 0;
  std::string Words;  // extra words when the last error does not tell it all

  void Set(const std::string& call, DWORD error, const std::string& words = "") {
    Failed = true;
    Call = call;
    Error = error;
    Words = words;
  }
  std::string Text() const {
    return Call + " failed: " + (Words.empty() ? ErrorWords(Error) : Words);
  }
};

// The document's answer and the log line that goes with it.
struct Report {
  Answer Reply;
  std::string Line;
};

std::string WaitWords(OrderWait why, const char* what) {
  if (why == OrderWait::Stopping) return "the service is stopping";
  return std::string("waited too long for ") + what;
}

bool PlausiblePortName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPortName) return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
  }
  return true;
}

// Writes every byte of one data frame, as a spooler does: WritePort again
// for what the last call did not take.
void WriteWhole(ServiceContext& context, HANDLE handle, const std::string& data,
                uint64_t& written, Failure& failure) {
  MONITOR2* table = context.Session.Table();
  size_t at = 0;
  int stalls = 0;
  while (at < data.size()) {
    const DWORD chunk = static_cast<DWORD>(data.size() - at);
    DWORD done = 0;
    SetLastError(0);
    BOOL ok = table->pfnWritePort(
        handle, reinterpret_cast<LPBYTE>(const_cast<char*>(data.data() + at)), chunk, &done);
    if (!ok) {
      failure.Set("WritePort", GetLastError());
      if (done <= chunk) written += done;  // what the port took before it failed
      return;
    }
    if (done > chunk) {
      failure.Set("WritePort", 0, "the monitor reported more bytes written than it was given");
      return;
    }
    at += done;
    written += done;
    if (done != 0) {
      stalls = 0;
    } else if (++stalls >= kMaxStallSteps) {
      failure.Set("WritePort", 0, "the port took no bytes for 30 seconds");
      return;
    } else {
      std::this_thread::sleep_for(kStallStep);
    }
  }
}

// Opens the port on its first document; a handle that failed its last
// StartDocPort was closed and is opened afresh.
bool EnsureOpen(ServiceContext& context, PortSlot& slot, Failure& failure) {
  if (slot.Handle != nullptr) return true;
  MONITOR2* table = context.Session.Table();
  if (table->pfnOpenPort == nullptr) {
    failure.Set("OpenPort", ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  std::u16string name = spooler_host::Wide(slot.Name);
  HANDLE handle = nullptr;
  SetLastError(0);
  BOOL ok = table->pfnOpenPort(context.Session.Monitor(), name.data(), &handle);
  if (ok != TRUE) {
    failure.Set("OpenPort", GetLastError());
    return false;
  }
  slot.Handle = handle;
  return true;
}

void ClosePortHandle(ServiceContext& context, PortSlot& slot) {
  if (slot.Handle == nullptr) return;
  SetLastError(0);
  if (context.Session.Table()->pfnClosePort(slot.Handle)) {
    slot.Handle = nullptr;
  } else {
    Log("port %s: ClosePort failed: %s; the handle stays open", slot.Name.c_str(),
        ErrorWords(GetLastError()).c_str());
  }
}

// Receives the data frames and writes them until the client ends the
// document; the result tells how it ended.
enum class Ending { Ended, Cancelled, Lost, Broken };

Ending ReceiveDocument(ServiceContext& context, int fd, HANDLE handle, uint64_t& written,
                       Failure& failure, std::string& detail) {
  for (;;) {
    Frame frame;
    spooler_wire::ReadResult read =
        spooler_wire::ReadFrame(fd, frame, kDataIdleMs, &context.StopNow);
    switch (read.Status) {
      case ReadStatus::Frame:
        break;
      case ReadStatus::Closed:
      case ReadStatus::Failed:
        detail = "the client went away";
        return Ending::Lost;
      case ReadStatus::TimedOut:
        detail = "no data for 10 minutes";
        return Ending::Lost;
      case ReadStatus::Interrupted:
        detail = "the service is stopping";
        return Ending::Lost;
      case ReadStatus::Malformed:
        detail = "malformed request: " + read.Detail;
        return Ending::Broken;
      case ReadStatus::Oversized:
        detail = "oversized request: " + read.Detail;
        return Ending::Broken;
    }
    switch (frame.Type) {
      case Kind::Data:
        // After a failure the rest is read and dropped, so the client
        // reaches its end of the document and hears why.
        if (!failure.Failed) WriteWhole(context, handle, frame.Payload, written, failure);
        continue;
      case Kind::EndDocument:
      case Kind::CancelDocument:
        if (!frame.Payload.empty()) {
          detail = "malformed request: " + std::string(spooler_wire::KindName(frame.Type)) +
                   " with a payload";
          return Ending::Broken;
        }
        return frame.Type == Kind::EndDocument ? Ending::Ended : Ending::Cancelled;
      default:
        detail = std::string("malformed request: a ") + spooler_wire::KindName(frame.Type) +
                 " inside a document";
        return Ending::Broken;
    }
  }
}

// Whether the client has closed its end or its connection broke. A client
// that waits for its "ready" answer has sent nothing more, so a live one
// shows nothing to read yet.
bool ClientGone(int fd) {
  char byte = 0;
  const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return false;
  if (got == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Runs the document with the port held and the order granted, and sends
// every answer that the client can still hear.
Report PrintOnPort(ServiceContext& context, int fd, PortSlot& slot,
                   const spooler_wire::DocumentStart& start) {
  Report report;
  Failure failure;
  if (!EnsureOpen(context, slot, failure)) {
    report.Reply.Result =
        failure.Error == ERROR_UNKNOWN_PORT ? Outcome::UnknownPort : Outcome::Failed;
    report.Reply.Call = failure.Call;
    report.Reply.Error = failure.Error;
    report.Reply.Message = failure.Error == ERROR_UNKNOWN_PORT
                               ? "the monitor has no port \"" + slot.Name + "\""
                               : failure.Text();
    report.Line = report.Reply.Message;
    SendAnswer(fd, report.Reply);
    return report;
  }
  MONITOR2* table = context.Session.Table();
  std::u16string printer = spooler_host::Wide(start.Printer);
  std::u16string title = spooler_host::Wide(start.Title);
  std::u16string datatype = u"RAW";
  DOC_INFO_1W info{title.data(), nullptr, datatype.data()};
  SetLastError(0);
  if (!table->pfnStartDocPort(slot.Handle, printer.data(), start.JobId, 1,
                              reinterpret_cast<LPBYTE>(&info))) {
    failure.Set("StartDocPort", GetLastError());
    // A handle that cannot start a document is not kept for the next one.
    ClosePortHandle(context, slot);
    report.Reply.Result = Outcome::Failed;
    report.Reply.Call = failure.Call;
    report.Reply.Error = failure.Error;
    report.Reply.Message = failure.Text();
    report.Line = report.Reply.Message;
    SendAnswer(fd, report.Reply);
    return report;
  }
  Answer ready;
  ready.Message = "ready: port " + slot.Name;
  const bool heard = SendAnswer(fd, ready);
  uint64_t written = 0;
  std::string detail = "the client went away";
  Ending ending = heard ? ReceiveDocument(context, fd, slot.Handle, written, failure, detail)
                        : Ending::Lost;
  SetLastError(0);
  if (!table->pfnEndDocPort(slot.Handle) && !failure.Failed) {
    failure.Set("EndDocPort", GetLastError());
  }
  report.Reply.Bytes = written;
  const std::string bytes = std::to_string(written) + " bytes written";
  if (failure.Failed) {
    report.Reply.Result = Outcome::Failed;
    report.Reply.Call = failure.Call;
    report.Reply.Error = failure.Error;
    report.Reply.Message = failure.Text() + " (" + bytes + ")";
  } else if (ending == Ending::Cancelled) {
    report.Reply.Message = "cancelled: the document was ended after " + bytes;
  } else {
    report.Reply.Message = bytes;
  }
  switch (ending) {
    case Ending::Ended:
    case Ending::Cancelled:
      report.Line = report.Reply.Message;
      break;
    case Ending::Lost:
      report.Line = detail + "; the document was ended after " + bytes;
      break;
    case Ending::Broken:
      report.Reply.Result = Outcome::BadRequest;
      report.Reply.Message = detail;
      report.Line = report.Reply.Message + "; the document was ended after " + bytes;
      break;
  }
  if (ending == Ending::Ended || ending == Ending::Cancelled || ending == Ending::Broken) {
    SendAnswer(fd, report.Reply);
  }
  return report;
}

}  // namespace

void ServeDocument(ServiceContext& context, int fd, const Peer& peer, const Frame& start) {
  spooler_wire::DocumentStart document;
  Answer reply;
  if (!spooler_wire::DecodeDocumentStart(start.Payload, document) ||
      !PlausiblePortName(document.Port)) {
    reply.Result = Outcome::BadRequest;
    reply.Message = "malformed request: the start of a document needs a port name (1 to 255 "
                    "bytes, no control characters), a printer, a title, a user and a job id";
    Log("%s: %s", peer.Name.c_str(), reply.Message.c_str());
    SendAnswer(fd, reply);
    return;
  }
  const std::string who = "job " + std::to_string(document.JobId) + " \"" + document.Title +
                          "\" of " + (document.User.empty() ? "?" : document.User) + " from " +
                          peer.Name + " on " + document.Port;
  // One bound for the whole wait, the port's and the replacement's
  // together, so that a job never waits longer than the setting says.
  const auto waitEnd = std::chrono::steady_clock::now() + context.Settings.DocumentWait;
  auto waitLeft = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        waitEnd - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  };
  OrderWait why = OrderWait::Granted;
  PortSlot* slot = context.Ports.Acquire(document.Port, waitLeft(), why);
  if (slot == nullptr) {
    reply.Result = Outcome::Retry;
    reply.Message = "retry later: " + WaitWords(why, "the port, busy with another document");
    Log("%s: %s", who.c_str(), reply.Message.c_str());
    SendAnswer(fd, reply);
    return;
  }
  why = context.Order.BeginDocument(waitLeft());
  if (why != OrderWait::Granted) {
    context.Ports.Release(slot);
    reply.Result = Outcome::Retry;
    reply.Message = "retry later: " + WaitWords(why, "a replacement of the monitor");
    Log("%s: %s", who.c_str(), reply.Message.c_str());
    SendAnswer(fd, reply);
    return;
  }
  // A client that left while its job waited has nothing to print: no
  // document is started for it, so no empty job reaches the port.
  if (ClientGone(fd)) {
    context.Order.EndDocument();
    context.Ports.Release(slot);
    Log("%s: the client went away while the job waited; nothing was printed", who.c_str());
    return;
  }
  Report report = PrintOnPort(context, fd, *slot, document);
  if (slot->CloseWhenIdle.exchange(false)) ClosePortHandle(context, *slot);
  context.Order.EndDocument();
  context.Ports.Release(slot);
  Log("%s: %s", who.c_str(), report.Line.c_str());
}

}  // namespace spooler_service
