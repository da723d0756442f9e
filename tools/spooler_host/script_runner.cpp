// The command loop of the host.
#include "script_runner.h"

#include <cstdio>

#include "host_text.h"
#include "monitor_commands.h"
#include "registry_commands.h"

namespace spooler_host {
namespace {

// Carried from one command to the next within a single RunCommands call. LastOutcome means
// something only while HasOutcome is true.
struct RunState {
  HostSession& Session;
  bool HasOutcome = false;  // whether the command before gave an outcome
  DWORD LastOutcome = 0;
  bool Quit = false;
};

void PrintHelp() {
  std::printf("commands (one a line; '#' starts a comment line; $BIN $MONITORS $TMP $WORK are\n"
              "expanded):\n");
  for (const MonitorCommand& command : MonitorCommands()) std::printf("  %s\n", command.Usage);
  std::printf("  reg set HIVE\\KEY NAME dword|qword|sz|expand_sz|binary|multi_sz VALUE...\n");
  std::printf("  reg show HIVE\\KEY [NAME]\n  reg delete HIVE\\KEY [NAME]\n  reg list HIVE[\\KEY]\n");
  std::printf("  echo TEXT...\n  expect CODE...   (ERROR_NAME, number or success; any one)\n");
  std::printf("  help\n  quit\n");
}

// Compares the listed codes with the outcome RunCommands saved from an earlier command. A mismatch
// is reported as Ran = false, so the caller counts it as a failure like a command that could not
// run.
CommandResult Expect(RunState& state, const ScriptLine& line) {
  CommandResult result;
  std::vector<DWORD> codes;
  for (size_t i = 1; i < line.Words.size(); ++i) {
    DWORD code = 0;
    // All codes are parsed before any is compared, so a misspelled name fails the line even when
    // an earlier code would have matched.
    if (!ParseErrorCode(line.Words[i], code)) {
      result.Ran = false;
      result.Error = "\"" + line.Words[i] + "\" is no error name or number";
      return result;
    }
    codes.push_back(code);
  }
  if (codes.empty()) {
    result.Ran = false;
    result.Error = "usage: expect CODE...";
    return result;
  }
  if (!state.HasOutcome) {
    std::printf("expect: FAILED, the command before gave no result\n");
    result.Ran = false;
    result.Error = "expectation failed";
    return result;
  }
  for (DWORD code : codes) {
    if (code == state.LastOutcome) {
      std::printf("expect: held (%s)\n", ErrorText(code).c_str());
      return result;
    }
  }
  std::printf("expect: FAILED, the outcome was %s\n", ErrorText(state.LastOutcome).c_str());
  result.Ran = false;
  result.Error = "expectation failed";
  return result;
}

CommandResult Dispatch(RunState& state, const ScriptLine& line) {
  const std::string& verb = line.Words[0];
  CommandResult result;
  if (verb == "expect") return Expect(state, line);
  if (verb == "echo") {
    std::string text;
    if (!Unescape(line.Rest(1), text, result.Error)) result.Ran = false;
    else std::printf("%s\n", text.c_str());
    return result;
  }
  if (verb == "help") {
    PrintHelp();
    return result;
  }
  if (verb == "quit" || verb == "exit") {
    state.Quit = true;
    return result;
  }
  if (verb == "reg") {
    const std::vector<std::string> words(line.Words.begin() + 1, line.Words.end());
    const RegistryOutcome outcome = RunRegistryCommand("reg", words);
    result.Ran = outcome.Done != RegistryOutcome::Step::UsageError;
    result.HasCode = outcome.Done == RegistryOutcome::Step::Ran;
    result.Code = static_cast<DWORD>(outcome.Code);
    if (!result.Ran) result.Error = outcome.Error + " (try '" + outcome.Command + " --help')";
    return result;
  }
  const MonitorCommand* command = FindMonitorCommand(verb);
  if (command == nullptr) {
    result.Ran = false;
    result.Error = "unknown command \"" + verb + "\" (try help)";
    return result;
  }
  if (line.Words.size() < command->MinWords) {
    result.Ran = false;
    result.Error = std::string("usage: ") + command->Usage;
    return result;
  }
  if (state.Session.Table() == nullptr || state.Session.IsShutDown()) {
    result.Ran = false;
    result.Error = "the monitor has been shut down; no monitor command can run";
    return result;
  }
  return command->Run(state.Session, line);
}

}  // namespace

RunSummary RunCommands(HostSession& session, LineSource& lines, const Variables& variables,
                       bool interactive) {
  RunSummary summary;
  RunState state{session};
  std::string raw;
  for (int number = 1; !state.Quit; ++number) {
    if (!lines.Next(raw)) break;
    ScriptLine line;
    std::string error;
    if (!ParseLine(raw, variables, line, error)) {
      std::fflush(stdout);
      std::fprintf(stderr, "line %d: %s\n", number, error.c_str());
      ++summary.Failures;
      state.HasOutcome = false;
      continue;
    }
    if (line.Words.empty()) continue;
    if (!interactive) std::printf("> %s\n", line.Text.c_str());
    ++summary.Commands;
    CommandResult result = Dispatch(state, line);
    if (!result.Ran) {
      // Flushed first, so that the two streams interleave in order when
      // they go to one place.
      std::fflush(stdout);
      std::fprintf(stderr, "line %d: %s\n", number, result.Error.c_str());
      ++summary.Failures;
    }
    // echo and help leave the outcome alone, so a script can say what it
    // checks between the call and its expect.
    const std::string& verb = line.Words[0];
    if (verb != "expect" && verb != "echo" && verb != "help") {
      state.HasOutcome = result.Ran && result.HasCode;
      state.LastOutcome = result.Code;
    }
    std::fflush(stdout);
  }
  return summary;
}

}  // namespace spooler_host
