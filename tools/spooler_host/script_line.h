// One command line of a host script: variables expanded, split into words.
//
// Words are separated by blanks; "double quotes" keep blanks inside a word.
// $NAME and ${NAME} are replaced first, from the host's variables (BIN, TMP,
// WORK) and then the environment; $$ is a dollar sign; a $ not followed by a
// name stays as it is. A '#' at the start of a line makes it a comment.
// Backslash escapes (\n, \xHH) are not decoded here: only the commands that
// take texts decode them, so Windows-style registry paths pass unchanged.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace spooler_host {

using Variables = std::map<std::string, std::string>;

struct ScriptLine {
  std::string Text;                // after expansion
  std::vector<std::string> Words;  // quotes removed
  std::vector<size_t> Starts;      // offset of each word in Text

  // Everything from word `index` to the end of the line, as typed (a text
  // that is one quoted word loses its quotes); empty past the last word.
  std::string Rest(size_t index) const;
};

// False with a reason for an unknown variable or an unterminated quote.
bool ParseLine(const std::string& raw, const Variables& variables, ScriptLine& line,
               std::string& error);

}  // namespace spooler_host
