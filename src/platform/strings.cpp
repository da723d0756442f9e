// Text conversion between UTF-16 and the 8-bit code page (UTF-8 here), and
// the run-time library's bounded string routines.
//
// The conversions measure first and write second, so a destination that is
// too small is never written at all: the caller loses nothing it had in the
// buffer. Nothing here allocates; the tracker formats its records with these
// routines from inside its own allocation paths.
#include "platform/strings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/errors.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Flags the platform accepts for its 8-bit code pages. Composition and
// best-fit mapping mean nothing for UTF-8, which represents every character.
constexpr DWORD kKnownWideFlags = WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS;
constexpr DWORD kPrecomposed = 0x1;  // the platform's MB_PRECOMPOSED, a no-op for UTF-8

bool IsSupportedCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point that starts at wide[*at]; advances *at past it. An unpaired
// surrogate becomes U+FFFD and clears *valid.
char32_t NextFromWide(const char16_t* wide, size_t count, size_t* at, bool* valid) {
  char32_t unit = wide[(*at)++];
  if (IsHighSurrogate(unit) && *at < count && IsLowSurrogate(wide[*at])) {
    char32_t low = wide[(*at)++];
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
    *valid = false;
    return kReplacement;
  }
  return unit;
}

size_t Utf8Length(char32_t code) {
  if (code < 0x80) return 1;
  if (code < 0x800) return 2;
  if (code < 0x10000) return 3;
  return 4;
}

void PutUtf8(char32_t code, char* out) {
  size_t length = Utf8Length(code);
  if (length == 1) {
    out[0] = static_cast<char>(code);
    return;
  }
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (size_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (code & 0x3F));
    code >>= 6;
  }
  out[0] = static_cast<char>(kLead[length] | code);
}

// Decodes the UTF-8 sequence at multi[*at]. Invalid input (a stray
// continuation byte, an overlong form, an encoded surrogate, a value above
// U+10FFFF, a cut sequence) yields one U+FFFD for the longest invalid prefix,
// as Unicode recommends, so the decoder always makes progress; it clears
// *valid.
char32_t NextFromUtf8(const unsigned char* multi, size_t count, size_t* at, bool* valid) {
  unsigned char lead = multi[(*at)++];
  if (lead < 0x80) return lead;
  size_t extra;
  char32_t code;
  unsigned char low = 0x80, high = 0xBF;  // the valid range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *valid = false;
    return kReplacement;
  }
  for (size_t i = 0; i < extra; ++i) {
    unsigned char min = i == 0 ? low : 0x80;
    unsigned char max = i == 0 ? high : 0xBF;
    if (*at >= count || multi[*at] < min || multi[*at] > max) {
      *valid = false;
      return kReplacement;
    }
    code = (code << 6) | (multi[*at] & 0x3F);
    ++*at;
  }
  return code;
}

size_t Utf16Length(char32_t code) { return code >= 0x10000 ? 2 : 1; }

void PutUtf16(char32_t code, char16_t* out) {
  if (code < 0x10000) {
    out[0] = static_cast<WCHAR>(code);
    return;
  }
  code -= 0x10000;
  out[0] = static_cast<WCHAR>(0xD800 + (code >> 10));
  out[1] = static_cast<WCHAR>(0xDC00 + (code & 0x3FF));
}

// The number of units to convert: -1 means up to and including the NUL.
template <typename Unit>
size_t InputCount(const Unit* text, int length) {
  if (length >= 0) return static_cast<size_t>(length);
  size_t count = 0;
  while (text[count] != 0) ++count;
  return count + 1;
}

}  // namespace

PLATFORM_API size_t TextUtf16ToUtf8(const char16_t* wide, size_t count, char* out,
                                    bool* valid) {
  bool allValid = true;
  size_t written = 0;
  for (size_t at = 0; at < count;) {
    char32_t code = NextFromWide(wide, count, &at, &allValid);
    if (out != nullptr) PutUtf8(code, out + written);
    written += Utf8Length(code);
  }
  if (valid != nullptr) *valid = allValid;
  return written;
}

PLATFORM_API size_t TextUtf8ToUtf16(const char* multi, size_t count, char16_t* out,
                                    bool* valid) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(multi);
  bool allValid = true;
  size_t written = 0;
  for (size_t at = 0; at < count;) {
    char32_t code = NextFromUtf8(bytes, count, &at, &allValid);
    if (out != nullptr) PutUtf16(code, out + written);
    written += Utf16Length(code);
  }
  if (valid != nullptr) *valid = allValid;
  return written;
}

PLATFORM_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multi,
                                     int multiSize, LPCSTR defaultChar, BOOL* usedDefaultChar) {
  // The platform forbids a default character with UTF-8; for CP_ACP it is
  // accepted but never used, since UTF-8 can represent every character.
  bool defaultArgsValid = codePage != CP_UTF8 || (defaultChar == nullptr && usedDefaultChar == nullptr);
  if (!IsSupportedCodePage(codePage) || (flags & ~kKnownWideFlags) != 0 || !defaultArgsValid ||
      wide == nullptr || wideLength == 0 || wideLength < -1 || multiSize < 0 ||
      (multi == nullptr && multiSize > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  size_t count = InputCount(wide, wideLength);
  size_t needed = TextUtf16ToUtf8(wide, count, nullptr, nullptr);
  if (needed > static_cast<size_t>(STRSAFE_MAX_CCH)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (multiSize == 0) return static_cast<int>(needed);
  if (needed > static_cast<size_t>(multiSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<int>(TextUtf16ToUtf8(wide, count, multi, nullptr));
}

PLATFORM_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multi, int multiLength, LPWSTR wide,
                                     int wideSize) {
  if (!IsSupportedCodePage(codePage) || (flags & ~kPrecomposed) != 0 || multi == nullptr ||
      multiLength == 0 || multiLength < -1 || wideSize < 0 || (wide == nullptr && wideSize > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t count = InputCount(multi, multiLength);
  size_t needed = TextUtf8ToUtf16(multi, count, nullptr, nullptr);
  if (needed > static_cast<size_t>(STRSAFE_MAX_CCH)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (wideSize == 0) return static_cast<int>(needed);
  if (needed > static_cast<size_t>(wideSize)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<int>(TextUtf8ToUtf16(multi, count, wide, nullptr));
}

// A null text counts as the empty text in both, rather than crashing the
// spooler thread that asked.
PLATFORM_API size_t WideLength(LPCWSTR text) {
  if (text == nullptr) return 0;
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

PLATFORM_API int WideCompare(LPCWSTR a, LPCWSTR b) {
  static constexpr WCHAR kEmpty[] = {0};
  if (a == nullptr) a = kEmpty;
  if (b == nullptr) b = kEmpty;
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

PLATFORM_API errno_t strcpy_s(char* dest, size_t destSize, const char* src) {
  if (dest == nullptr || destSize == 0) return EINVAL;
  if (src == nullptr) {
    dest[0] = '\0';
    return EINVAL;
  }
  size_t length = strnlen(src, destSize);
  if (length == destSize) {
    dest[0] = '\0';
    return ERANGE;
  }
  std::memmove(dest, src, length + 1);
  return 0;
}

PLATFORM_API errno_t strcat_s(char* dest, size_t destSize, const char* src) {
  if (dest == nullptr || destSize == 0) return EINVAL;
  size_t used = strnlen(dest, destSize);
  if (src == nullptr || used == destSize) {  // no text, or a destination without its NUL
    dest[0] = '\0';
    return EINVAL;
  }
  size_t room = destSize - used;
  size_t length = strnlen(src, room);
  if (length == room) {
    dest[0] = '\0';
    return ERANGE;
  }
  std::memmove(dest + used, src, length + 1);
  return 0;
}

// As in the run-time library, a failed copy clears the whole destination so
// that no stale bytes pass for the copied ones.
PLATFORM_API errno_t memcpy_s(void* dest, size_t destSize, const void* src, size_t count) {
  if (count == 0) return 0;
  if (dest == nullptr) return EINVAL;
  if (src == nullptr) {
    std::memset(dest, 0, destSize);
    return EINVAL;
  }
  if (destSize < count) {
    std::memset(dest, 0, destSize);
    return ERANGE;
  }
  std::memmove(dest, src, count);
  return 0;
}

PLATFORM_API int vsprintf_s(char* buffer, size_t bufferSize, const char* format, va_list args) {
  if (buffer == nullptr || bufferSize == 0) {
    errno = EINVAL;
    return -1;
  }
  if (format == nullptr) {
    buffer[0] = '\0';
    errno = EINVAL;
    return -1;
  }
  int written = std::vsnprintf(buffer, bufferSize, format, args);
  if (written < 0 || static_cast<size_t>(written) >= bufferSize) {
    buffer[0] = '\0';
    errno = written < 0 ? EINVAL : ERANGE;
    return -1;
  }
  return written;
}

PLATFORM_API int sprintf_s(char* buffer, size_t bufferSize, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int written = vsprintf_s(buffer, bufferSize, format, args);
  va_end(args);
  return written;
}
