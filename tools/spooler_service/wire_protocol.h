// The spooler service's socket protocol, shared by the service, its control
// command and the CUPS backend.
//
// Every message is one frame: a 12-byte header, then the payload.
//
//   offset 0  u32  magic 0x4D485350 (the bytes "PSHM")
//          4  u16  protocol version (kProtocolVersion)
//          6  u16  message kind
//          8  u32  payload length in bytes
//         12  ...  payload
//
// All numbers are little-endian. Payload fields are u32 and u64 numbers,
// texts (a u32 byte count, then that many UTF-8 bytes, at most kMaxText)
// and long texts (the same, bounded only by the payload: the status).
// Each kind has a payload limit that the reader checks against the header
// before it reads the payload, so an oversized frame is refused without
// being read. A frame with another magic or version, an unknown kind, a
// payload that ends early or leaves bytes over is malformed.
//
// A connection carries either one administrative request and its answer,
// or one document: StartDocument, answered before any data; then Data
// frames; then EndDocument or CancelDocument, answered with the outcome.
// A document that fails is answered at once and the connection closed, so
// a client whose send fails reads the answer that is already waiting.
//
// Version 2 added the status request, the document number and the job's
// UUID of a start, the monitor's version and the status document in an
// answer, and the outcome "already printed". The service and its clients
// are installed together; a frame of another version is refused as
// malformed, with both versions named.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace spooler_wire {

inline constexpr uint32_t kMagic = 0x4D485350u;
inline constexpr uint16_t kProtocolVersion = 2;
inline constexpr size_t kHeaderBytes = 12;
inline constexpr uint32_t kMaxText = 4096;
inline constexpr uint32_t kMaxRequestPayload = 64 * 1024;
inline constexpr uint32_t kMaxDataPayload = 1024 * 1024;
inline constexpr uint32_t kMaxAnswerPayload = 4 * 1024 * 1024;
// A port list answer holds at most this many entries, so a count read from
// a hostile peer cannot make the reader reserve without bound.
inline constexpr uint32_t kMaxPortEntries = 4096;

enum class Kind : uint16_t {
  // Administration: one request, one answer.
  ListPorts = 1,   // u32 level (1 or 2)
  AddPort = 2,     // text name, text directory
  DeletePort = 3,  // text name
  PortExists = 4,  // text name
  Version = 5,     // nothing
  Upgrade = 6,     // text path of the offered monitor file
  Status = 7,      // nothing; the answer's Details hold the status as JSON
  // A document.
  StartDocument = 16,   // DocumentStart
  Data = 17,            // the bytes themselves
  EndDocument = 18,     // nothing
  CancelDocument = 19,  // nothing
  // The service's answer to a request, to StartDocument and to the end of a document.
  Answer = 32,
};

const char* KindName(Kind kind);
bool IsKnownKind(uint16_t kind);
uint32_t PayloadLimit(Kind kind);

enum class Outcome : uint32_t {
  Ok = 0,
  Failed = 1,       // a monitor call failed: Answer::Call and Answer::Error say which and why
  Refused = 2,      // access denied
  Retry = 3,        // busy, stopping or waiting too long: ask again later
  BadRequest = 4,   // malformed, oversized or of another protocol version
  UnknownPort = 5,  // the monitor has no such port
  NotReplaced = 6,  // a replacement was not made (the offered file is not newer)
  // A start of a document that finished before (the same client, printer,
  // job and document): nothing more is sent or printed.
  AlreadyPrinted = 7,
};

const char* OutcomeName(Outcome outcome);

struct PortEntry {
  std::string Name;
  std::string Monitor;      // level 2 only
  std::string Description;  // level 2 only
  uint32_t Type = 0;        // level 2 only
};

struct Answer {
  Outcome Result = Outcome::Ok;
  uint32_t Error = 0;    // the Win32 error behind a failure, 0 when none
  std::string Call;      // the monitor call that failed, empty when none
  std::string Message;   // the outcome in words
  uint64_t Bytes = 0;    // documents: bytes written; PortExists: 1 or 0
  std::vector<PortEntry> Ports;  // ListPorts
  std::string MonitorVersion;    // documents: the running monitor's file version
  std::string Details;           // Status: the status as a JSON document
};

struct DocumentStart {
  std::string Port;
  std::string Printer;
  std::string Title;
  std::string User;
  uint32_t JobId = 0;
  // Which document of the job (CUPS numbers a job's files from 1); with
  // the printer, the job id, the job's UUID and the client it names a
  // document that a retry must not print twice.
  uint32_t Document = 1;
  // CUPS's job-uuid, unique to the job even when job ids start again at 1
  // (a new spool); empty when the client has none.
  std::string JobUuid;
};

class PayloadWriter {
 public:
  PayloadWriter& U32(uint32_t value);
  PayloadWriter& U64(uint64_t value);
  // Texts longer than kMaxText are cut there (at a UTF-8 boundary).
  PayloadWriter& Text(const std::string& text);
  // A text of any length; the frame's payload limit bounds it.
  PayloadWriter& LongText(const std::string& text);
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class PayloadReader {
 public:
  explicit PayloadReader(const std::string& payload) : payload_(payload) {}
  bool U32(uint32_t& value);
  bool U64(uint64_t& value);
  bool Text(std::string& text);
  bool LongText(std::string& text);
  // True when every byte was read and no read failed.
  bool Done() const { return good_ && at_ == payload_.size(); }

 private:
  bool Take(size_t count, const char*& at);
  const std::string& payload_;
  size_t at_ = 0;
  bool good_ = true;
};

std::string EncodeAnswer(const Answer& answer);
bool DecodeAnswer(const std::string& payload, Answer& answer);
std::string EncodeDocumentStart(const DocumentStart& start);
bool DecodeDocumentStart(const std::string& payload, DocumentStart& start);

struct Frame {
  Kind Type = Kind::Answer;
  std::string Payload;
};

enum class ReadStatus {
  Frame,        // a whole, well-formed frame
  Closed,       // the peer closed the connection before a frame began
  TimedOut,     // no whole frame within the time allowed
  Interrupted,  // the cancel flag was raised
  Failed,       // the connection failed, or closed inside a frame
  Malformed,    // bad magic, version or kind
  Oversized,    // the payload is larger than its kind allows
};

struct ReadResult {
  ReadStatus Status = ReadStatus::Failed;
  std::string Detail;  // what was wrong, for the log
};

// Reads one frame from a stream socket. timeoutMs < 0 waits without limit;
// a raised `cancel` flag (checked at least every quarter second) ends the
// wait with Interrupted.
ReadResult ReadFrame(int fd, Frame& frame, int timeoutMs,
                     const std::atomic<bool>* cancel = nullptr);
// Writes one whole frame; false (with errno) when the connection fails.
// Signals do not cut a frame short: an interrupted write goes on.
bool WriteFrame(int fd, Kind kind, const std::string& payload);

}  // namespace spooler_wire
