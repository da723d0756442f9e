// Command lines from a stream or from a prompt with line editing.
#include "line_source.h"

#include <editline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace spooler_host {
namespace {

class StreamSource : public LineSource {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  bool Next(std::string& line) override { return static_cast<bool>(std::getline(in_, line)); }

 private:
  std::istream& in_;
};

std::string HistoryFile() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  std::error_code ignored;
  std::filesystem::create_directories(std::string(home) + "/.local/state", ignored);
  return std::string(home) + "/.local/state/portshim-host-history";
}

class PromptSource : public LineSource {
 public:
  explicit PromptSource(const char* prompt) : prompt_(prompt), history_(HistoryFile()) {
    using_history();
    stifle_history(1000);
    if (!history_.empty()) read_history(history_.c_str());
  }
  ~PromptSource() override {
    if (!history_.empty()) write_history(history_.c_str());
  }
  bool Next(std::string& line) override {
    char* text = readline(prompt_.c_str());
    if (text == nullptr) {
      std::printf("\n");  // end of input (Ctrl-D) leaves the prompt's line
      return false;
    }
    line = text;
    std::free(text);
    if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
    return true;
  }

 private:
  std::string prompt_;
  std::string history_;
};

}  // namespace

std::unique_ptr<LineSource> StreamLines(std::istream& in) {
  return std::make_unique<StreamSource>(in);
}

std::unique_ptr<LineSource> PromptLines(const char* prompt) {
  return std::make_unique<PromptSource>(prompt);
}

}  // namespace spooler_host
