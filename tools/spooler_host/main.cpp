// spooler_host: plays the print spooler for one monitor library (normally
// the shim), so that the monitor can be driven from scripts or by hand.
//
//   spooler_host [--shim PATH] [--monitor NAME] [--workdir DIR] [--script FILE|-]
//                [--leave-open]
//   spooler_host reg set|show|delete|list ...
//   spooler_host serve ... / spooler_host ctl ...   (the spooler service)
//
// Results go to standard output, diagnostics to standard error. The exit
// codes are listed in the help (kExit* below).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cli_parse.h"
#include "host_session.h"
#include "line_source.h"
#include "portshim_version.h"
#include "registry_commands.h"
#include "script_runner.h"
#include "service_entry.h"
#include "usage_errors.h"

using namespace spooler_host;

namespace {

// Runs the host from the command line, either for one registry command that needs no monitor or
// for a session fed from a script or standard input. main chooses by the first word, reads the
// options and opens the script before it loads the monitor, so a bad path is reported without
// touching it. Then Start, RunCommands and Stop follow in that order, and Stop also runs after a
// failed Start to release what was acquired.
constexpr int kExitCommandsFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitMonitorUnusable = 3;

const char kExitCodes[] =
    "Exit status:\n"
    "  0  every command ran and every expect held\n"
    "  1  a command could not run or an expect failed\n"
    "  2  bad options or arguments, or an unreadable script\n"
    "  3  the monitor library cannot be loaded, lacks InitializePrintMonitor2 or\n"
    "     refuses to initialise\n";

// An unset or empty TMPDIR gives "/tmp". Trailing slashes are dropped, so "/var/tmp//" becomes
// "/var/tmp", but a lone "/" is kept.
std::string TempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// `spooler_host reg ...`: the registry command alone, without a monitor.
int RegistryOnly(int argc, char** argv) {
  const std::vector<std::string> words(argv + 2, argv + argc);
  const RegistryOutcome outcome = RunRegistryCommand("spooler_host reg", words);
  switch (outcome.Done) {
    case RegistryOutcome::Step::Answered:
      return 0;
    case RegistryOutcome::Step::UsageError:
      return cli_common::ReportUsageError("spooler_host reg", outcome.Error, outcome.Command);
    case RegistryOutcome::Step::Ran:
      break;
  }
  return outcome.Code == ERROR_SUCCESS ? 0 : kExitCommandsFailed;
}

struct Options {
  SessionOptions Session;
  std::string Script;
};

// Returns -1 to go on, else the exit status (help and version: 0).
int ParseOptions(int argc, char** argv, Options& options) {
  options.Session.BinDir = HostDirectory();
  options.Session.MonitorDir = MonitorDirectory(options.Session.BinDir);
  options.Session.ShimPath = options.Session.MonitorDir + "/libportshim.so";
  options.Session.MonitorName = "Shim Port Monitor";

  CLI::App app{"Plays the print spooler for one monitor library (normally the shim): loads\n"
               "it, initialises it over the monitor's registry key, runs commands from a\n"
               "script, standard input or a prompt, and unloads it.",
               "spooler_host"};
  cli_common::AddVersionFlag(app);
  app.add_option("--shim", options.Session.ShimPath,
                 "monitor library to load (default: libportshim.so in " +
                     options.Session.MonitorDir + ")")
      ->type_name("PATH");
  app.add_option("--monitor", options.Session.MonitorName,
                 "key below HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--workdir", options.Session.WorkDir,
                 "run the configured monitor file from a copy in DIR, so that a live\n"
                 "replacement overwrites the copy, not the original")
      ->type_name("DIR");
  app.add_option("--script", options.Script,
                 "commands from FILE; - or none: standard input (a prompt with line\n"
                 "editing and history on a terminal)")
      ->type_name("FILE");
  app.add_flag("--leave-open", options.Session.LeaveOpen,
               "at the end, unload the monitor without closing the handles left open\n"
               "and without pfnShutdown, as a spooler that drops them");
  app.footer(std::string("Other forms:\n"
                         "  spooler_host reg set|show|delete|list ...     the registry store only\n"
                         "  spooler_host serve ... | ctl ...             the spooler service\n"
                         "The registry store is PLATFORM_REGISTRY_DIR when set, else\n"
                         "$HOME/.local/state/portshim-registry. The command 'help' lists the\n"
                         "script commands.\n") +
             kExitCodes);
  if (const int status = cli_common::ParseCommandLine(app, argc, argv); status >= 0) return status;
  if (!options.Session.WorkDir.empty()) {
    options.Session.WorkDir = std::filesystem::absolute(options.Session.WorkDir).string();
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return ServeMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "ctl") return CtlMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "reg") return RegistryOnly(argc, argv);
  // A first word that is no option can only have meant one of the commands.
  if (argc > 1 && argv[1][0] != '-') {
    return cli_common::ReportUsageError(
        "spooler_host", cli_common::UnknownCommand(argv[1], {"reg", "serve", "ctl"}));
  }
  Options options;
  if (int status = ParseOptions(argc, argv, options); status >= 0) return status;

  const bool fromStdin = options.Script.empty() || options.Script == "-";
  std::ifstream scriptFile;
  if (!fromStdin) {
    scriptFile.open(options.Script);
    if (!scriptFile) {
      std::fprintf(stderr, "spooler_host: cannot read the script %s: %s\n", options.Script.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
  }
  HostSession session;
  if (!session.Start(options.Session)) {
    session.Stop();
    return kExitMonitorUnusable;
  }
  Variables variables = {{"BIN", options.Session.BinDir},
                         {"MONITORS", options.Session.MonitorDir},
                         {"TMP", TempDirectory()}};
  if (!options.Session.WorkDir.empty()) variables["WORK"] = options.Session.WorkDir;
  const bool interactive = fromStdin && isatty(STDIN_FILENO);
  std::unique_ptr<LineSource> lines = interactive ? PromptLines("spooler> ")
                                                  : StreamLines(fromStdin ? std::cin : scriptFile);
  RunSummary summary = RunCommands(session, *lines, variables, interactive);
  session.Stop();
  std::printf("%d commands, %d failed\n", summary.Commands, summary.Failures);
  return summary.Failures == 0 ? 0 : kExitCommandsFailed;
}
