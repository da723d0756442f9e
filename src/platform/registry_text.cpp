// UTF-8 / UTF-16 conversion into strings, and case folding, for the
// registry store.
#include "platform/registry_text.h"

#include "platform/strings.h"

namespace registry {

bool Utf16ToUtf8(const char16_t* text, size_t units, std::string& out, bool strict) {
  bool valid = true;
  size_t bytes = TextUtf16ToUtf8(text, units, nullptr, &valid);
  if (strict && !valid) return false;
  size_t at = out.size();
  out.resize(at + bytes);
  TextUtf16ToUtf8(text, units, out.data() + at, nullptr);
  return true;
}

bool Utf8ToUtf16(const char* text, size_t bytes, std::u16string& out, bool strict) {
  bool valid = true;
  size_t units = TextUtf8ToUtf16(text, bytes, nullptr, &valid);
  if (strict && !valid) return false;
  size_t at = out.size();
  out.resize(at + units);
  TextUtf8ToUtf16(text, bytes, out.data() + at, nullptr);
  return true;
}

size_t Utf16Length(std::string_view text) {
  return TextUtf8ToUtf16(text.data(), text.size(), nullptr, nullptr);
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
