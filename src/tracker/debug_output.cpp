// Debugger output of the tracker's messages.
#include "tracker/debug_output.h"

#include <cstdlib>
#include <cstring>

#include "platform/debugger.h"
#include "platform/strings.h"

namespace {

constexpr std::size_t kMaxDebugLength = 0x7FFDEEFF;

}  // namespace

void DebugOutput(const char* text, std::size_t length) {
  // The bound also keeps `length + 1` below from wrapping to 0.
  if (text == nullptr || length > kMaxDebugLength) return;
  // The zeroed extra byte ends the piece: 5 bytes of text take 6, the last staying NUL.
  char* copy = static_cast<char*>(std::calloc(1, length + 1));
  if (copy == nullptr) return;
  if (memcpy_s(copy, length + 1, text, length) == 0) OutputDebugStringA(copy);
  std::free(copy);
}

void DebugWhole(const char* text, std::size_t length) {
  // `length` only gates the call; output runs to the NUL, so a piece of a longer text needs
  // DebugOutput.
  if (text != nullptr && length <= kMaxDebugLength) OutputDebugStringA(text);
}

void DebugText(const char* text) {
  if (text != nullptr) DebugWhole(text, std::strlen(text));
}

HeldDebugSink::HeldDebugSink() { DebugSinkHold(); }
HeldDebugSink::~HeldDebugSink() { DebugSinkRelease(); }
