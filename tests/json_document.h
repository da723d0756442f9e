// A strict JSON reader for tests that check a tool's JSON output.
//
// It is written apart from the code under test so that it judges the
// output independently, and it lives here so that those tests need no
// interpreter the build machine may lack. It accepts exactly the JSON
// grammar (RFC 8259): one value, optional white space around it, nothing
// after it. Numbers are kept as their literal text; strings are decoded
// to UTF-8, \u escapes and surrogate pairs included.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace testjson {

// One node of the parsed tree. kind decides which other field has meaning: boolean for Bool, text
// for Number and String, items for Array, members for Object. Children are held by value, so a
// pointer from Find stays good only while the tree is neither changed nor destroyed.
struct Value {
  enum Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Null;
  bool boolean = false;
  std::string text;  // a number's literal, or a string's decoded bytes
  std::vector<Value> items;
  // Kept in text order, and a repeated name is kept too, so a test can count or compare duplicates
  // here.
  std::vector<std::pair<std::string, Value>> members;

  // The member named `key`, or null when there is none (or this is no object).
  const Value* Find(const std::string& key) const {
    if (kind != Object) return nullptr;
    // The first match wins: for {"a":1,"a":2}, Find("a") gives the 1.
    for (const auto& [name, value] : members) {
      if (name == key) return &value;
    }
    return nullptr;
  }
};

// A recursive descent parser over one text, with at_ as the only cursor. A reading method starts
// at the first character of its construct. On success it leaves at_ just behind the construct; on
// failure it sets problem_ and the false is handed straight up to ReadDocument. The cursor is
// never reset, so a Reader serves one document.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  // The whole text as one value; false, with `error` saying where, if the
  // text is not exactly one JSON value.
  bool ReadDocument(Value* out, std::string* error) {
    SkipSpace();
    // On failure *out may already hold the part that was read before the problem.
    if (!ReadValue(out, 0)) return Fail(error);
    SkipSpace();
    // Without this check "1 2" would pass: the value and the space leave at_ at 2 while the size
    // is 3.
    if (at_ != text_.size()) {
      problem_ = "text after the value";
      return Fail(error);
    }
    return true;
  }

 private:
  // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 65 arrays can
  // be nested and the 66th, at depth 65, is refused.
  static constexpr int kMaxDepth = 64;

  // The offset is where the cursor stopped, which can be one past the culprit: a control character
  // is consumed before it is judged, while a wrong literal is reported at its first letter.
  bool Fail(std::string* error) const {
    if (error != nullptr) *error = problem_ + " at offset " + std::to_string(at_);
    return false;
  }
  // Returns false so that a caller can record the reason and fail in one statement.
  bool Problem(const char* what) {
    problem_ = what;
    return false;
  }
  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool Take(char expected) {
    if (at_ < text_.size() && text_[at_] == expected) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Literal(const char* word) {
    const std::string w = word;
    // compare cuts the range at the end of the text, so a tail such as "tru" is simply unequal.
    // What follows the word is left to the caller: "truex" fails there as text after the value.
    if (text_.compare(at_, w.size(), w) != 0) return Problem("unknown literal");
    at_ += w.size();
    return true;
  }

  bool ReadValue(Value* out, int depth) {
    if (depth > kMaxDepth) return Problem("nesting too deep");
    // Reached by an empty document and also by "[1,", where the comma promises another item.
    if (at_ >= text_.size()) return Problem("value missing");
    const char c = text_[at_];
    if (c == '{') return ReadObject(out, depth);
    if (c == '[') return ReadArray(out, depth);
    if (c == '"') {
      out->kind = Value::String;
      return ReadString(&out->text);
    }
    if (c == 't' || c == 'f') {
      out->kind = Value::Bool;
      out->boolean = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->kind = Value::Null;
      return Literal("null");
    }
    // Whatever starts no other kind is tried as a number, so a stray character such as '+' or ']'
    // ends as "not a value".
    out->kind = Value::Number;
    return ReadNumber(&out->text);
  }

  bool ReadObject(Value* out, int depth) {
    out->kind = Value::Object;
    ++at_;  // '{'
    SkipSpace();
    // An empty object is accepted only here. After a comma the loop insists on a name, so {"a":1,}
    // fails.
    if (Take('}')) return true;
    for (;;) {
      SkipSpace();
      std::string name;
      if (at_ >= text_.size() || text_[at_] != '"') return Problem("member name missing");
      if (!ReadString(&name)) return false;
      SkipSpace();
      if (!Take(':')) return Problem("':' missing");
      SkipSpace();
      Value member;
      if (!ReadValue(&member, depth + 1)) return false;
      out->members.emplace_back(std::move(name), std::move(member));
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return Problem("',' or '}' missing");
    }
  }

  bool ReadArray(Value* out, int depth) {
    out->kind = Value::Array;
    ++at_;  // '['
    SkipSpace();
    // As for objects, ']' directly after a comma is no way out: in "[1,]" it is read as a value
    // and fails.
    if (Take(']')) return true;
    for (;;) {
      SkipSpace();
      Value item;
      if (!ReadValue(&item, depth + 1)) return false;
      out->items.push_back(std::move(item));
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return Problem("',' or ']' missing");
    }
  }

  // Consumes a run of digits, possibly none; true only if there was at least one.
  bool Digits() {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool ReadNumber(std::string* literal) {
    const size_t start = at_;
    Take('-');
    if (Take('0')) {
      // "0" may be followed by a fraction or an exponent but not by a digit, so 0.5 passes and 012
      // fails.
      if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        return Problem("leading zero");
      }
    } else if (!Digits()) {
      return Problem("not a value");
    }
    // Take consumes the point first, so digits are demanded only when a point was there.
    if (Take('.') && !Digits()) return Problem("digits missing after '.'");
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return Problem("exponent digits missing");
    }
    *literal = text_.substr(start, at_ - start);
    return true;
  }

  bool Hex4(unsigned* code) {
    // Checking all four at once lets the loop below index without a test of its own.
    if (at_ + 4 > text_.size()) return Problem("short \\u escape");
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      unsigned digit = 0;
      if (h >= '0' && h <= '9') {
        digit = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = static_cast<unsigned>(h - 'A' + 10);
      } else {
        return Problem("bad hex digit in \\u escape");
      }
      *code = *code * 16 + digit;
    }
    return true;
  }

  // Picks the length by range and puts six bits in each trailing byte: 0xE9 gives 0xC3 (0xC0 | 3)
  // and 0xA9 (0x80 | 0x29). ReadEscape passes no surrogates and nothing above 0x10FFFF, so four
  // bytes are enough.
  static void AppendUtf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Entered with at_ just behind the backslash; appends the decoded character to what the string
  // already holds.
  bool ReadEscape(std::string* out) {
    if (at_ >= text_.size()) return Problem("unterminated string");
    const char e = text_[at_++];
    switch (e) {
      case '"': case '\\': case '/': out->push_back(e); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'u': break;
      default: return Problem("unknown escape");
    }
    unsigned code = 0;
    if (!Hex4(&code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return Problem("lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low = 0;
      if (!Take('\\') || !Take('u')) return Problem("high surrogate without its pair");
      if (!Hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Problem("high surrogate without its pair");
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(code, out);
    return true;
  }

  bool ReadString(std::string* out) {
    ++at_;  // '"'
    out->clear();
    for (;;) {
      if (at_ >= text_.size()) return Problem("unterminated string");
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and be
      // refused as control characters below. Such bytes are copied as they stand.
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return Problem("control character in a string");
      if (c == '\\') {
        if (!ReadEscape(out)) return false;
      } else {
        out->push_back(static_cast<char>(c));
      }
    }
  }

  // A reference, not a copy: the text must outlive the Reader. Parse meets this by using a
  // temporary Reader within one expression.
  const std::string& text_;
  size_t at_ = 0;
  std::string problem_;
};

// Parses `text`; false with `error` set when it is not one JSON value.
inline bool Parse(const std::string& text, Value* out, std::string* error) {
  return Reader(text).ReadDocument(out, error);
}

}  // namespace testjson
