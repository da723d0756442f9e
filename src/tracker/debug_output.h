// The one path of every tracker message to the debugger. Nothing here
// knows of reports or records; every copy it makes comes from the run-time
// heap.
#pragma once

#include <cstddef>

// One debugger message of exactly `length` bytes of `text` (a piece of a
// longer text is copied first); nothing for a length above 0x7FFDEEFF.
void DebugOutput(const char* text, std::size_t length);
// One debugger message of a whole NUL-terminated text, sent as it stands.
void DebugText(const char* text);
// One debugger message of `text`, known to end in a NUL right after
// `length` bytes: sent as it stands, without a copy.
void DebugWhole(const char* text, std::size_t length);

// Many messages in a row from this thread (a report of many records): the
// debugger's sink is looked up once for the scope, not at every message
// (DebugSinkHold, platform/debugger.h).
class HeldDebugSink {
 public:
  HeldDebugSink();
  ~HeldDebugSink();
  HeldDebugSink(const HeldDebugSink&) = delete;
  HeldDebugSink& operator=(const HeldDebugSink&) = delete;
};
