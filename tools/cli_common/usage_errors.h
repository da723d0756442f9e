// The one error style of the project's programs (spooler_host and its
// reg, serve and ctl, report_reader, the benchmarks).
//
// Contract:
// - A usage error is two lines on standard error,
//       <program>: <what is wrong>
//       try '<command> --help'
//   where <program> is the program's fixed name ("report_reader",
//   "spooler_host serve": the name --version prints, not argv[0], so the
//   text is the same however the program was started) and <command> the
//   most specific command whose help exists ("spooler_host reg set").
//   Its exit status is kExitUsage (2) in every program.
// - What is wrong names one thing, and an unknown option or an extra
//   word comes before anything missing: the first word the program could
//   not place is the likeliest cause of every later complaint.
// - Words from the command line are quoted with single quotes; bytes that
//   are not printable are written as \xHH, so a word cannot forge a line.
// - --help goes to standard output with status 0; --version prints
//   VersionLine(program) on standard output with status 0.
// Nothing here allocates on a hot path or keeps state; every function may
// be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli_common {

inline constexpr int kExitUsage = 2;

// "<program> <project version>", without a newline.
std::string VersionLine(std::string_view program);

// `word` in single quotes, with non-printable bytes (and the quote and
// backslash themselves) as \xHH.
std::string Quoted(std::string_view word);

// The texts of the usual complaints, for the <what is wrong> part.
std::string UnknownOption(std::string_view word);   // unknown option '--x'
std::string ExtraArgument(std::string_view word);   // extra argument 'x'
// unknown command 'x' (commands: a, b, c)
std::string UnknownCommand(std::string_view word, const std::vector<std::string>& commands);

// Answers `word` when it is --help (printUsage writes the help to
// standard output) or --version (VersionLine(program)); true when it was
// one of them, and the program then ends with status 0.
bool AnswerHelpOrVersion(std::string_view word, std::string_view program, void (*printUsage)());

// Writes the two lines of a usage error to standard error and returns
// kExitUsage. `command` names whose --help the hint points at; empty
// means `program`.
int ReportUsageError(std::string_view program, std::string_view what,
                     std::string_view command = {});

}  // namespace cli_common
