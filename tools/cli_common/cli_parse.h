// Parsing a command line with CLI11 in the shared error style
// (usage_errors.h), for every program built on CLI::App.
//
// Contract:
// - The App's name is the program's fixed name ("spooler_host ctl"); it
//   is the <program> of every message and the start of every hint.
// - Help (-h, --help) and the version (AddVersionFlag) are answered on
//   standard output with status 0, whatever else the line holds.
// - A usage error names, in this order of precedence: the first word of
//   the line (by its position) that no option, positional or command
//   took: an unknown option, an unknown command where a command is
//   expected, or an extra argument; then a missing command; then CLI11's
//   own complaint (a missing option, a bad value, an exclusion), with its
//   first letter in lower case. CLI11 itself checks required options
//   before it looks at extra words, which would blame "--socket is
//   required" for a mistyped "--sockt"; the extras are looked at first
//   here.
// - The hint names the deepest command that was parsed, so a mistake
//   after "reg set" points at 'spooler_host reg set --help'.
// - ParseWords never prints; ParseCommandLine prints and gives the exit
//   status. Neither changes the App's options beyond parsing into them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli_common {

// --version on `app`, printing VersionLine(app's name).
void AddVersionFlag(CLI::App& app);

struct ParseOutcome {
  enum class Kind { Parsed, Answered, UsageError };
  Kind kind = Kind::Parsed;
  std::string text;     // Answered: the help or version text; UsageError: what is wrong
  std::string command;  // UsageError: the command the hint names ("spooler_host reg set")
};

// Parses `words` (the arguments after the program's own words, in
// command-line order) into `app`.
ParseOutcome ParseWords(CLI::App& app, const std::vector<std::string>& words);

// Parses argv[first] .. argv[argc - 1] into `app`. Returns -1 when the
// program goes on; else it has printed the answer or the usage error and
// returns the exit status (0 for help and version, kExitUsage otherwise).
int ParseCommandLine(CLI::App& app, int argc, const char* const* argv, int first = 1);

}  // namespace cli_common
