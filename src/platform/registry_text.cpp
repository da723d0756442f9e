// UTF-8 / UTF-16 conversion and case folding for the registry store.
#include "platform/registry_text.h"

namespace registry {
namespace {

// Converts between UTF-8 and UTF-16 one code point at a time and compares names with ASCII case
// ignored. Each converter decodes a code point, then hands it to the append helper of the other
// encoding; the strict flag decides whether bad input stops the loop or becomes the replacement
// character. A strict failure leaves what was already appended in the output.
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the top bits, 3, go into the lead byte and the low six, 29 hex, into
    // the continuation byte.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(char32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
    return;
  }
  // U+1F600 leaves F600 here, which splits into 3D and 200 hex and gives the pair D83D DE00.
  cp -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when the
// bytes there do not form a valid, shortest-form sequence.
size_t DecodeUtf8(const unsigned char* text, size_t bytes, size_t i, char32_t& cp) {
  unsigned char lead = text[i];
  size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Callers keep i below bytes, so the subtraction cannot wrap.
  if (bytes - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((text[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (text[i + k] & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes require.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

bool Utf16ToUtf8(const char16_t* text, size_t units, std::string& out, bool strict) {
  for (size_t i = 0; i < units; ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (strict) return false;
      cp = kReplacement;
    }
    AppendUtf8(cp, out);
  }
  return true;
}

bool Utf8ToUtf16(const char* text, size_t bytes, std::u16string& out, bool strict) {
  const auto* data = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < bytes;) {
    char32_t cp;
    size_t length = DecodeUtf8(data, bytes, i, cp);
    if (length == 0) {
      if (strict) return false;
      cp = kReplacement;
      // Skips a single byte, so a cut sequence such as E2 82 gives two replacement characters, not
      // one.
      length = 1;
    }
    AppendUtf16(cp, out);
    i += length;
  }
  return true;
}

size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    // Continuation bytes add nothing, so the two bytes of U+00E9 count as 1 and the four of
    // U+1F600 as 2.
    if ((c & 0xC0) != 0x80) ++units;  // one per lead byte
    if ((c & 0xF8) == 0xF0) ++units;  // four-byte sequences need a surrogate pair
  }
  return units;
}

std::string FoldCase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    // Bytes of multi-byte sequences lie outside A to Z, so they pass unchanged and the length
    // stays the same.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Must fold exactly as FoldCase does, or tree walks and index lookups would disagree on which
// names match. It compares in place, without building folded copies.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

size_t WideTextLength(const char16_t* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

}  // namespace registry
