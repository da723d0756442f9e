// The client side of the spooler service's protocol: connecting to the
// service's socket and exchanging a request for its answer. Used by the
// control command and by the CUPS backend.
#pragma once

#include <atomic>
#include <string>

#include "wire_protocol.h"

namespace spooler_wire {

// Where the service listens when nobody says otherwise.
inline constexpr char kDefaultSocketPath[] = "/run/portshim/spooler.sock";

// A connected socket, or -1 with `error` set (errno is kept).
int ConnectToService(const std::string& socketPath, std::string& error);

// Sends one frame and reads the answer. False with `error` when the
// connection fails or the answer is no answer; timeoutMs < 0 waits without
// limit, a raised `cancel` flag ends the wait. When the send fails because
// the service already answered and closed (it turned the request away),
// that answer is read and returned, not the failed send.
bool Exchange(int fd, Kind kind, const std::string& payload, Answer& answer, std::string& error,
              int timeoutMs = -1, const std::atomic<bool>* cancel = nullptr);

// Reads one answer frame (after the request was sent).
bool ReadAnswer(int fd, Answer& answer, std::string& error, int timeoutMs = -1,
                const std::atomic<bool>* cancel = nullptr);

// After a send failed: the answer the service left before it closed, if
// there is one (it is read within kWaitingAnswerMs). False leaves `error`
// unchanged, so the caller reports the failed send.
inline constexpr int kWaitingAnswerMs = 2000;
bool ReadWaitingAnswer(int fd, Answer& answer);

}  // namespace spooler_wire
