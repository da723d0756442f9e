// Reading the service protocol's frames from a real socket pair against a
// time limit: what has arrived by the time the reader looks is read, also
// when the reader looks only after its limit has passed (a service that
// was itself kept from running on a busy machine), and a limit that
// passes with nothing, or with only part of a frame, there ends the read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "wire_protocol.h"

namespace {

using spooler_wire::Frame;
using spooler_wire::Kind;
using spooler_wire::ReadStatus;

class SocketPair {
 public:
  SocketPair() { ready_ = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) == 0; }
  ~SocketPair() {
    if (!ready_) return;
    close(ends_[0]);
    close(ends_[1]);
  }
  bool Ready() const { return ready_; }
  int Writer() const { return ends_[0]; }
  int Reader() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
  bool ready_ = false;
};

TEST(CupsWireFrames, WhatArrivedInTimeIsReadEvenWhenTheReaderLooksLate) {
  const std::string whole = [] {
    SocketPair pair;
    EXPECT_TRUE(pair.Ready());
    EXPECT_TRUE(spooler_wire::WriteFrame(pair.Writer(), Kind::Data, "payload"));
    std::string bytes(64, '\0');
    const ssize_t got = recv(pair.Reader(), bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }();
  ASSERT_GT(whole.size(), 7u);
  struct Case {
    const char* Name;
    std::string Waiting;  // what the reader finds in the socket
    int TimeoutMs;        // 0: the limit has passed when the reader looks
    bool WithCancel;      // the service's reads give a stop flag too
    ReadStatus Status;
  } cases[] = {
      {"a whole frame, no time left", whole, 0, false, ReadStatus::Frame},
      {"a whole frame, no time left, with a stop flag", whole, 0, true, ReadStatus::Frame},
      {"a whole frame, time left", whole, 30000, true, ReadStatus::Frame},
      {"nothing, no time left", "", 0, false, ReadStatus::TimedOut},
      {"nothing, no time left, with a stop flag", "", 0, true, ReadStatus::TimedOut},
      {"half a header, no time left", whole.substr(0, 5), 0, true, ReadStatus::TimedOut},
      {"the header alone, no time left", whole.substr(0, whole.size() - 7), 0, true, ReadStatus::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SocketPair pair;
    ASSERT_TRUE(pair.Ready());
    if (!c.Waiting.empty()) {
      ASSERT_EQ(send(pair.Writer(), c.Waiting.data(), c.Waiting.size(), 0), ssize_t(c.Waiting.size()));
    }
    std::atomic<bool> stop{false};
    Frame frame;
    const spooler_wire::ReadResult read =
        spooler_wire::ReadFrame(pair.Reader(), frame, c.TimeoutMs, c.WithCancel ? &stop : nullptr);
    EXPECT_EQ(read.Status, c.Status) << read.Detail;
    if (c.Status == ReadStatus::Frame) {
      EXPECT_EQ(frame.Type, Kind::Data);
      EXPECT_EQ(frame.Payload, "payload");
    }
  }
}

}  // namespace
