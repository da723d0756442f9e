// One document on one connection: answer a retry of a document that
// finished before without printing it again; wait for the port and for any
// replacement; open the port on its first document, StartDocPort,
// WritePort until every byte is written, EndDocPort, remember the finished
// document, and answer.
//
// Once StartDocPort succeeded the document is always ended with
// EndDocPort, also when the client cancels, breaks the protocol, falls
// idle or goes away, so the port is free for the next document and the
// monitor holds nothing for a client that is gone. A document the port
// fails is answered at once, without reading the rest: the client reads
// that answer when its next send fails. A full disk is answered "retry
// later", since the condition passes and CUPS would otherwise stop the
// queue.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <ctime>
#include <thread>

#include "finished_jobs.h"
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
using Clock = std::chrono::steady_clock;

// A document must bring this many bytes (or its end) within every idle
// limit of waiting. A client may pause between data frames (a slow filter
// in front of it), but a frame of one byte now and then does not reset
// the idle clock, so a trickle cannot hold its port, or a replacement that
// waits for it, beyond the limit: only bytes that come at this rate or
// faster keep a document going.
constexpr uint64_t kProgressBytes = 4096;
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
  // A full disk passes: the job is worth trying again later.
  bool Passing() const { return Failed && Words.empty() && Error == ERROR_DISK_FULL; }
};

// How the document's conversation ended.
enum class Ending {
  Ended,       // EndDocument
  Cancelled,   // CancelDocument
  PortFailed,  // WritePort failed: answered at once
  Lost,        // the client went away, or its connection broke
  Stopping,    // the service stops
  Idle,        // the client sent too little for too long
  Broken,      // a frame that breaks the protocol
};

// The document's answer, the log line that goes with it, and how the
// counters count it. The answer is sent after the line is logged and the
// port released, so a client that has its answer finds both done.
struct Report {
  Answer Reply;
  bool Answered = true;  // false: the client is gone, nobody hears an answer
  std::string Line;
  LogLevel Level = LogLevel::Info;
  DocumentEnd End = DocumentEnd::Failed;
  uint64_t Written = 0;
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

std::string WallText(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Writes every byte of one data frame, as a spooler does: WritePort again
// for what the last call did not take.
void WriteWhole(ServiceContext& context, PortSlot& slot, const std::string& data,
                uint64_t& written, Failure& failure) {
  MONITOR2* table = context.Session.Table();
  size_t at = 0;
  int stalls = 0;
  while (at < data.size()) {
    const DWORD chunk = static_cast<DWORD>(data.size() - at);
    DWORD done = 0;
    SetLastError(0);
    BOOL ok = table->pfnWritePort(
        slot.Handle, reinterpret_cast<LPBYTE>(const_cast<char*>(data.data() + at)), chunk, &done);
    if (!ok) {
      failure.Set("WritePort", GetLastError());
      if (done <= chunk) written += done;  // what the port took before it failed
      slot.Written.store(written, std::memory_order_relaxed);
      return;
    }
    if (done > chunk) {
      failure.Set("WritePort", 0, "the monitor reported more bytes written than it was given");
      return;
    }
    at += done;
    written += done;
    slot.Written.store(written, std::memory_order_relaxed);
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
    LogAt(LogLevel::Warning, "port %s: ClosePort failed: %s; the handle stays open",
          slot.Name.c_str(), ErrorWords(GetLastError()).c_str());
  }
}

// The idle clock of a document: only the time spent waiting for the
// client counts (never the port's own writing), and it starts again only
// once kProgressBytes came since it last did.
class IdleClock {
 public:
  explicit IdleClock(std::chrono::milliseconds limit) : limit_(limit), left_(limit) {}
  int LeftMs() const { return static_cast<int>(std::max<int64_t>(left_.count(), 0)); }
  void Waited(Clock::duration spent) {
    left_ -= std::chrono::duration_cast<std::chrono::milliseconds>(spent);
  }
  void Received(uint64_t bytes) {
    since_ += bytes;
    if (since_ < kProgressBytes) return;
    since_ = 0;
    left_ = limit_;
  }
  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  const std::chrono::milliseconds limit_;
  std::chrono::milliseconds left_;
  uint64_t since_ = 0;
};

// Receives the data frames and writes them until the client ends the
// document or something ends it first; the result tells which.
Ending ReceiveDocument(ServiceContext& context, int fd, PortSlot& slot, uint64_t& written,
                       Failure& failure, std::string& detail) {
  IdleClock idle(context.Settings.DocumentIdleLimit.Get());
  for (;;) {
    Frame frame;
    const Clock::time_point began = Clock::now();
    spooler_wire::ReadResult read =
        spooler_wire::ReadFrame(fd, frame, idle.LeftMs(), &context.StopNow);
    idle.Waited(Clock::now() - began);
    switch (read.Status) {
      case ReadStatus::Frame:
        break;
      case ReadStatus::Closed:
      case ReadStatus::Failed:
        detail = "the client went away";
        return Ending::Lost;
      case ReadStatus::TimedOut:
        detail = "the client sent fewer than " + std::to_string(kProgressBytes) + " bytes in " +
                 std::to_string(idle.Limit().count() / 1000) + " seconds of waiting";
        return Ending::Idle;
      case ReadStatus::Interrupted:
        detail = "the service is stopping";
        return Ending::Stopping;
      case ReadStatus::Malformed:
        detail = "malformed request: " + read.Detail;
        return Ending::Broken;
      case ReadStatus::Oversized:
        detail = "oversized request: " + read.Detail;
        return Ending::Broken;
    }
    switch (frame.Type) {
      case Kind::Data:
        idle.Received(frame.Payload.size());
        WriteWhole(context, slot, frame.Payload, written, failure);
        if (failure.Failed) return Ending::PortFailed;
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

FinishedKey KeyOf(const Peer& peer, const spooler_wire::DocumentStart& start) {
  FinishedKey key;
  key.Client = peer.Uid;
  key.Printer = start.Printer;
  key.Job = start.JobId;
  key.Document = start.Document;
  key.Uuid = start.JobUuid;
  return key;
}

std::chrono::seconds FinishedMemory(const ServiceContext& context) {
  return std::chrono::duration_cast<std::chrono::seconds>(context.Settings.FinishedJobMemory.Get());
}

// A document is remembered when it can be named: job id 0 is a client
// that gave none.
bool Rememberable(const ServiceContext& context, const spooler_wire::DocumentStart& start) {
  return context.Finished != nullptr && start.JobId != 0 && FinishedMemory(context).count() > 0;
}

// A port failure before the document started (OpenPort, StartDocPort).
Report StartFailed(const Failure& failure, const PortSlot& slot) {
  Report report;
  report.Reply.Call = failure.Call;
  report.Reply.Error = failure.Error;
  if (failure.Error == ERROR_UNKNOWN_PORT && failure.Call == "OpenPort") {
    report.Reply.Result = Outcome::UnknownPort;
    report.Reply.Message = "the monitor has no port \"" + slot.Name + "\"";
    report.Level = LogLevel::Warning;
  } else if (failure.Passing()) {
    report.Reply.Result = Outcome::Retry;
    report.Reply.Message = "retry later: the port's disk is full: " + failure.Text();
    report.Level = LogLevel::Error;
  } else {
    report.Reply.Result = Outcome::Failed;
    report.Reply.Message = failure.Text();
    report.Level = LogLevel::Error;
  }
  report.Line = report.Reply.Message;
  return report;
}

// The answer and the log line for a document that started, by how it
// ended and what failed.
void DescribeEnding(Report& report, Ending ending, const Failure& failure,
                    const std::string& detail) {
  const std::string bytes = std::to_string(report.Written) + " bytes written";
  const std::string ended = "; the document was ended after " + bytes;
  Answer& reply = report.Reply;
  reply.Bytes = report.Written;
  if (failure.Failed) {
    reply.Result = failure.Passing() ? Outcome::Retry : Outcome::Failed;
    reply.Call = failure.Call;
    reply.Error = failure.Error;
    reply.Message = (failure.Passing() ? "retry later: the port's disk is full: " : "") +
                    failure.Text() + " (" + bytes + ")";
    report.Line = reply.Message;
    report.Level = LogLevel::Error;
    // A failure at EndDocPort after the client went away is still a loss
    // of the client's, said after the failure.
    if (ending == Ending::Lost) report.Line += "; " + detail;
    return;
  }
  switch (ending) {
    case Ending::Ended:
      reply.Message = bytes;
      report.End = DocumentEnd::Printed;
      break;
    case Ending::Cancelled:
      reply.Message = "cancelled: the document was ended after " + bytes;
      report.End = DocumentEnd::Cancelled;
      break;
    case Ending::Lost:
      reply.Message = detail + ended;
      report.Level = LogLevel::Warning;
      break;
    case Ending::Stopping:
      reply.Result = Outcome::Retry;
      reply.Message = "retry later: " + detail + ended;
      report.Level = LogLevel::Warning;
      break;
    case Ending::Idle:
      reply.Result = Outcome::Failed;
      reply.Message = "failed: " + detail + ended;
      report.Level = LogLevel::Warning;
      break;
    case Ending::Broken:
      reply.Result = Outcome::BadRequest;
      reply.Message = detail;
      report.Level = LogLevel::Warning;
      break;
    case Ending::PortFailed:
      break;  // a failure, above
  }
  report.Line = ending == Ending::Broken ? detail + ended : reply.Message;
}

// Runs the document with the port held and the order granted; the answer
// that ends it is the caller's to send.
Report PrintOnPort(ServiceContext& context, int fd, const Peer& peer, PortSlot& slot,
                   const spooler_wire::DocumentStart& start) {
  Failure failure;
  if (!EnsureOpen(context, slot, failure)) return StartFailed(failure, slot);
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
    return StartFailed(failure, slot);
  }
  DocumentInfo shown;
  shown.JobId = start.JobId;
  shown.Document = start.Document;
  shown.User = start.User;
  shown.Printer = start.Printer;
  shown.Client = peer.Name;
  shown.Since = Clock::now();
  context.Ports.BeginPrinting(&slot, shown);
  const std::string version = context.Stats.MonitorVersion(context.MonitorFile);
  Answer ready;
  ready.Message = "ready: port " + slot.Name;
  ready.MonitorVersion = version;
  const bool heard = SendAnswer(fd, ready);
  Report report;
  std::string detail = "the client went away";
  Ending ending = heard ? ReceiveDocument(context, fd, slot, report.Written, failure, detail)
                        : Ending::Lost;
  SetLastError(0);
  if (!table->pfnEndDocPort(slot.Handle) && !failure.Failed) {
    failure.Set("EndDocPort", GetLastError());
  }
  context.Ports.EndPrinting(&slot);
  DescribeEnding(report, ending, failure, detail);
  report.Reply.MonitorVersion = version;
  // The record is on the disk before the answer leaves: a kill after
  // EndDocPort leaves either no answer and a record (the retry is
  // answered "already printed") or neither.
  if (report.End == DocumentEnd::Printed && Rememberable(context, start)) {
    std::string error;
    if (!context.Finished->Remember(KeyOf(peer, start), FinishedMemory(context), error)) {
      report.Line += "; not remembered as printed (" + error + "), so a retry would print it again";
      report.Level = LogLevel::Warning;
    }
  }
  report.Answered = ending != Ending::Lost;
  return report;
}

// A retry of a document that finished: answered without printing.
bool AnswerIfPrintedBefore(ServiceContext& context, int fd, const Peer& peer,
                           const spooler_wire::DocumentStart& start, const std::string& who) {
  if (!Rememberable(context, start)) return false;
  const auto finished = context.Finished->Find(KeyOf(peer, start), FinishedMemory(context));
  if (!finished) return false;
  Answer reply;
  reply.Result = Outcome::AlreadyPrinted;
  reply.Message = "already printed: document " + std::to_string(start.Document) + " of job " +
                  std::to_string(start.JobId) + " on printer \"" + start.Printer +
                  "\" finished at " + WallText(*finished) + "; it is not printed again";
  reply.MonitorVersion = context.Stats.MonitorVersion(context.MonitorFile);
  context.Stats.DocumentEnded(DocumentEnd::AlreadyPrinted, 0);
  LogAt(LogLevel::Info, "%s: %s", who.c_str(), reply.Message.c_str());
  SendAnswer(fd, reply);
  return true;
}

void TurnAway(ServiceContext& context, int fd, const std::string& who, const std::string& why) {
  Answer reply;
  reply.Result = Outcome::Retry;
  reply.Message = "retry later: " + why;
  context.Stats.DocumentEnded(DocumentEnd::TurnedAway, 0);
  LogAt(LogLevel::Warning, "%s: %s", who.c_str(), reply.Message.c_str());
  SendAnswer(fd, reply);
}

}  // namespace

void ServeDocument(ServiceContext& context, int fd, const Peer& peer, const Frame& start) {
  const Clock::time_point began = Clock::now();
  spooler_wire::DocumentStart document;
  if (!spooler_wire::DecodeDocumentStart(start.Payload, document) ||
      !PlausiblePortName(document.Port)) {
    Answer reply;
    reply.Result = Outcome::BadRequest;
    reply.Message = "malformed request: the start of a document needs a port name (1 to 255 "
                    "bytes, no control characters), a printer, a title, a user, a job id and a "
                    "document number";
    LogAt(LogLevel::Warning, "%s: %s", peer.Name.c_str(), reply.Message.c_str());
    SendAnswer(fd, reply);
    return;
  }
  const std::string who = "job " + std::to_string(document.JobId) + " \"" + document.Title +
                          "\" of " + (document.User.empty() ? "?" : document.User) + " from " +
                          peer.Name + " on " + document.Port;
  if (AnswerIfPrintedBefore(context, fd, peer, document, who)) return;
  // One bound for the whole wait, the port's and the replacement's
  // together, so that a job never waits longer than the setting says.
  const auto waitEnd = Clock::now() + context.Settings.DocumentWait.Get();
  auto waitLeft = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  };
  OrderWait why = OrderWait::Granted;
  PortSlot* slot = context.Ports.Acquire(document.Port, waitLeft(), why);
  if (slot == nullptr) {
    TurnAway(context, fd, who, WaitWords(why, "the port, busy with another document"));
    return;
  }
  why = context.Order.BeginDocument(waitLeft());
  if (why != OrderWait::Granted) {
    context.Ports.Release(slot);
    TurnAway(context, fd, who, WaitWords(why, "a replacement of the monitor"));
    return;
  }
  // A client that left while its job waited has nothing to print: no
  // document is started for it, so no empty job reaches the port.
  if (ClientGone(fd)) {
    context.Order.EndDocument();
    context.Ports.Release(slot);
    LogAt(LogLevel::Warning, "%s: the client went away while the job waited; nothing was printed",
          who.c_str());
    return;
  }
  Report report = PrintOnPort(context, fd, peer, *slot, document);
  if (slot->CloseWhenIdle.exchange(false)) ClosePortHandle(context, *slot);
  context.Ports.Release(slot);
  context.Stats.DocumentEnded(report.End, report.Written);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  LogAt(report.Level, "%s: %s (outcome %s, printer \"%s\", document %u, monitor %s, %.3f s)",
        who.c_str(), report.Line.c_str(), spooler_wire::OutcomeName(report.Reply.Result),
        document.Printer.c_str(), document.Document,
        report.Reply.MonitorVersion.empty() ? "?" : report.Reply.MonitorVersion.c_str(), seconds);
  if (report.Answered) SendAnswer(fd, report.Reply);
  // The document counts as in progress until its answer is sent: a stop
  // that waits for the documents ends their connections only after that.
  context.Order.EndDocument();
}

}  // namespace spooler_service

namespace spooler_service {

std::unique_ptr<FinishedJobs> ServiceContext::FinishedJobsOf(const ServiceSettings& settings) {
  if (settings.StateDirectory.empty()) return nullptr;
  return std::make_unique<FinishedJobs>(
      settings.StateDirectory + "/finished-jobs", [](bool problem, const std::string& line) {
        LogAt(problem ? LogLevel::Warning : LogLevel::Info, "%s", line.c_str());
      });
}

}  // namespace spooler_service
