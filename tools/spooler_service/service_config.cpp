// Parsing the service's configuration: the table of keys, the values'
// syntax, the file and the command line, and what a re-read may change.
#include "service_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "trusted_path.h"

namespace spooler_service {
namespace {

using std::chrono::milliseconds;

// Builds the service's settings from three layers and decides what a later re-read may change. The
// table kKeys drives it all: each row names a key, its syntax, range, default and the settings
// member it fills, and Apply is the one place where a text becomes a value. LoadSettings works on
// a copy, laying down the defaults, then the file, then the options, then derives the store and
// checks the counts against each other before the copy replaces the caller's settings. The options
// must have been parsed through AddConfigOptions before that. ApplyReread then compares such a
// fresh result with the running settings, row by row.
constexpr size_t kMaxFileBytes = 64 * 1024;  // far above any real configuration
constexpr size_t kSocketPathBytes = 107;     // sockaddr_un's sun_path, less its NUL
constexpr long long kSecond = 1000;
constexpr long long kDay = 24 * 3600 * kSecond;

// The kind selects both the parser in Apply and which member pointer of Key is used; Path and
// SocketPath share a parser, but the latter has extra limits.
enum class KeyKind { Path, SocketPath, Group, Duration, Count };

// One row of the table. Exactly one of the three member pointers is set, and it must match Kind:
// Text for paths and the group, Duration for durations, Count for counts. Apply and ValueText
// follow that pointer without a null test, so a mismatched row is undefined behaviour.
struct Key {
  const char* Name;
  KeyKind Kind;
  const char* Default;  // parsed like a value of the file; "" for store-directory
  const char* Help;
  bool Reread;          // a re-read changes it; else it waits for a restart
  long long Min = 0;    // durations in ms
  long long Max = 0;
  std::string ServiceSettings::*Text = nullptr;
  LiveDuration ServiceSettings::*Duration = nullptr;
  Live<int> ServiceSettings::*Count = nullptr;
};

// The order of the rows is the order of the options, of the help and of the reports of a re-read.
// Min and Max are both allowed values, and a default has to lie within them, since ApplyDefaults
// sends it through the same checks as a value from the file.
const Key kKeys[] = {
    {"socket", KeyKind::SocketPath, "/run/portshim/spooler.sock",
     "the socket to listen on; its directory is made when missing (0750 and\n"
     "given to the socket group, or 0700 without one)",
     false, 0, 0, &ServiceSettings::SocketPath},
    {"socket-group", KeyKind::Group, "lp",
     "the socket is 0660 for this group (CUPS runs backends as lp); empty:\n"
     "owner-only (0600)",
     false, 0, 0, &ServiceSettings::SocketGroup},
    {"state-directory", KeyKind::Path, "/var/lib/portshim",
     "the service's state: monitor/ (the running monitor file), ports/ (the\n"
     "directories of ports added without one), finished-jobs; made 0750 when\n"
     "missing",
     false, 0, 0, &ServiceSettings::StateDirectory},
    {"store-directory", KeyKind::Path, "",
     "the registry store, <state-directory>/registry unless set (the service\n"
     "sets PLATFORM_REGISTRY_DIR to it for itself); made 0700 when missing",
     false, 0, 0, &ServiceSettings::StoreDirectory},
    {"document-wait", KeyKind::Duration, "60s",
     "how long a new job waits for a replacement or a busy port before it is\n"
     "answered 'retry'",
     true, kSecond, 3600 * kSecond, nullptr, &ServiceSettings::DocumentWait},
    {"replacement-wait", KeyKind::Duration, "120s",
     "how long a replacement waits for the jobs in progress before it is\n"
     "answered 'retry'",
     true, kSecond, 3600 * kSecond, nullptr, &ServiceSettings::ReplacementWait},
    {"first-frame-limit", KeyKind::Duration, "5s",
     "how long a new connection may take to send its whole first request\n"
     "before it is closed",
     true, 100, 3600 * kSecond, nullptr, &ServiceSettings::FirstFrameLimit},
    {"document-idle-limit", KeyKind::Duration, "60s",
     "how long a job may send nothing before it ends as a client failure (what\n"
     "was written is kept; the port serves on)",
     true, 100, kDay, nullptr, &ServiceSettings::DocumentIdleLimit},
    {"finished-job-memory", KeyKind::Duration, "1d",
     "how long finished jobs are remembered, so that a retried one is answered\n"
     "as done instead of printed again",
     true, kSecond, 366 * kDay, nullptr, &ServiceSettings::FinishedJobMemory},
    {"max-connections", KeyKind::Count, "64", "connections open at once, in all",
     true, 2, 4096, nullptr, nullptr, &ServiceSettings::MaxConnections},
    {"connections-per-user", KeyKind::Count, "16",
     "connections one user (uid) other than root and the service's account\n"
     "may hold at once; a peer over it is answered 'retry' before anything is\n"
     "read",
     true, 1, 4096, nullptr, nullptr, &ServiceSettings::ConnectionsPerUser},
    {"admin-connections", KeyKind::Count, "4",
     "connections of max-connections kept for root and the service's account",
     true, 1, 4095, nullptr, nullptr, &ServiceSettings::AdminConnections},
};

// The match is exact and case-sensitive; null means there is no such key. The pointer goes into
// the constant table, so it stays valid for the whole run.
const Key* FindKey(const std::string& name) {
  for (const Key& key : kKeys) {
    if (name == key.Name) return &key;
  }
  return nullptr;
}

// Text that is all blanks gives an empty string, because the second loop stops at begin. The casts
// matter: isspace is undefined for a negative char, which a byte above 127 can be.
std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Reads leading digits, then takes the rest as the unit. "2h" gives 2 and "h", so 2 * 3,600,000 =
// 7,200,000 ms. Signs and fractions do not pass: "-5" has no leading digit, and "1.5s" leaves the
// unknown unit ".5s". The key's own range is checked later, in Apply.
bool ParseDuration(const std::string& text, milliseconds& value, std::string& why) {
  size_t at = 0;
  long long number = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    if (number > (1LL << 40)) {
      why = "too large";
      return false;
    }
    number = number * 10 + (text[at] - '0');
    ++at;
  }
  if (at == 0) {
    why = "not a duration (a number with ms, s, min, h or d)";
    return false;
  }
  // Trimmed so that a blank may stand before the unit, as in "60 s", which is also how
  // DurationText writes it.
  const std::string unit = Trim(text.substr(at));
  static const std::map<std::string, long long> kUnits = {
      {"", kSecond}, {"ms", 1},          {"s", kSecond},        {"m", 60 * kSecond},
      {"min", 60 * kSecond}, {"h", 3600 * kSecond}, {"d", kDay}};
  auto unitIt = kUnits.find(unit);
  if (unitIt == kUnits.end()) {
    why = "unknown unit '" + unit + "' (ms, s, min, h or d)";
    return false;
  }
  value = milliseconds(number * unitIt->second);
  return true;
}

// Nine digits at most, so the result is no larger than 999,999,999 and fits the int that Apply
// narrows it to. The digit test also refuses signs, blanks and units.
bool ParseCount(const std::string& text, long long& value, std::string& why) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    why = "not a whole number";
    return false;
  }
  value = std::atoll(text.c_str());
  return true;
}

// A path from the file must be absolute; one from the command line is
// taken from the current directory.
bool ParsePath(const std::string& text, bool fromLine, std::string& path, std::string& why) {
  if (text.empty()) {
    why = "an empty path";
    return false;
  }
  if (text[0] != '/' && !fromLine) {
    why = "not an absolute path";
    return false;
  }
  std::error_code failure;
  // An absolute text is kept as written; neither branch resolves symbolic links or asks whether
  // the path exists.
  path = text[0] == '/' ? text : std::filesystem::absolute(text, failure).string();
  if (failure) {
    why = failure.message();
    return false;
  }
  return true;
}

// Checks the spelling only and looks no group up. An empty text passes, as it is the way to ask
// for an owner-only socket.
bool ParseGroup(const std::string& text, std::string& why) {
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == '/') {
      why = "not a group name";
      return false;
    }
  }
  return true;
}

// Sets `key` in `settings` from `text`; false with what is wrong.
bool Apply(const Key& key, const std::string& text, bool fromLine, ServiceSettings& settings,
           std::string& why) {
  switch (key.Kind) {
    case KeyKind::Path:
    case KeyKind::SocketPath: {
      std::string path;
      if (!ParsePath(text, fromLine, path, why)) return false;
      // The 107 bytes are tested after a relative path was made absolute, so a short --socket
      // value can still be refused when the current directory is long. path is not empty here,
      // which back() needs.
      if (key.Kind == KeyKind::SocketPath &&
          (path.size() > kSocketPathBytes || path.back() == '/')) {
        why = "a socket path must name a file and have at most " +
              std::to_string(kSocketPathBytes) + " bytes";
        return false;
      }
      // Stored only after the checks, so a refused value leaves the member untouched; the other
      // kinds do the same.
      settings.*key.Text = path;
      return true;
    }
    case KeyKind::Group:
      if (!ParseGroup(text, why)) return false;
      settings.*key.Text = text;
      return true;
    case KeyKind::Duration: {
      milliseconds value{};
      if (!ParseDuration(text, value, why)) return false;
      // Compared in milliseconds after the unit is applied, so the spelling does not matter: for
      // document-wait, "500ms" falls below the 1,000 ms minimum, while "60min" is exactly the
      // 3,600,000 ms maximum and passes.
      if (value.count() < key.Min || value.count() > key.Max) {
        why = "must be from " + DurationText(milliseconds(key.Min)) + " to " +
              DurationText(milliseconds(key.Max));
        return false;
      }
      (settings.*key.Duration).Set(value);
      return true;
    }
    case KeyKind::Count: {
      long long value = 0;
      if (!ParseCount(text, value, why)) return false;
      if (value < key.Min || value > key.Max) {
        why = "must be from " + std::to_string(key.Min) + " to " + std::to_string(key.Max);
        return false;
      }
      (settings.*key.Count).Set(static_cast<int>(value));
      return true;
    }
  }
  return false;
}

// Overwrites each key's member, so nothing of an earlier configuration survives in the settings it
// is given. That is how a line deleted from the file falls back to its default at a re-read.
bool ApplyDefaults(ServiceSettings& settings) {
  std::string ignored;
  for (const Key& key : kKeys) {
    // ParsePath refuses an empty text, so this default has to go round Apply. The empty member
    // tells DeriveStore that nobody named a store.
    if (key.Kind == KeyKind::Path && key.Default[0] == '\0') {
      settings.*key.Text = "";
      continue;
    }
    if (!Apply(key, key.Default, false, settings, ignored)) return false;
  }
  return true;
}

// Appends until end of file and retries a read broken off by a signal. The descriptor stays open
// for the caller to close.
bool ReadWhole(int fd, const std::string& path, std::string& text, std::string& why) {
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    text.append(buffer, static_cast<size_t>(got));
    // Tested after each block rather than once at the end, so an endless or huge file costs at
    // most one 8 KiB buffer beyond the limit. A file of exactly 64 KiB is accepted.
    if (text.size() > kMaxFileBytes) {
      why = path + ": larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB; refused";
      return false;
    }
  }
}

// The text after the last `#` that follows a blank (or starts the line) is
// a comment.
std::string WithoutComment(const std::string& line) {
  // The scan goes from the left and cuts at the first # that qualifies. "a = b#c # note" becomes
  // "a = b#c ", since the # inside b#c follows no blank; ParseFile trims what is left.
  for (size_t at = 0; at < line.size(); ++at) {
    if (line[at] == '#' &&
        (at == 0 || std::isspace(static_cast<unsigned char>(line[at - 1])))) {
      return line.substr(0, at);
    }
  }
  return line;
}

// Applies the lines as it goes, so settings may be half filled when it returns false. The caller
// must pass a copy that it can throw away, as LoadSettings does.
bool ParseFile(const std::string& path, const std::string& text, ServiceSettings& settings,
               std::string& why) {
  std::map<std::string, size_t> seen;
  size_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past the size
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    // A std::string can carry a NUL, but a system call would take a path only up to it, so the
    // value checked and the one used could differ.
    if (raw.find('\0') != std::string::npos) {
      why = where + "a NUL byte";
      return false;
    }
    const std::string line = Trim(WithoutComment(raw));
    if (line.empty()) continue;
    // Split at the first equals sign, so a value may contain more of them: "socket = /run/a=b"
    // names /run/a=b.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      why = where + "not a 'key = value' line";
      return false;
    }
    const std::string name = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    const Key* key = FindKey(name);
    if (key == nullptr) {
      why = where + "unknown key '" + name + "'";
      return false;
    }
    // seen covers this one file, so an option may still override a key that the file sets.
    if (auto previous = seen.find(name); previous != seen.end()) {
      why = where + "'" + name + "' given again (first on line " +
            std::to_string(previous->second) + ")";
      return false;
    }
    seen[name] = number;
    std::string what;
    if (!Apply(*key, value, false, settings, what)) {
      why = where + name + " '" + value + "': " + what;
      return false;
    }
  }
  return true;
}

// The file to read: the one named, else the default one when it exists.
bool ReadConfigFile(const std::string& named, ServiceSettings& settings, std::string& why) {
  std::string path = named;
  if (path.empty()) {
    struct stat entry {};
    // Only ENOENT counts as having no file. Another failure, such as a denied directory, goes on
    // to the open and becomes an error instead of silently leaving the defaults in force. With
    // lstat, a dangling symbolic link also counts as present.
    if (lstat(kDefaultConfigPath, &entry) != 0 && errno == ENOENT) {
      settings.ConfigPath.clear();
      return true;
    }
    path = kDefaultConfigPath;
  } else if (path[0] != '/') {
    std::error_code failure;
    path = std::filesystem::absolute(path, failure).string();
  }
  std::string problem;
  int fd = OpenTrustedFile(path, problem);
  if (fd < 0) {
    why = "the configuration file: " + problem;
    return false;
  }
  std::string text;
  const bool read = ReadWhole(fd, path, text, why);
  // Closed before the result is looked at, so a failed read does not leak the descriptor.
  close(fd);
  if (!read || !ParseFile(path, text, settings, why)) return false;
  // Recorded only once the whole file has parsed.
  settings.ConfigPath = path;
  return true;
}

// Compares the counts across all three layers, so it must run after the last of them. With only
// "max-connections = 8" in the file, the default of 16 connections per user exceeds 8 and the
// configuration is refused until that key is lowered too.
bool CheckTogether(const ServiceSettings& settings, std::string& why) {
  const int all = settings.MaxConnections;
  // Equality is refused as well: 4 admin slots out of 4 would leave none for other users.
  if (settings.AdminConnections >= all) {
    why = "admin-connections (" + std::to_string(settings.AdminConnections.Get()) +
          ") must be fewer than max-connections (" + std::to_string(all) + ")";
    return false;
  }
  if (settings.ConnectionsPerUser > all) {
    why = "connections-per-user (" + std::to_string(settings.ConnectionsPerUser.Get()) +
          ") must not exceed max-connections (" + std::to_string(all) + ")";
    return false;
  }
  return true;
}

// The store is the state's unless named: the environment's
// PLATFORM_REGISTRY_DIR does not move it, the service sets it for itself.
void DeriveStore(ServiceSettings& settings) {
  // Runs after the file and the options, so a state directory given in either place moves the
  // default store with it.
  if (settings.StoreDirectory.empty()) settings.StoreDirectory = settings.StateDirectory + "/registry";
}

// These texts are both what ApplyReread compares and what it reports, so two different values must
// not look the same. The quotes make an empty text visible as ''.
std::string ValueText(const ServiceSettings& settings, const Key& key) {
  switch (key.Kind) {
    case KeyKind::Duration:
      return DurationText((settings.*key.Duration).Get());
    case KeyKind::Count:
      return std::to_string((settings.*key.Count).Get());
    default:
      return "'" + settings.*key.Text + "'";
  }
}

}  // namespace

// Picks the largest of days, hours and seconds that divides the value evenly: 7,200,000 ms gives
// "2 h", 90,000 gives "90 s" and 1,500 gives "1500 ms". There is no step for minutes. Nothing is
// rounded, so different durations give different texts.
std::string DurationText(milliseconds value) {
  const long long ms = value.count();
  // Zero is divisible by everything; the test for it here and in the next step lets it come out as
  // "0 s" instead of "0 d".
  if (ms != 0 && ms % kDay == 0) return std::to_string(ms / kDay) + " d";
  if (ms != 0 && ms % (3600 * kSecond) == 0) {
    return std::to_string(ms / (3600 * kSecond)) + " h";
  }
  if (ms % kSecond == 0) return std::to_string(ms / kSecond) + " s";
  return std::to_string(ms) + " ms";
}

// Only collects texts; a bad value is noticed later, in LoadSettings. The callbacks hold line by
// reference, so it must outlive the parsing of app.
void AddConfigOptions(CLI::App& app, CommandLineSettings& line) {
  app.add_option("--config", line.ConfigPath,
                 std::string("the configuration file (default ") + kDefaultConfigPath +
                     ", when it exists)")
      ->type_name("FILE");
  for (const Key& key : kKeys) {
    const std::string name = key.Name;
    const char* type = key.Kind == KeyKind::Duration ? "DURATION"
                       : key.Kind == KeyKind::Count  ? "N"
                       : key.Kind == KeyKind::Group  ? "GROUP"
                                                     : "PATH";
    // The callback copies name, because the string is gone after this pass of the loop while the
    // callback runs at parse time.
    app.add_option_function<std::string>(
           "--" + name,
           [&line, name](const std::string& value) { line.Values.emplace_back(name, value); },
           "the key " + name + " (below)")
        ->type_name(type)
        // Given again, the last one counts, as it would in the file's place.
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
}

std::string ConfigHelp() {
  std::string help =
      std::string("Configuration: without --config, ") + kDefaultConfigPath +
      " is read when it\n"
      "exists. It has one 'key = value' a line; '#' starts a comment (at the start\n"
      "of a line or after a blank). An unknown key, a key given twice or a bad value\n"
      "is an error naming FILE:LINE. Each key is also an option, --KEY VALUE, which\n"
      "overrides the file. A DURATION is a number with ms, s, min, h or d (a bare\n"
      "number is seconds). The file, and every directory the service uses (state,\n"
      "store, work, the socket's), must belong to root or the service's account and\n"
      "be writable by nobody else, up to / (a sticky directory such as /tmp is\n"
      "accepted above one that passes); paths in the file must be absolute.\n"
      "\n"
      "Keys and their defaults (* only a restart changes it; a SIGHUP re-read\n"
      "changes the others at once):\n";
  for (const Key& key : kKeys) {
    help += "  " + std::string(key.Name) + " = " +
            (key.Default[0] != '\0' ? key.Default : "(as said on the next line)") + (key.Reread ? "" : "  *") +
            "\n      ";
    // Help texts hold bare newlines; the six blanks after each one keep continuation lines under
    // the first.
    for (const char* at = key.Help; *at != '\0'; ++at) {
      help += *at;
      if (*at == '\n') help += "      ";
    }
    help += "\n";
  }
  help +=
      "\n"
      "Files: <state-directory>/monitor/<file> is the running monitor. The first\n"
      "start (or one that finds it missing) copies the packaged monitor (the file\n"
      "the monitor key's PM value names) in; later starts run what is there, so a\n"
      "replacement outlives a restart, and offer the packaged file through the\n"
      "ordinary, version-gated replacement when it is newer (never one whose bytes\n"
      "equal a set-aside <file>.crashed-* file). --workdir DIR instead runs a fresh\n"
      "copy in DIR at every start. Directories the service makes are 0700 or 0750,\n"
      "and the running copy at most 0755, whatever the umask.\n"
      "\n"
      "Signals: SIGTERM or SIGINT stop the service: documents in progress get 20 s\n"
      "(a second signal ends the wait), then every connection is ended, the ports\n"
      "closed and the monitor unloaded. SIGHUP re-reads the configuration without\n"
      "touching documents in progress; a file with an error is logged and the\n"
      "running values stay, and a changed key marked * is logged as waiting for a\n"
      "restart. Under systemd (Type=notify) READY=1 goes to $NOTIFY_SOCKET once the\n"
      "socket listens, RELOADING=1 and READY=1 around a re-read, STOPPING=1 at the\n"
      "stop.\n"
      "\n"
      "Log: one line per event on standard error. When standard error is the\n"
      "journal (JOURNAL_STREAM names it, as systemd sets it) a line starts with its\n"
      "priority, <3> error, <4> warning, <6> info; else with an ISO 8601 UTC time.\n";
  return help;
}

// Used for the start and for a re-read alike; the same line must be passed each time, or the
// options would lose their hold over the file.
bool LoadSettings(const CommandLineSettings& line, ServiceSettings& settings, std::string& why) {
  // The copy carries over Session, which no key sets, and takes the partial changes of a failed
  // load, so the caller's settings change only at the final assignment.
  ServiceSettings fresh = settings;
  if (!ApplyDefaults(fresh)) {
    why = "the built-in defaults do not parse";
    return false;
  }
  if (!ReadConfigFile(line.ConfigPath, fresh, why)) return false;
  // Applied after the file, which is what makes an option win; passing true lets a relative path
  // through.
  for (const auto& [name, value] : line.Values) {
    std::string what;
    const Key* key = FindKey(name);
    if (key == nullptr || !Apply(*key, value, true, fresh, what)) {
      why = "--" + name + " '" + value + "': " + what;
      return false;
    }
  }
  DeriveStore(fresh);
  if (!CheckTogether(fresh, why)) return false;
  settings = fresh;
  return true;
}

// Takes each value over separately, in table order, so a thread reading during the loop can see
// some new values beside old ones. fresh should come from a successful LoadSettings, since nothing
// is checked again here.
void ApplyReread(const ServiceSettings& fresh, ServiceSettings& running,
                 std::vector<std::string>& changed, std::vector<std::string>& kept) {
  for (const Key& key : kKeys) {
    const std::string before = ValueText(running, key);
    const std::string after = ValueText(fresh, key);
    if (before == after) continue;
    // The running value is left alone, so the same difference is reported again at each re-read
    // until the restart.
    if (!key.Reread) {
      kept.push_back(std::string(key.Name) + " " + after + " (needs a restart; " + before +
                     " stays)");
      continue;
    }
    // The rows that reach this point are durations or counts, so the else branch may rely on
    // Count. A text key marked for re-reading would need a branch of its own here.
    if (key.Kind == KeyKind::Duration) {
      (running.*key.Duration).Set((fresh.*key.Duration).Get());
    } else {
      (running.*key.Count).Set((fresh.*key.Count).Get());
    }
    changed.push_back(std::string(key.Name) + " " + before + " -> " + after);
  }
}

}  // namespace spooler_service
