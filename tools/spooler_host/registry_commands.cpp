// The registry command of the host: its CLI11 subcommands, the encoding
// and rendering of values, and the store operations behind each form.
#include "registry_commands.h"

#include <strings.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli_parse.h"
#include "host_text.h"
#include "platform/registry.h"
#include "usage_errors.h"

namespace spooler_host {
namespace {

const char kRegistryFooter[] =
    "HIVE is HKLM or HKCU; NAME @ is the key's default value. multi_sz takes one\n"
    "string per VALUE, every other type exactly one VALUE (quote a text with blanks;\n"
    "-- before a VALUE that starts with '-'). A dword or qword is decimal or 0x-hex;\n"
    "binary is hex digits, optionally separated by commas or colons. set and delete\n"
    "refuse a bare hive. The store is PLATFORM_REGISTRY_DIR when set, else\n"
    "$HOME/.local/state/portshim-registry.\n"
    "Exit status: 0 done; 1 the store refused (its answer is printed); 2 bad\n"
    "arguments (nothing is changed).\n";

// What the command line names, filled by the parser.
struct Words {
  std::string Key, Name, Type;
  std::vector<std::string> Values;
};

struct KeyPath {
  HKEY Hive = nullptr;
  std::string HiveName;
  std::string SubKey;
  std::string Full() const { return SubKey.empty() ? HiveName : HiveName + "\\" + SubKey; }
};

bool ParseKeyPath(const std::string& text, KeyPath& path, std::string& error) {
  const size_t slash = text.find('\\');
  const std::string hive = text.substr(0, slash);
  path.SubKey = slash == std::string::npos ? "" : text.substr(slash + 1);
  while (!path.SubKey.empty() && path.SubKey.back() == '\\') path.SubKey.pop_back();
  if (strcasecmp(hive.c_str(), "HKLM") == 0 || strcasecmp(hive.c_str(), "HKEY_LOCAL_MACHINE") == 0) {
    path.Hive = HKEY_LOCAL_MACHINE;
    path.HiveName = "HKEY_LOCAL_MACHINE";
  } else if (strcasecmp(hive.c_str(), "HKCU") == 0 ||
             strcasecmp(hive.c_str(), "HKEY_CURRENT_USER") == 0) {
    path.Hive = HKEY_CURRENT_USER;
    path.HiveName = "HKEY_CURRENT_USER";
  } else {
    error = "unknown hive " + cli_common::Quoted(hive) + " (HKLM\\... or HKCU\\...)";
    return false;
  }
  return true;
}

// "@" stands for the key's default value, whose name is empty; ShowValue prints it back the same
// way.
std::u16string ValueName(const std::string& name) { return name == "@" ? u"" : Wide(name); }

void AppendText(std::vector<BYTE>& data, const std::string& text) {
  const std::u16string wide = Wide(text);
  const BYTE* bytes = reinterpret_cast<const BYTE*>(wide.c_str());
  data.insert(data.end(), bytes, bytes + (wide.size() + 1) * sizeof(char16_t));
}

bool ParseHex(const std::string& text, std::vector<BYTE>& data, std::string& error) {
  std::string digits;
  for (char c : text) {
    if (c == ',' || c == ':' || c == ' ') continue;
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

bool EncodeNumber(const std::string& type, const std::string& text, DWORD& regType,
                  std::vector<BYTE>& data, std::string& error) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
  const unsigned long long limit = type == "dword" ? 0xFFFFFFFFull : ~0ull;
  if (text.empty() || *end != '\0' || errno != 0 || number > limit || text[0] == '-' ||
      std::isspace(static_cast<unsigned char>(text[0]))) {
    error = "a " + type + " value must be a number (decimal or 0x-hex) that fits, not " +
            cli_common::Quoted(text);
    return false;
  }
  regType = type == "dword" ? REG_DWORD : REG_QWORD;
  const size_t width = type == "dword" ? 4 : 8;
  for (size_t i = 0; i < width; ++i) data.push_back(static_cast<BYTE>(number >> (8 * i)));
  return true;
}

// Encodes VALUE... by TYPE; false (and nothing written) on bad input.
bool EncodeValue(const std::string& type, const std::vector<std::string>& values, DWORD& regType,
                 std::vector<BYTE>& data, std::string& error) {
  if (type == "multi_sz") {
    regType = REG_MULTI_SZ;
    for (const std::string& item : values) AppendText(data, item);
    data.push_back(0);
    data.push_back(0);
    return true;
  }
  const bool known = type == "dword" || type == "qword" || type == "sz" || type == "expand_sz" ||
                     type == "binary";
  if (!known) {
    error = "unknown type " + cli_common::Quoted(type) +
            " (dword, qword, sz, expand_sz, binary, multi_sz)";
    return false;
  }
  // One VALUE: a second word is a mistake to name, not data to join.
  if (values.size() > 1) {
    error = cli_common::ExtraArgument(values[1]) + " (a " + type + " takes one VALUE)";
    return false;
  }
  const std::string& value = values.front();
  if (type == "dword" || type == "qword") return EncodeNumber(type, value, regType, data, error);
  if (type == "binary") {
    regType = REG_BINARY;
    return ParseHex(value, data, error);
  }
  regType = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
  AppendText(data, value);
  return true;
}

std::u16string TextAt(const std::vector<BYTE>& data, size_t offset) {
  std::u16string text;
  for (size_t i = offset; i + 1 < data.size(); i += 2) {
    const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// Binary data that is all printable text (the tracker's LeakedModule note
// is a path stored as binary) is shown as its text too.
std::string BinaryText(const std::vector<BYTE>& data) {
  if (data.empty()) return "";
  for (const BYTE byte : data) {
    if (byte < 0x20 || byte == 0x7f) return "";
  }
  return " text " + Quoted(std::string(data.begin(), data.end()));
}

std::string RenderValue(DWORD type, const std::vector<BYTE>& data) {
  char number[64];
  switch (type) {
    case REG_DWORD:
      if (data.size() == 4) {
        const DWORD v = data[0] | (data[1] << 8) | (data[2] << 16) | (DWORD(data[3]) << 24);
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
        const std::u16string item = TextAt(data, offset);
        if (item.empty()) break;
        out += (first ? "" : ", ") + Quoted(Narrow(item));
        first = false;
        offset += (item.size() + 1) * 2;
      }
      return out + "]";
    }
    case REG_BINARY:
      return "REG_BINARY hex:" + Hex(data.data(), data.size()) + BinaryText(data);
  }
  return "type " + std::to_string(type) + " hex:" + Hex(data.data(), data.size());
}

LONG ShowValue(HKEY key, const std::u16string& name) {
  DWORD type = 0;
  DWORD size = 0;
  // The first call learns the size and the second fetches the data; the vector is then cut to the
  // size the second call reports.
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

// The names of the keys directly below `key`, in the store's order.
LONG SubkeyNames(HKEY key, std::vector<std::u16string>& names) {
  for (DWORD index = 0;; ++index) {
    char16_t name[256];
    DWORD chars = 256;
    const LONG status = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    names.emplace_back(name, chars);
  }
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
  std::vector<std::u16string> subkeys;
  const LONG status = SubkeyNames(key, subkeys);
  for (const std::u16string& name : subkeys) std::printf("  [%s]\n", Narrow(name).c_str());
  return status;
}

// Every key below `key`, depth first, each by its full path.
LONG ListBelow(HKEY key, const std::string& path) {
  std::vector<std::u16string> subkeys;
  LONG status = SubkeyNames(key, subkeys);
  for (const std::u16string& name : subkeys) {
    if (status != ERROR_SUCCESS) break;
    const std::string child = path + "\\" + Narrow(name);
    std::printf("%s\n", child.c_str());
    HKEY sub = nullptr;
    status = RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &sub);
    if (status != ERROR_SUCCESS) break;
    status = ListBelow(sub, child);
    RegCloseKey(sub);
  }
  return status;
}

LONG Report(const std::string& what, LONG status) {
  std::printf("reg %s: %s\n", what.c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
  if (status == ERROR_BADDB || status == ERROR_REGISTRY_CORRUPT) {
    std::fflush(stdout);
    std::fprintf(stderr, "  store: %s\n", RegLastDiagnostic());
  }
  return status;
}

LONG Set(const KeyPath& path, const Words& words, DWORD type, const std::vector<BYTE>& data) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(path.Hive, Wide(path.SubKey).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, ValueName(words.Name).c_str(), 0, type, data.data(),
                            static_cast<DWORD>(data.size()));
    RegCloseKey(key);
  }
  return Report("set " + path.Full() + " " + words.Name, status);
}

LONG Show(const KeyPath& path, const Words& words) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(path.Hive, Wide(path.SubKey).c_str(), 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    std::printf("[%s]\n", path.Full().c_str());
    status = words.Name.empty() ? ShowKey(key) : ShowValue(key, ValueName(words.Name));
    RegCloseKey(key);
  }
  return Report("show " + path.Full() + (words.Name.empty() ? "" : " " + words.Name), status);
}

LONG Delete(const KeyPath& path, const Words& words) {
  if (words.Name.empty()) {
    return Report("delete " + path.Full(), RegDeleteTreeA(path.Hive, path.SubKey.c_str()));
  }
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(path.Hive, Wide(path.SubKey).c_str(), 0, KEY_ALL_ACCESS, &key);
  if (status == ERROR_SUCCESS) {
    status = RegDeleteValueW(key, ValueName(words.Name).c_str());
    RegCloseKey(key);
  }
  return Report("delete " + path.Full() + " " + words.Name, status);
}

LONG List(const KeyPath& path) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(path.Hive, Wide(path.SubKey).c_str(), 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    status = ListBelow(key, path.Full());
    RegCloseKey(key);
  }
  return Report("list " + path.Full(), status);
}

// The parser of the four forms, filling `words`.
struct Parser {
  CLI::App App;
  CLI::App* SetCommand;
  CLI::App* ShowCommand;
  CLI::App* DeleteCommand;
  CLI::App* ListCommand;

  Parser(const std::string& program, Words& words)
      : App("Sets, shows, deletes and lists values and keys of the registry store.", program) {
    cli_common::AddVersionFlag(App);
    App.require_subcommand(1, 1);
    App.footer(kRegistryFooter);
    SetCommand = App.add_subcommand("set", "set a value, creating its key");
    SetCommand->add_option("KEY", words.Key, "HIVE\\KEY")->required();
    SetCommand->add_option("NAME", words.Name, "the value's name (@: the default value)")->required();
    SetCommand->add_option("TYPE", words.Type, "dword, qword, sz, expand_sz, binary or multi_sz")
        ->required();
    SetCommand->add_option("VALUE", words.Values, "the data (multi_sz: one string each)")
        ->required();
    ShowCommand = App.add_subcommand("show", "show a value, or a key's values and subkeys");
    ShowCommand->add_option("KEY", words.Key, "HIVE or HIVE\\KEY")->required();
    ShowCommand->add_option("NAME", words.Name, "the value's name (@: the default value)");
    DeleteCommand = App.add_subcommand("delete", "delete a value, or a key and all below it");
    DeleteCommand->add_option("KEY", words.Key, "HIVE\\KEY")->required();
    DeleteCommand->add_option("NAME", words.Name, "the value's name (@: the default value)");
    ListCommand = App.add_subcommand("list", "list every key below a key, by its full path");
    ListCommand->add_option("KEY", words.Key, "HIVE or HIVE\\KEY")->required();
    for (CLI::App* command : {SetCommand, ShowCommand, DeleteCommand, ListCommand}) {
      command->footer(kRegistryFooter);
    }
  }
};

RegistryOutcome UsageError(const std::string& command, const std::string& what) {
  RegistryOutcome outcome;
  outcome.Error = what;
  outcome.Command = command;
  return outcome;
}

RegistryOutcome Ran(LONG code) {
  RegistryOutcome outcome;
  outcome.Done = RegistryOutcome::Step::Ran;
  outcome.Code = code;
  return outcome;
}

}  // namespace

RegistryOutcome RunRegistryCommand(const std::string& program,
                                   const std::vector<std::string>& arguments) {
  Words words;
  Parser parser(program, words);
  const cli_common::ParseOutcome parsed = cli_common::ParseWords(parser.App, arguments);
  if (parsed.kind == cli_common::ParseOutcome::Kind::Answered) {
    std::fwrite(parsed.text.data(), 1, parsed.text.size(), stdout);
    RegistryOutcome outcome;
    outcome.Done = RegistryOutcome::Step::Answered;
    return outcome;
  }
  if (parsed.kind == cli_common::ParseOutcome::Kind::UsageError) {
    return UsageError(parsed.command, parsed.text);
  }
  const CLI::App* chosen = parser.App.get_subcommands().front();
  const std::string command = program + " " + chosen->get_name();
  KeyPath path;
  std::string error;
  if (!ParseKeyPath(words.Key, path, error)) return UsageError(command, error);
  const bool changes = chosen == parser.SetCommand || chosen == parser.DeleteCommand;
  if (changes && path.SubKey.empty()) {
    return UsageError(command, "refusing to change a whole hive; name a key below it");
  }
  if (chosen == parser.SetCommand) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!EncodeValue(words.Type, words.Values, type, data, error)) return UsageError(command, error);
    return Ran(Set(path, words, type, data));
  }
  if (chosen == parser.ShowCommand) return Ran(Show(path, words));
  if (chosen == parser.DeleteCommand) return Ran(Delete(path, words));
  return Ran(List(path));
}

}  // namespace spooler_host
