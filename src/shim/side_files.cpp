// Building and checking the names of the files beside the running file.
#include "shim/side_files.h"

#include <atomic>
#include <cstring>

#include "shim/wide_copy.h"

namespace portshim {
namespace {

std::atomic<uint32_t> gSideNumber{0};

// Appends `text` at `at` if it fits before `end` (which must stay free for
// the NUL).
bool Append(WCHAR*& at, const WCHAR* end, const WCHAR* text) {
  for (; *text != 0; ++text) {
    if (at >= end) return false;
    *at++ = *text;
  }
  return true;
}

bool AppendDecimal(WCHAR*& at, const WCHAR* end, uint32_t value) {
  WCHAR digits[11];
  int count = 0;
  do {
    digits[count++] = static_cast<WCHAR>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    if (at >= end) return false;
    *at++ = digits[--count];
  }
  return true;
}

// Skips one or more decimal digits; false when there is none.
bool SkipDigits(const WCHAR*& at) {
  const WCHAR* start = at;
  while (*at >= u'0' && *at <= u'9') ++at;
  return at != start;
}

bool StartName(const WCHAR* runningPath, WCHAR (&name)[kSideNameChars], WCHAR*& at) {
  std::memset(name, 0, sizeof(name));
  if (runningPath == nullptr || runningPath[0] == 0) return false;
  size_t length = WideLengthOf(runningPath);
  if (length >= kMonitorNameChars) return false;
  std::memcpy(name, runningPath, length * sizeof(WCHAR));
  at = name + length;
  return true;
}

}  // namespace

bool SideName(const WCHAR* runningPath, const WCHAR* suffix, WCHAR (&name)[kSideNameChars]) {
  WCHAR* at = nullptr;
  const WCHAR* end = name + kSideNameChars - 1;
  if (StartName(runningPath, name, at) && Append(at, end, suffix)) return true;
  name[0] = 0;
  return false;
}

bool NumberedSideName(const WCHAR* runningPath, const WCHAR* infix, uint32_t pid, uint32_t n,
                      WCHAR (&name)[kSideNameChars]) {
  WCHAR* at = nullptr;
  const WCHAR* end = name + kSideNameChars - 1;
  if (StartName(runningPath, name, at) && Append(at, end, infix) && AppendDecimal(at, end, pid) &&
      Append(at, end, u"-") && AppendDecimal(at, end, n)) {
    return true;
  }
  std::memset(name, 0, sizeof(name));
  return false;
}

bool IsNumberedSideName(const WCHAR* runningPath, const WCHAR* infix, const WCHAR* name) {
  if (runningPath == nullptr || name == nullptr || runningPath[0] == 0) return false;
  size_t length = WideLengthOf(runningPath);
  for (size_t i = 0; i < length; ++i) {
    if (name[i] != runningPath[i]) return false;
  }
  const WCHAR* at = name + length;
  for (; *infix != 0; ++infix, ++at) {
    if (*at != *infix) return false;
  }
  if (!SkipDigits(at) || *at++ != u'-' || !SkipDigits(at)) return false;
  return *at == 0;
}

uint32_t NextSideNumber() { return gSideNumber.fetch_add(1, std::memory_order_relaxed); }

}  // namespace portshim
