// The configuration of `spooler_host serve`: the built-in defaults (those
// of the systemd unit), the configuration file over them, the command
// line over both, and the re-read at SIGHUP.
//
// The file has one `key = value` a line; blank lines and lines whose first
// non-blank character is `#` are ignored, and so is the rest of a line
// from a `#` that follows a blank. An unknown key, a key given twice, a
// bad value or a line that is no `key = value` is an error naming
// file:line; nothing of a file with an error is used. The same key given
// as the option --<key> overrides the file, at the start and at every
// re-read. Paths in the file must be absolute; on the command line a
// relative one is taken from the current directory.
//
// Durations are a number with a unit: ms, s, min (or m), h, d; a bare
// number is seconds ("60", "500ms", "2h").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "service_context.h"

namespace spooler_service {

inline constexpr char kDefaultConfigPath[] = "/etc/portshim/portshim.conf";

// What the command line named: the file (if one), and the keys given as
// options, with their texts, in the order given.
struct CommandLineSettings {
  std::string ConfigPath;
  std::vector<std::pair<std::string, std::string>> Values;
};

// Adds --config and one option --<key> per configuration key to `app`,
// filling `line` as it parses.
void AddConfigOptions(CLI::App& app, CommandLineSettings& line);

// The help's part on the configuration: every key with its default and
// whether a re-read may change it, the files, the signals.
std::string ConfigHelp();

// Sets the configuration members of `settings` (Session is left alone)
// from the defaults, the file (the one named, else kDefaultConfigPath when
// that exists) and the command line. The file must pass the trust walk
// (trusted_path.h). False with one line in `why` ("FILE:LINE: what",
// "--key: what") and `settings` unchanged.
bool LoadSettings(const CommandLineSettings& line, ServiceSettings& settings, std::string& why);

// After a re-read: copies the live members of `fresh` into `running` (as
// Live::Set, while threads read them). `changed` gets one text per live
// value that changed ("document-wait 60 s -> 30 s"), `kept` one per value
// that only a restart can change and that differs ("socket (needs a
// restart)").
void ApplyReread(const ServiceSettings& fresh, ServiceSettings& running,
                 std::vector<std::string>& changed, std::vector<std::string>& kept);

// "60 s", "500 ms", "1 d": how durations are shown.
std::string DurationText(std::chrono::milliseconds value);

}  // namespace spooler_service
