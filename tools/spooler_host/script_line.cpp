// Splitting script lines into words.
#include "script_line.h"

#include <cctype>
#include <cstdlib>

namespace spooler_host {
namespace {

bool IsNameChar(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// Makes one left-to-right pass and does not rescan inserted text, so a value that itself holds $X
// stays literal. Quotes mean nothing here: a reference inside double quotes is expanded too.
bool Expand(const std::string& raw, const Variables& variables, std::string& out,
            std::string& error) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '$') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    const bool braced = i + 1 < raw.size() && raw[i + 1] == '{';
    size_t start = i + (braced ? 2 : 1);
    size_t end = start;
    while (end < raw.size() && IsNameChar(raw[end], end == start)) ++end;
    if (end == start || (braced && (end >= raw.size() || raw[end] != '}'))) {
      out.push_back('$');  // not a reference: "$5", "a $ b"
      continue;
    }
    std::string name = raw.substr(start, end - start);
    auto found = variables.find(name);
    const char* env = found == variables.end() ? std::getenv(name.c_str()) : nullptr;
    if (found == variables.end() && env == nullptr) {
      error = "unknown variable $" + name;
      return false;
    }
    out += found != variables.end() ? found->second : std::string(env);
    // Leaves i on the last character of the reference, since the loop adds one. For $TMP/x, end is
    // 4 and i becomes 3, so the slash comes next; for ${TMP}x, end is 5, the closing brace, and i
    // becomes 5.
    i = end - (braced ? 0 : 1);
  }
  return true;
}

}  // namespace

std::string ScriptLine::Rest(size_t index) const {
  if (index >= Starts.size()) return "";
  std::string rest = Text.substr(Starts[index]);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
  // The stored offset is that of the opening quote, so the quotes are still in rest; the parsed
  // word has them removed but keeps blanks inside them.
  if (index + 1 == Words.size() && rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
    return Words[index];
  }
  return rest;
}

bool ParseLine(const std::string& raw, const Variables& variables, ScriptLine& line,
               std::string& error) {
  line = ScriptLine{};
  size_t first = raw.find_first_not_of(" \t\r");
  // Tested before expansion, so a variable whose value begins with # does not turn the line into a
  // comment.
  if (first == std::string::npos || raw[first] == '#') return true;
  if (!Expand(raw, variables, line.Text, error)) return false;
  const std::string& text = line.Text;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    line.Starts.push_back(i);
    std::string word;
    bool quoted = false;
    while (i < text.size() && (quoted || !std::isspace(static_cast<unsigned char>(text[i])))) {
      if (text[i] == '"') {
        // Quotes toggle anywhere in a word: a"b c"d gives the one word ab cd, and "" gives an
        // empty word.
        quoted = !quoted;
      } else {
        word.push_back(text[i]);
      }
      ++i;
    }
    if (quoted) {
      error = "unterminated quote";
      return false;
    }
    line.Words.push_back(word);
  }
  return true;
}

}  // namespace spooler_host
