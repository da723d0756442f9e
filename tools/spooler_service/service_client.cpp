// Connecting to the spooler service and reading its answers.
#include "service_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace spooler_wire {

// Opens a connection to a Unix-domain stream socket and turns one request frame into one decoded
// answer or one line of error text. ConnectToService returns the open descriptor, which the caller
// then has to close; Exchange writes the request on it and lets ReadAnswer wait for, check and
// decode the reply. When the write fails, Exchange first looks for an answer already sent through
// ReadWaitingAnswer, so a refusal is not hidden behind the broken connection.
int ConnectToService(const std::string& socketPath, std::string& error) {
  sockaddr_un address{};
  if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
    error = "the socket path \"" + socketPath + "\" is empty or too long";
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot create a socket: ") + std::strerror(errno);
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int status;
  do {
    status = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (status != 0 && errno == EINTR);
  if (status != 0) {
    // close may change errno, so the connect error is saved for the text and put back for the
    // caller.
    int saved = errno;
    error = "cannot connect to " + socketPath + ": " + std::strerror(saved);
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool ReadAnswer(int fd, Answer& answer, std::string& error, int timeoutMs,
                const std::atomic<bool>* cancel) {
  Frame frame;
  ReadResult read = ReadFrame(fd, frame, timeoutMs, cancel);
  switch (read.Status) {
    case ReadStatus::Frame: break;
    case ReadStatus::Closed: error = "the service closed the connection without an answer"; return false;
    case ReadStatus::TimedOut: error = "no answer from the service in time"; return false;
    case ReadStatus::Interrupted: error = "interrupted while waiting for the answer"; return false;
    case ReadStatus::Failed: error = std::string("the connection failed: ") + std::strerror(errno); return false;
    case ReadStatus::Malformed:
    case ReadStatus::Oversized: error = "the service's answer is unreadable: " + read.Detail; return false;
  }
  // The kind is tested first, so a payload of another kind is never decoded as an answer.
  if (frame.Type != Kind::Answer || !DecodeAnswer(frame.Payload, answer)) {
    error = std::string("the service sent a ") + KindName(frame.Type) + " that is no well-formed answer";
    return false;
  }
  return true;
}

bool ReadWaitingAnswer(int fd, Answer& answer) {
  std::string ignored;
  // Decoding goes into a local, so a failed read leaves the caller's answer as it was.
  Answer waiting;
  if (!ReadAnswer(fd, waiting, ignored, kWaitingAnswerMs)) return false;
  answer = waiting;
  return true;
}

bool Exchange(int fd, Kind kind, const std::string& payload, Answer& answer, std::string& error,
              int timeoutMs, const std::atomic<bool>* cancel) {
  if (!WriteFrame(fd, kind, payload)) {
    // Saved first, because the read that follows may overwrite the errno of the failed send.
    const int saved = errno;
    if (ReadWaitingAnswer(fd, answer)) return true;
    error = std::string("cannot send the request: ") + std::strerror(saved);
    return false;
  }
  return ReadAnswer(fd, answer, error, timeoutMs, cancel);
}

}  // namespace spooler_wire
