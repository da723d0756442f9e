// Formatting of usage errors and version lines in the shared style.
#include "usage_errors.h"

#include <cstdio>

#include "portshim_version.h"

namespace cli_common {

std::string VersionLine(std::string_view program) {
  return std::string(program) + " " + PORTSHIM_VERSION_STRING;
}

std::string Quoted(std::string_view word) {
  std::string text = "'";
  for (const char c : word) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, so they would pass
    // the test below 0x20; as unsigned they are copied unchanged, which keeps UTF-8 words
    // readable.
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the quote and the backslash keeps the result unambiguous: a' becomes 'a\x27', and a
    // typed \x27 becomes '\x5Cx27'.
    if (byte < 0x20 || byte == 0x7f || c == '\'' || c == '\\') {
      // An escape takes four characters and the terminating null, so eight bytes are enough.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text + "'";
}

std::string UnknownOption(std::string_view word) { return "unknown option " + Quoted(word); }

std::string ExtraArgument(std::string_view word) { return "extra argument " + Quoted(word); }

std::string UnknownCommand(std::string_view word, const std::vector<std::string>& commands) {
  std::string text = "unknown command " + Quoted(word);
  // With no commands to offer, the text ends after the quoted word instead of showing an empty
  // list.
  if (commands.empty()) return text;
  text += " (commands:";
  for (size_t i = 0; i < commands.size(); ++i) text += (i == 0 ? " " : ", ") + commands[i];
  return text + ")";
}

int ReportUsageError(std::string_view program, std::string_view what, std::string_view command) {
  const std::string_view help = command.empty() ? program : command;
  // One write, so that two programs sharing a terminal cannot interleave
  // the two lines.
  const std::string text = std::string(program) + ": " + std::string(what) + "\ntry '" +
                           std::string(help) + " --help'\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return kExitUsage;
}

// Only the exact long spellings match; -h or --help=x returns false and prints nothing.
bool AnswerHelpOrVersion(std::string_view word, std::string_view program, void (*printUsage)()) {
  if (word == "--help") {
    printUsage();
    return true;
  }
  if (word == "--version") {
    std::printf("%s\n", VersionLine(program).c_str());
    return true;
  }
  return false;
}

}  // namespace cli_common
