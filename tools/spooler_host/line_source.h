// Where the host's command lines come from: a stream (a script file or
// standard input), or a terminal prompt with line editing and history
// (libedit), the history kept across runs in
// $HOME/.local/state/portshim-host-history.
#pragma once

#include <istream>
#include <memory>
#include <string>

namespace spooler_host {

class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its newline; false at the end of input.
  virtual bool Next(std::string& line) = 0;
};

std::unique_ptr<LineSource> StreamLines(std::istream& in);
std::unique_ptr<LineSource> PromptLines(const char* prompt);

}  // namespace spooler_host
