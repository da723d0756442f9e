// Text helpers of the spooler host.
#include "host_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "platform/errors.h"

namespace spooler_host {
namespace {

// Codes that monitors answer with but that the platform's table may not
// name; the host names them itself so that its output stays readable.
struct KnownCode {
  DWORD Code;
  const char* Name;
};
const KnownCode kExtraNames[] = {
    {124, "ERROR_INVALID_LEVEL"},
    {170, "ERROR_BUSY"},
};

const char* NameOf(DWORD code) {
  const char* name = ErrorName(code);
  if (name != nullptr) return name;
  for (const KnownCode& known : kExtraNames) {
    if (known.Code == code) return known.Name;
  }
  return nullptr;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string Wide(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c = 0xFFFD;
    size_t length = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 0x6 && i + 1 < text.size()) {
      c = ((b & 0x1F) << 6) | (text[i + 1] & 0x3F);
      length = 2;
    } else if ((b >> 4) == 0xE && i + 2 < text.size()) {
      c = ((b & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      length = 3;
    } else if ((b >> 3) == 0x1E && i + 3 < text.size()) {
      c = ((b & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
          (text[i + 3] & 0x3F);
      length = 4;
    }
    i += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string Narrow(const char16_t* text) {
  return text == nullptr ? std::string("(null)") : Narrow(std::u16string(text));
}

std::string ErrorText(DWORD code) {
  const char* name = NameOf(code);
  return std::to_string(code) + " " + (name != nullptr ? name : "(no name)");
}

bool ParseNumber(const std::string& text, DWORD& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose: "10" gives 10, "0x10" gives 16 and "010" is read as octal and
  // gives 8.
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps the result, so "-18446744073709551615" would become 1
  // and pass the range check; hence the test for '-'. On failure value is left untouched.
  if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull || text[0] == '-') return false;
  value = static_cast<DWORD>(parsed);
  return true;
}

bool ParseErrorCode(const std::string& text, DWORD& code) {
  if (ParseNumber(text, code)) return true;
  if (strcasecmp(text.c_str(), "success") == 0) {
    code = ERROR_SUCCESS;
    return true;
  }
  // The platform names codes but offers no reverse look-up; the codes in
  // use all lie below this bound.
  for (DWORD candidate = 0; candidate < 20000; ++candidate) {
    const char* name = NameOf(candidate);
    if (name != nullptr && strcasecmp(name, text.c_str()) == 0) {
      code = candidate;
      return true;
    }
  }
  return false;
}

bool Unescape(const std::string& text, std::string& out, std::string& error) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // Steps onto the letter after the backslash; the loop's own increment then moves past it.
    if (++i == text.size()) {
      error = "a backslash ends the text (write \\\\ for a backslash)";
      return false;
    }
    switch (text[i]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '0': out.push_back('\0'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        // i + 1 is at most the text's size, where substr gives an empty string instead of
        // throwing. "\x4" at the end yields one digit and is refused by the size check.
        std::string digits = text.substr(i + 1, 2);
        if (digits.size() != 2 || !std::isxdigit(static_cast<unsigned char>(digits[0])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[1]))) {
          error = "\\x needs two hex digits";
          return false;
        }
        out.push_back(static_cast<char>(std::strtoul(digits.c_str(), nullptr, 16)));
        i += 2;
        break;
      }
      default:
        error = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  return true;
}

std::string Quoted(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof(hex), "\\x%02x", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string Hex(const BYTE* data, size_t size) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x", data[i]);
    out += byte;
  }
  return out;
}

}  // namespace spooler_host
