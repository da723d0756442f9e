// The registry command of the host.
#include "registry_commands.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "host_text.h"
#include "platform/registry.h"

namespace spooler_host {
namespace {

struct KeyPath {
  HKEY Hive = nullptr;
  std::string HiveName;
  std::string SubKey;
};

bool ParseKeyPath(const std::string& text, KeyPath& path, std::string& error) {
  size_t slash = text.find('\\');
  std::string hive = text.substr(0, slash);
  path.SubKey = slash == std::string::npos ? "" : text.substr(slash + 1);
  if (strcasecmp(hive.c_str(), "HKLM") == 0 || strcasecmp(hive.c_str(), "HKEY_LOCAL_MACHINE") == 0) {
    path.Hive = HKEY_LOCAL_MACHINE;
    path.HiveName = "HKEY_LOCAL_MACHINE";
  } else if (strcasecmp(hive.c_str(), "HKCU") == 0 ||
             strcasecmp(hive.c_str(), "HKEY_CURRENT_USER") == 0) {
    path.Hive = HKEY_CURRENT_USER;
    path.HiveName = "HKEY_CURRENT_USER";
  } else {
    error = "unknown hive \"" + hive + "\" (use HKLM\\... or HKCU\\...)";
    return false;
  }
  return true;
}

std::u16string ValueName(const std::string& name) { return name == "@" ? u"" : Wide(name); }

bool AppendText(std::vector<BYTE>& data, const std::string& text) {
  std::u16string wide = Wide(text);
  const BYTE* bytes = reinterpret_cast<const BYTE*>(wide.c_str());
  data.insert(data.end(), bytes, bytes + (wide.size() + 1) * sizeof(char16_t));
  return true;
}

bool ParseHex(const std::string& text, std::vector<BYTE>& data, std::string& error) {
  std::string digits;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      error = "binary data must be hex digits (optionally separated by commas)";
      return false;
    }
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) {
    error = "binary data needs an even number of hex digits";
    return false;
  }
  for (size_t i = 0; i < digits.size(); i += 2) {
    data.push_back(static_cast<BYTE>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

// Encodes VALUE... by TYPE; false (and nothing written) on bad input.
bool EncodeValue(const std::string& type, const std::vector<std::string>& values, DWORD& regType,
                 std::vector<BYTE>& data, std::string& error) {
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) joined += (i ? " " : "") + values[i];
  if (type == "dword" || type == "qword") {
    unsigned long long number = 0;
    char* end = nullptr;
    errno = 0;
    number = std::strtoull(joined.c_str(), &end, 0);
    const unsigned long long limit = type == "dword" ? 0xFFFFFFFFull : ~0ull;
    if (joined.empty() || *end != '\0' || errno != 0 || number > limit || joined[0] == '-') {
      error = "a " + type + " value must be a number (decimal or 0x-hex) that fits";
      return false;
    }
    regType = type == "dword" ? REG_DWORD : REG_QWORD;
    const size_t width = type == "dword" ? 4 : 8;
    for (size_t i = 0; i < width; ++i) data.push_back(static_cast<BYTE>(number >> (8 * i)));
    return true;
  }
  if (type == "sz" || type == "expand_sz") {
    regType = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    return AppendText(data, joined);
  }
  if (type == "multi_sz") {
    regType = REG_MULTI_SZ;
    for (const std::string& item : values) AppendText(data, item);
    data.push_back(0);
    data.push_back(0);
    return true;
  }
  if (type == "binary") {
    regType = REG_BINARY;
    return ParseHex(joined, data, error);
  }
  error = "unknown type \"" + type + "\" (dword, qword, sz, expand_sz, binary, multi_sz)";
  return false;
}

std::u16string TextAt(const std::vector<BYTE>& data, size_t offset) {
  std::u16string text;
  for (size_t i = offset; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

std::string RenderValue(DWORD type, const std::vector<BYTE>& data) {
  char number[64];
  switch (type) {
    case REG_DWORD:
      if (data.size() == 4) {
        DWORD v = data[0] | (data[1] << 8) | (data[2] << 16) | (DWORD(data[3]) << 24);
        std::snprintf(number, sizeof(number), "REG_DWORD 0x%08x (%u)", v, v);
        return number;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        unsigned long long v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | data[i];
        std::snprintf(number, sizeof(number), "REG_QWORD 0x%016llx (%llu)", v, v);
        return number;
      }
      break;
    case REG_SZ:
      return "REG_SZ " + Quoted(Narrow(TextAt(data, 0)));
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ " + Quoted(Narrow(TextAt(data, 0)));
    case REG_MULTI_SZ: {
      std::string out = "REG_MULTI_SZ [";
      size_t offset = 0;
      bool first = true;
      while (offset + 1 < data.size()) {
        std::u16string item = TextAt(data, offset);
        if (item.empty()) break;
        out += (first ? "" : ", ") + Quoted(Narrow(item));
        first = false;
        offset += (item.size() + 1) * 2;
      }
      return out + "]";
    }
    case REG_BINARY:
      return "REG_BINARY hex:" + Hex(data.data(), data.size());
  }
  return "type " + std::to_string(type) + " hex:" + Hex(data.data(), data.size());
}

LONG ShowValue(HKEY key, const std::u16string& name) {
  DWORD type = 0;
  DWORD size = 0;
  LONG status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  std::vector<BYTE> data(size);
  status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
  if (status != ERROR_SUCCESS) return status;
  data.resize(size);
  std::printf("  %s %s\n", name.empty() ? "@" : Quoted(Narrow(name)).c_str(),
              RenderValue(type, data).c_str());
  return ERROR_SUCCESS;
}

LONG ShowKey(HKEY key) {
  for (DWORD index = 0;; ++index) {
    char16_t name[16384];
    DWORD chars = 16384;
    LONG status = RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return status;
    status = ShowValue(key, std::u16string(name, chars));
    if (status != ERROR_SUCCESS) return status;
  }
  for (DWORD index = 0;; ++index) {
    char16_t name[256];
    DWORD chars = 256;
    LONG status = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return status;
    std::printf("  [%s]\n", Narrow(std::u16string(name, chars)).c_str());
  }
  return ERROR_SUCCESS;
}

LONG Report(const std::string& what, LONG status) {
  std::printf("reg %s: %s\n", what.c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
  if (status == ERROR_BADDB || status == ERROR_REGISTRY_CORRUPT) {
    std::fflush(stdout);
    std::fprintf(stderr, "  store: %s\n", RegLastDiagnostic());
  }
  return status;
}

RegistryOutcome Set(const KeyPath& path, const std::vector<std::string>& args, std::string& error) {
  if (args.size() < 6) {
    error = "usage: reg set HIVE\\KEY NAME TYPE VALUE...";
    return {};
  }
  DWORD type = 0;
  std::vector<BYTE> data;
  std::vector<std::string> values(args.begin() + 5, args.end());
  if (!EncodeValue(args[4], values, type, data, error)) return {};
  HKEY key = nullptr;
  const std::string what = "set " + path.HiveName + "\\" + path.SubKey + " " + args[3];
  LONG status = RegCreateKeyExW(path.Hive, Wide(path.SubKey).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, ValueName(args[3]).c_str(), 0, type, data.data(),
                            static_cast<DWORD>(data.size()));
    RegCloseKey(key);
  }
  return {true, Report(what, status)};
}

RegistryOutcome Show(const KeyPath& path, const std::vector<std::string>& args) {
  HKEY key = nullptr;
  const std::string where = path.HiveName + "\\" + path.SubKey;
  LONG status = RegOpenKeyExW(path.Hive, Wide(path.SubKey).c_str(), 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    std::printf("[%s]\n", where.c_str());
    status = args.size() > 3 ? ShowValue(key, ValueName(args[3])) : ShowKey(key);
    RegCloseKey(key);
  }
  return {true, Report("show " + where + (args.size() > 3 ? " " + args[3] : ""), status)};
}

RegistryOutcome Delete(const KeyPath& path, const std::vector<std::string>& args) {
  const std::string where = path.HiveName + "\\" + path.SubKey;
  if (args.size() <= 3) {
    return {true, Report("delete " + where, RegDeleteTreeA(path.Hive, path.SubKey.c_str()))};
  }
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(path.Hive, Wide(path.SubKey).c_str(), 0, KEY_ALL_ACCESS, &key);
  if (status == ERROR_SUCCESS) {
    status = RegDeleteValueW(key, ValueName(args[3]).c_str());
    RegCloseKey(key);
  }
  return {true, Report("delete " + where + " " + args[3], status)};
}

}  // namespace

RegistryOutcome RunRegistryCommand(const std::vector<std::string>& args, std::string& error) {
  // args[0] is "reg".
  if (args.size() < 3) {
    error = "usage: reg set|show|delete HIVE\\KEY ...";
    return {};
  }
  KeyPath path;
  if (!ParseKeyPath(args[2], path, error)) return {};
  if (path.SubKey.empty() && args[1] != "show") {
    error = "refusing to change a whole hive; name a key below it";
    return {};
  }
  if (args[1] == "set") return Set(path, args, error);
  if (args[1] == "show") return Show(path, args);
  if (args[1] == "delete") return Delete(path, args);
  error = "unknown reg command \"" + args[1] + "\" (set, show, delete)";
  return {};
}

}  // namespace spooler_host
