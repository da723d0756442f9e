// The text form of a hive: the registry-export format, in UTF-8.
//
//   Windows Registry Editor Version 5.00
//   <blank>
//   [HKEY_LOCAL_MACHINE\SOFTWARE\X]
//   "name"=dword:0000000a
//   "text"="with \"escapes\" and \\"
//   @=hex:01,02
//   "wide"=hex(2):41,00,00,00
//
// Reading accepts what people write by hand as well: a byte-order mark,
// CR LF line ends, ';' comment lines, blank lines anywhere, and hex data
// continued over several lines with a trailing backslash.
#include <cstdio>

#include "platform/registry.h"
#include "platform/registry_hive.h"
#include "platform/registry_text.h"

namespace registry {
namespace {

// ---- reading ---------------------------------------------------------------

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Strips spaces and tabs, not carriage returns; LineReader has already removed the one before a
// line feed. The result is a view into the same characters, so nothing is copied.
std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Physical lines of the text, without their line ends.
class LineReader {
 public:
  // Keeps a view, so the text must outlive the reader and each line it hands out.
  explicit LineReader(std::string_view text) : Text_(text) {}

  // Blank lines are returned and counted too, so Line() is the 1-based number of the line last
  // returned, as an editor would show it.
  bool Next(std::string_view& line) {
    if (Pos_ >= Text_.size()) return false;
    size_t end = Text_.find('\n', Pos_);
    // A last line without a line feed still counts as a line.
    if (end == std::string_view::npos) end = Text_.size();
    line = Text_.substr(Pos_, end - Pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // This may step one past the end of the text, which the >= test above allows for. "a" and
    // "a\n" both give one line, with no empty line after it.
    Pos_ = end + 1;
    ++Line_;
    return true;
  }
  size_t Line() const { return Line_; }

 private:
  std::string_view Text_;
  size_t Pos_ = 0;
  size_t Line_ = 0;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hex number of 1 to 8 digits that makes up all of `text`.
bool ParseHexNumber(std::string_view text, DWORD& number) {
  // Eight digits fill a 32-bit DWORD exactly, so the limit keeps the shift below from dropping
  // high digits unnoticed.
  if (text.empty() || text.size() > 8) return false;
  number = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    if (digit < 0) return false;
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 0x1f = 31.
    number = (number << 4) | static_cast<DWORD>(digit);
  }
  return true;
}

// An empty list is valid and means data of zero bytes. Blanks around an item are ignored, but each
// item needs exactly two digits, so "1,02" and a trailing comma as in "01," both fail. After a
// failure `bytes` may hold the items read so far.
bool ParseHexBytes(std::string_view text, std::vector<BYTE>& bytes) {
  text = TrimRight(TrimLeft(text));
  if (text.empty()) return true;
  // n bytes take 3n - 1 characters without blanks, so this is the exact count: "01,02,03" has 8
  // characters, and 8 / 3 + 1 = 3.
  bytes.reserve(text.size() / 3 + 1);
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view item = TrimRight(TrimLeft(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0) return false;
    bytes.push_back(static_cast<BYTE>(HexDigit(item[0]) * 16 + HexDigit(item[1])));
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// Reads "..." at text[pos], undoing the \" and \\ escapes.
bool ParseQuoted(std::string_view text, size_t& pos, std::string& out, std::string& problem) {
  // The caller has checked that text[pos] is a quote. On success `pos` ends just after the closing
  // quote, where the caller goes on reading.
  ++pos;  // the opening quote
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\\')) {
        problem = "a backslash in quoted text must escape '\"' or '\\'";
        return false;
      }
      c = text[pos++];
    }
    out.push_back(c);
  }
  problem = "quoted text is not closed";
  return false;
}

class HiveParser {
 public:
  HiveParser(std::string_view text, Hive& hive) : Lines_(text), Hive_(hive) {}

  bool Run(size_t& line, std::string& problem) {
    bool ok = ParseAll();
    line = ProblemLine_;
    problem = Problem_;
    return ok;
  }

 private:
  // Returns false so that a caller can record the problem and give up in one statement.
  bool Fail(size_t line, std::string problem) {
    ProblemLine_ = line;
    Problem_ = std::move(problem);
    return false;
  }

  bool ParseAll() {
    std::string_view line;
    // A hive file that exists starts with its header line, so an empty one
    // is damage (a write cut short leaves it so) rather than an empty hive:
    // taking it as empty would let the next update write over whatever was
    // lost. A hive never written has no file at all.
    if (!Lines_.Next(line)) {
      return Fail(1, "the file is empty; a hive file starts with the header line \"" +
                         std::string(kHiveHeader) + "\"");
    }
    if (TrimRight(line) != kHiveHeader) {
      return Fail(1, "expected the header line \"" + std::string(kHiveHeader) + "\"");
    }
    while (Lines_.Next(line)) {
      size_t number = Lines_.Line();
      std::string_view content = TrimRight(TrimLeft(line));
      if (content.empty() || content.front() == ';') continue;
      bool ok =
          content.front() == '[' ? ParseSection(content, number) : ParseValueLine(content, number);
      if (!ok) return false;
    }
    return true;
  }

  bool ParseSection(std::string_view content, size_t number) {
    if (content.back() != ']') return Fail(number, "a key line must end with ']'");
    std::string_view inner = content.substr(1, content.size() - 2);
    if (!inner.empty() && inner.front() == '-') {
      return Fail(number, "key removal lines are not supported in a hive file");
    }
    const std::string& root = Hive_.RootName();
    if (inner.size() < root.size() || !SameName(inner.substr(0, root.size()), root) ||
        (inner.size() > root.size() && inner[root.size()] != '\\')) {
      return Fail(number, "key is not inside " + root);
    }
    std::string_view path = inner.size() > root.size() ? inner.substr(root.size() + 1) : "";
    switch (CheckKeyPath(path)) {
      case PathCheck::Ok:
        break;
      case PathCheck::EmptyComponent:
        return Fail(number, "key path has an empty name");
      case PathCheck::TooLong:
        return Fail(number, "key name longer than 255 characters");
      case PathCheck::HasNul:
        return Fail(number, "key path holds a NUL character (U+0000)");
      case PathCheck::BadText:
        return Fail(number, "key path is not valid UTF-8");
    }
    Current_ = &Hive_.Create(path);
    return true;
  }

  // Joins continuation lines: hex data may end a line with a backslash.
  bool JoinContinued(std::string_view first, size_t number, std::string& logical) {
    logical.assign(first);
    std::string_view next;
    // Blanks around each piece are dropped, so "hex:01,\" followed by "  02" becomes "hex:01,02".
    // The loop looks at the joined text again each time, so data can run over any number of lines.
    // A complete quoted string ends in a quote and is never taken for a continued line.
    while (!logical.empty() && logical.back() == '\\') {
      logical.pop_back();
      if (!Lines_.Next(next)) return Fail(number, "continued line at the end of the file");
      logical.append(TrimRight(TrimLeft(next)));
    }
    return true;
  }

  bool ParseValueLine(std::string_view first, size_t number) {
    std::string logical;
    if (!JoinContinued(first, number, logical)) return false;
    if (Current_ == nullptr) return Fail(number, "value line before the first key line");
    std::string_view text = logical;
    size_t pos = 0;
    std::string name, problem;
    if (text.front() == '@') {
      pos = 1;
    } else if (text.front() == '"') {
      if (!ParseQuoted(text, pos, name, problem)) return Fail(number, problem);
      if (name.find('\0') != std::string::npos) {
        return Fail(number, "value name holds a NUL character (U+0000)");
      }
      if (!IsUsableValueName(name)) return Fail(number, "value name is not usable");
    } else {
      return Fail(number, "a value line must start with '\"' or '@'");
    }
    std::string_view rest = TrimLeft(text.substr(pos));
    if (rest.empty() || rest.front() != '=')
      return Fail(number, "expected '=' after the value name");
    Value value;
    if (!ParseData(TrimLeft(rest.substr(1)), value, problem)) return Fail(number, problem);
    Current_->SetValue(name, value.Type, std::move(value.Data));
    return true;
  }

  // The prefix decides the type. The hex(...) form takes any type number and any data length,
  // which lets AppendValue fall back on it for data that the shorter forms can't express.
  static bool ParseData(std::string_view data, Value& value, std::string& problem) {
    if (!data.empty() && data.front() == '"') return ParseStringData(data, value, problem);
    if (data.starts_with("dword:")) {
      DWORD number;
      if (!ParseHexNumber(data.substr(6), number)) {
        problem = "dword data must be 1 to 8 hex digits";
        return false;
      }
      value.Type = REG_DWORD;
      // The data is stored low byte first: dword:0000000a becomes 0a 00 00 00.
      for (int i = 0; i < 4; ++i) value.Data.push_back(static_cast<BYTE>(number >> (8 * i)));
      return true;
    }
    std::string_view bytes;
    if (data.starts_with("hex:")) {
      value.Type = REG_BINARY;
      bytes = data.substr(4);
    } else if (data.starts_with("hex(")) {
      size_t close = data.find("):");
      // For "hex(2):" the ")" is at index 5, so the type number is the one character from index 4.
      // "hex():" fails because the number is empty.
      if (close == std::string_view::npos ||
          !ParseHexNumber(data.substr(4, close - 4), value.Type)) {
        problem = "hex(<type>): needs a hex type number";
        return false;
      }
      bytes = data.substr(close + 2);
    } else {
      problem = "unknown kind of value data";
      return false;
    }
    if (!ParseHexBytes(bytes, value.Data)) {
      problem = "hex data must be two-digit bytes separated by commas";
      return false;
    }
    return true;
  }

  static bool ParseStringData(std::string_view data, Value& value, std::string& problem) {
    size_t pos = 0;
    std::string text;
    if (!ParseQuoted(data, pos, text, problem)) return false;
    if (!TrimLeft(data.substr(pos)).empty()) {
      problem = "unexpected text after the closing quote";
      return false;
    }
    std::u16string wide;
    if (!Utf8ToUtf16(text.data(), text.size(), wide, true)) {
      problem = "string data is not valid UTF-8";
      return false;
    }
    wide.push_back(u'\0');  // the text form drops the terminating NUL
    value.Type = REG_SZ;
    value.Data.reserve(wide.size() * 2);
    // UTF-16 units are stored low byte first, so "A" becomes 41 00 00 00 with its terminator.
    // AsText reads them back in the same order.
    for (char16_t unit : wide) {
      value.Data.push_back(static_cast<BYTE>(unit & 0xFF));
      value.Data.push_back(static_cast<BYTE>(unit >> 8));
    }
    return true;
  }

  LineReader Lines_;
  Hive& Hive_;
  // Null until the first section line, which is how a value line that comes too early is noticed.
  Key* Current_ = nullptr;
  size_t ProblemLine_ = 0;
  std::string Problem_;
};

// ---- writing ---------------------------------------------------------------

void AppendQuoted(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char c : text) {
    // Escapes the same two characters that ParseQuoted undoes, so C:\x is written as C:\\x.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// REG_SZ data goes out as text only when reading the text back gives the
// same bytes: one terminating NUL and nothing else the text form loses.
// Anything else (no NUL, inner NULs, unpaired surrogates, line breaks) is
// written as hex(1): so that no byte is lost.
bool AsText(const Value& value, std::string& text) {
  const std::vector<BYTE>& data = value.Data;
  // Empty or odd-sized data can't be whole UTF-16 text with a terminator, so it is left to the hex
  // form.
  if (value.Type != REG_SZ || data.size() < 2 || data.size() % 2 != 0) return false;
  std::u16string wide(data.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  if (wide.back() != 0) return false;
  // Just one NUL is removed because ParseStringData adds just one. A second NUL at the end stays,
  // fails the check below and sends the value to hex.
  wide.pop_back();
  for (char16_t unit : wide) {
    // A line feed inside quotes would split the value over two physical lines and make the hive
    // unreadable. Tabs survive because the text inside quotes isn't trimmed.
    if (unit < 0x20 && unit != u'\t') return false;
  }
  return Utf16ToUtf8(wide.data(), wide.size(), text, true);
}

void AppendHexBytes(const std::vector<BYTE>& data, std::string& out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
}

void AppendValue(const Value& value, std::string& out) {
  if (value.Name.empty()) {
    out.push_back('@');
  } else {
    AppendQuoted(value.Name, out);
  }
  out.push_back('=');
  std::string text;
  // Both prefixes fit: "dword:" with eight digits takes 14 characters, and so does
  // "hex(ffffffff):", plus the NUL.
  char prefix[24];
  if (AsText(value, text)) {
    AppendQuoted(text, out);
  } else if (value.Type == REG_DWORD && value.Data.size() == 4) {
    // The top byte is widened to DWORD first; as an int, a value of 0x80 or more would be shifted
    // into the sign bit.
    DWORD number = value.Data[0] | (value.Data[1] << 8) | (value.Data[2] << 16) |
                   (static_cast<DWORD>(value.Data[3]) << 24);
    std::snprintf(prefix, sizeof prefix, "dword:%08x", number);
    out.append(prefix);
  } else {
    if (value.Type == REG_BINARY) {
      out.append("hex:");
    } else {
      std::snprintf(prefix, sizeof prefix, "hex(%x):", value.Type);
      out.append(prefix);
    }
    // Empty data leaves nothing after the colon, which ParseHexBytes reads back as zero bytes.
    AppendHexBytes(value.Data, out);
  }
  out.push_back('\n');
}

}  // namespace

bool ParseHive(std::string_view text, Hive& hive, size_t& line, std::string& problem) {
  // Must go before parsing, because the header line is compared from its first character.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return HiveParser(text, hive).Run(line, problem);
}

// Writes what ParseHive reads, so the two must change together. Keys below the root get a section
// even without values; otherwise an empty key would be gone at the next read.
std::string FormatHive(const Hive& hive) {
  std::string out(kHiveHeader);
  out.append("\n\n");
  for (const Key& key : hive.Keys()) {
    // The root always exists; it gets a section only when it holds values.
    if (key.Path.empty() && key.Values().empty()) continue;
    out.push_back('[');
    out.append(hive.RootName());
    if (!key.Path.empty()) {
      out.push_back('\\');
      // The path needs no escapes: ParseSection takes everything up to the final ']' of the line,
      // so a ']' within a name survives.
      out.append(key.Path);
    }
    out.append("]\n");
    for (const Value& value : key.Values()) AppendValue(value, out);
    out.push_back('\n');
  }
  return out;
}

}  // namespace registry
