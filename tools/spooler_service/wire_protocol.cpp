// Frames and payloads of the spooler service's protocol.
#include "wire_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace spooler_wire {
namespace {

constexpr int kCancelPollMs = 250;

void PutLittle(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t GetLittle(const char* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  }
  return value;
}

// Waits until fd is readable, the deadline passes or `cancel` is raised.
// Once the deadline has passed, one last look that does not wait still
// takes what is there: a reader that was itself kept from running (a busy
// machine) past the deadline must not call a peer late whose bytes came.
ReadStatus WaitReadable(int fd, std::chrono::steady_clock::time_point deadline, bool limited,
                        const std::atomic<bool>* cancel) {
  for (;;) {
    if (cancel != nullptr && cancel->load()) return ReadStatus::Interrupted;
    int wait = -1;
    bool lastLook = false;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      lastLook = left <= 0;
      wait = lastLook ? 0 : static_cast<int>(left);
    }
    if (cancel != nullptr && (wait < 0 || wait > kCancelPollMs)) wait = kCancelPollMs;
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, wait);
    if (ready > 0) return ReadStatus::Frame;
    if (ready < 0 && errno != EINTR) return ReadStatus::Failed;
    if (ready == 0 && lastLook) return ReadStatus::TimedOut;
  }
}

// Reads exactly `count` bytes; `started` tells whether a frame has begun,
// which turns a clean end of the stream into a failure.
ReadStatus ReadExactly(int fd, char* into, size_t count, bool started,
                       std::chrono::steady_clock::time_point deadline, bool limited,
                       const std::atomic<bool>* cancel) {
  size_t done = 0;
  while (done < count) {
    ReadStatus waited = WaitReadable(fd, deadline, limited, cancel);
    if (waited != ReadStatus::Frame) return waited;
    ssize_t got = recv(fd, into + done, count - done, 0);
    if (got == 0) return (started || done > 0) ? ReadStatus::Failed : ReadStatus::Closed;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadStatus::Failed;
    }
    done += static_cast<size_t>(got);
  }
  return ReadStatus::Frame;
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::ListPorts: return "ports";
    case Kind::AddPort: return "addport";
    case Kind::DeletePort: return "deleteport";
    case Kind::PortExists: return "exists";
    case Kind::Version: return "version";
    case Kind::Upgrade: return "upgrade";
    case Kind::Status: return "status";
    case Kind::StartDocument: return "start of a document";
    case Kind::Data: return "document data";
    case Kind::EndDocument: return "end of a document";
    case Kind::CancelDocument: return "cancel of a document";
    case Kind::Answer: return "answer";
  }
  return "unknown";
}

bool IsKnownKind(uint16_t kind) {
  switch (static_cast<Kind>(kind)) {
    case Kind::ListPorts:
    case Kind::AddPort:
    case Kind::DeletePort:
    case Kind::PortExists:
    case Kind::Version:
    case Kind::Upgrade:
    case Kind::Status:
    case Kind::StartDocument:
    case Kind::Data:
    case Kind::EndDocument:
    case Kind::CancelDocument:
    case Kind::Answer:
      return true;
  }
  return false;
}

uint32_t PayloadLimit(Kind kind) {
  switch (kind) {
    case Kind::Data: return kMaxDataPayload;
    case Kind::Answer: return kMaxAnswerPayload;
    default: return kMaxRequestPayload;
  }
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::Failed: return "failed";
    case Outcome::Refused: return "refused";
    case Outcome::Retry: return "retry";
    case Outcome::BadRequest: return "bad request";
    case Outcome::UnknownPort: return "unknown port";
    case Outcome::NotReplaced: return "not replaced";
    case Outcome::AlreadyPrinted: return "already printed";
  }
  return "unknown outcome";
}

PayloadWriter& PayloadWriter::U32(uint32_t value) {
  PutLittle(bytes_, value, 4);
  return *this;
}

PayloadWriter& PayloadWriter::U64(uint64_t value) {
  PutLittle(bytes_, value, 8);
  return *this;
}

PayloadWriter& PayloadWriter::Text(const std::string& text) {
  size_t length = text.size();
  if (length > kMaxText) {
    length = kMaxText;
    // Never end inside a UTF-8 sequence: back up over continuation bytes.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  PutLittle(bytes_, length, 4);
  bytes_.append(text, 0, length);
  return *this;
}

PayloadWriter& PayloadWriter::LongText(const std::string& text) {
  PutLittle(bytes_, text.size(), 4);
  bytes_ += text;
  return *this;
}

bool PayloadReader::Take(size_t count, const char*& at) {
  if (!good_ || payload_.size() - at_ < count) {
    good_ = false;
    return false;
  }
  at = payload_.data() + at_;
  at_ += count;
  return true;
}

bool PayloadReader::U32(uint32_t& value) {
  const char* at = nullptr;
  if (!Take(4, at)) return false;
  value = static_cast<uint32_t>(GetLittle(at, 4));
  return true;
}

bool PayloadReader::U64(uint64_t& value) {
  const char* at = nullptr;
  if (!Take(8, at)) return false;
  value = GetLittle(at, 8);
  return true;
}

bool PayloadReader::Text(std::string& text) {
  uint32_t length = 0;
  if (!U32(length)) return false;
  if (length > kMaxText) {
    good_ = false;
    return false;
  }
  const char* at = nullptr;
  if (!Take(length, at)) return false;
  text.assign(at, length);
  return true;
}

bool PayloadReader::LongText(std::string& text) {
  uint32_t length = 0;
  if (!U32(length)) return false;
  const char* at = nullptr;
  if (!Take(length, at)) return false;
  text.assign(at, length);
  return true;
}

std::string EncodeAnswer(const Answer& answer) {
  PayloadWriter out;
  out.U32(static_cast<uint32_t>(answer.Result)).U32(answer.Error).Text(answer.Call);
  out.Text(answer.Message).U64(answer.Bytes).U32(static_cast<uint32_t>(answer.Ports.size()));
  for (const PortEntry& port : answer.Ports) {
    out.Text(port.Name).Text(port.Monitor).Text(port.Description).U32(port.Type);
  }
  out.Text(answer.MonitorVersion).LongText(answer.Details);
  return out.Bytes();
}

bool DecodeAnswer(const std::string& payload, Answer& answer) {
  PayloadReader in(payload);
  uint32_t result = 0;
  uint32_t count = 0;
  if (!in.U32(result) || !in.U32(answer.Error) || !in.Text(answer.Call) ||
      !in.Text(answer.Message) || !in.U64(answer.Bytes) || !in.U32(count)) {
    return false;
  }
  if (result > static_cast<uint32_t>(Outcome::AlreadyPrinted) || count > kMaxPortEntries) {
    return false;
  }
  answer.Result = static_cast<Outcome>(result);
  answer.Ports.assign(count, PortEntry{});
  for (PortEntry& port : answer.Ports) {
    if (!in.Text(port.Name) || !in.Text(port.Monitor) || !in.Text(port.Description) ||
        !in.U32(port.Type)) {
      return false;
    }
  }
  return in.Text(answer.MonitorVersion) && in.LongText(answer.Details) && in.Done();
}

std::string EncodeDocumentStart(const DocumentStart& start) {
  PayloadWriter out;
  out.Text(start.Port).Text(start.Printer).Text(start.Title).Text(start.User).U32(start.JobId);
  out.U32(start.Document).Text(start.JobUuid);
  return out.Bytes();
}

bool DecodeDocumentStart(const std::string& payload, DocumentStart& start) {
  PayloadReader in(payload);
  return in.Text(start.Port) && in.Text(start.Printer) && in.Text(start.Title) &&
         in.Text(start.User) && in.U32(start.JobId) && in.U32(start.Document) &&
         in.Text(start.JobUuid) && in.Done();
}

ReadResult ReadFrame(int fd, Frame& frame, int timeoutMs, const std::atomic<bool>* cancel) {
  const bool limited = timeoutMs >= 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  ReadResult result;
  char header[kHeaderBytes];
  result.Status = ReadExactly(fd, header, sizeof(header), false, deadline, limited, cancel);
  if (result.Status != ReadStatus::Frame) return result;
  const uint32_t magic = static_cast<uint32_t>(GetLittle(header, 4));
  const uint16_t version = static_cast<uint16_t>(GetLittle(header + 4, 2));
  const uint16_t kind = static_cast<uint16_t>(GetLittle(header + 6, 2));
  const uint32_t length = static_cast<uint32_t>(GetLittle(header + 8, 4));
  if (magic != kMagic) {
    result.Status = ReadStatus::Malformed;
    result.Detail = "not a frame of this protocol (bad magic)";
    return result;
  }
  if (version != kProtocolVersion) {
    result.Status = ReadStatus::Malformed;
    result.Detail = "protocol version " + std::to_string(version) + " (this side speaks " +
                    std::to_string(kProtocolVersion) + ")";
    return result;
  }
  if (!IsKnownKind(kind)) {
    result.Status = ReadStatus::Malformed;
    result.Detail = "unknown message kind " + std::to_string(kind);
    return result;
  }
  frame.Type = static_cast<Kind>(kind);
  if (length > PayloadLimit(frame.Type)) {
    result.Status = ReadStatus::Oversized;
    result.Detail = std::string(KindName(frame.Type)) + " of " + std::to_string(length) +
                    " bytes (at most " + std::to_string(PayloadLimit(frame.Type)) + ")";
    return result;
  }
  frame.Payload.resize(length);
  result.Status =
      ReadExactly(fd, frame.Payload.data(), length, true, deadline, limited, cancel);
  if (result.Status == ReadStatus::Closed) result.Status = ReadStatus::Failed;
  return result;
}

bool WriteFrame(int fd, Kind kind, const std::string& payload) {
  std::string bytes;
  bytes.reserve(kHeaderBytes + payload.size());
  PutLittle(bytes, kMagic, 4);
  PutLittle(bytes, kProtocolVersion, 2);
  PutLittle(bytes, static_cast<uint16_t>(kind), 2);
  PutLittle(bytes, payload.size(), 4);
  bytes += payload;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace spooler_wire
