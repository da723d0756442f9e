// Text helpers of the spooler host.
#include "host_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "platform/errors.h"
#include "platform/strings.h"

namespace spooler_host {

std::u16string Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::u16string out(static_cast<size_t>(units > 0 ? units : 0), u'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), units);
  return out;
}

std::string Narrow(const std::u16string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string Narrow(const char16_t* text) {
  return text == nullptr ? std::string("(null)") : Narrow(std::u16string(text));
}

std::string ErrorText(DWORD code) {
  const char* name = ErrorName(code);
  return std::to_string(code) + " " + (name != nullptr ? name : "(no name)");
}

bool ParseNumber(const std::string& text, DWORD& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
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
    const char* name = ErrorName(candidate);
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
