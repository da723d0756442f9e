// A CLI11 parse whose failures are worded in the shared style: the first
// misplaced word before anything missing, the hint at the deepest command.
#include "cli_parse.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <sstream>

#include "usage_errors.h"

namespace cli_common {

namespace {

// A word that no option, positional or command of the line took.
struct Misplaced {
  size_t position = std::numeric_limits<size_t>::max();
  std::string word;
  const CLI::App* owner = nullptr;  // the (sub)command it was left with
};

// The named subcommands of `app` that the line selected, in order.
std::vector<const CLI::App*> Selected(const CLI::App& app) {
  std::vector<const CLI::App*> selected;
  for (const CLI::App* sub : app.get_subcommands()) {
    if (!sub->get_name().empty()) selected.push_back(sub);
  }
  return selected;
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (!sub->get_name().empty()) names.push_back(sub->get_name());
  }
  return names;
}

// The deepest selected command, and its name as the user would type it.
const CLI::App* Deepest(const CLI::App& app, std::string& command) {
  command = app.get_name();
  const CLI::App* current = &app;
  for (std::vector<const CLI::App*> selected = Selected(*current); !selected.empty();
       selected = Selected(*current)) {
    current = selected.front();
    command += " " + current->get_name();
  }
  return current;
}

// Every word left over anywhere in the tree of selected commands, placed
// at its position in `words` (repeated words take successive positions).
void CollectMisplaced(const CLI::App& app, const std::vector<std::string>& words,
                      std::vector<bool>& claimed, Misplaced& first) {
  for (const std::string& word : app.remaining(false)) {
    // The end-of-options mark is kept among the leftovers but is no word.
    if (word == "--") continue;
    size_t position = words.size();
    for (size_t i = 0; i < words.size(); ++i) {
      if (!claimed[i] && words[i] == word) {
        position = i;
        claimed[i] = true;
        break;
      }
    }
    if (first.owner == nullptr || position < first.position) first = {position, word, &app};
  }
  for (const CLI::App* sub : Selected(app)) CollectMisplaced(*sub, words, claimed, first);
}

std::string DescribeMisplaced(const Misplaced& misplaced) {
  const std::string& word = misplaced.word;
  if (word.size() > 1 && word[0] == '-') {
    // "--sockt=X": the option is what is unknown, not its value.
    const size_t equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
    return UnknownOption(word.substr(0, equals));
  }
  const std::vector<std::string> commands = CommandNames(*misplaced.owner);
  if (!commands.empty() && Selected(*misplaced.owner).empty()) {
    return UnknownCommand(word, commands);
  }
  return ExtraArgument(word);
}

// CLI11 opens its sentences with a capital ("Could not convert"); a name
// in capitals ("PATH is required") stays as it is.
std::string LowerFirst(std::string text) {
  const bool sentence = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
                        (std::islower(static_cast<unsigned char>(text[1])) || text[1] == ' ');
  if (sentence) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string DescribeFailure(const CLI::ParseError& error, const CLI::App& deepest) {
  const bool commandMissing = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
                              deepest.get_require_subcommand_min() > 0 &&
                              Selected(deepest).empty();
  if (!commandMissing) return LowerFirst(error.what());
  std::string text = "a command is required (commands:";
  const std::vector<std::string> commands = CommandNames(deepest);
  for (size_t i = 0; i < commands.size(); ++i) text += (i == 0 ? " " : ", ") + commands[i];
  return text + ")";
}

ParseOutcome UsageError(const CLI::App& app, const std::vector<std::string>& words,
                        const CLI::ParseError& error) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::UsageError;
  const CLI::App* deepest = Deepest(app, outcome.command);
  std::vector<bool> claimed(words.size(), false);
  Misplaced first;
  CollectMisplaced(app, words, claimed, first);
  outcome.text = first.owner != nullptr ? DescribeMisplaced(first) : DescribeFailure(error, *deepest);
  return outcome;
}

}  // namespace

void AddVersionFlag(CLI::App& app) {
  app.set_version_flag("--version", VersionLine(app.get_name()));
}

ParseOutcome ParseWords(CLI::App& app, const std::vector<std::string>& words) {
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {
      // Help, all help or the version: CLI11 writes them as it prints them.
      std::ostringstream out, ignored;
      app.exit(error, out, ignored);
      return {ParseOutcome::Kind::Answered, out.str(), {}};
    }
    return UsageError(app, words, error);
  }
  return {};
}

int ParseCommandLine(CLI::App& app, int argc, const char* const* argv, int first) {
  std::vector<std::string> words;
  for (int i = first; i < argc; ++i) words.emplace_back(argv[i]);
  const ParseOutcome outcome = ParseWords(app, words);
  switch (outcome.kind) {
    case ParseOutcome::Kind::Parsed:
      return -1;
    case ParseOutcome::Kind::Answered:
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
      std::fflush(stdout);
      return 0;
    case ParseOutcome::Kind::UsageError:
      break;
  }
  return ReportUsageError(app.get_name(), outcome.text, outcome.command);
}

}  // namespace cli_common
