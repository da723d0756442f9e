// spooler_host: plays the print spooler for one monitor library (normally
// the shim), so that the monitor can be driven from scripts or by hand.
//
//   spooler_host [--shim PATH] [--monitor NAME] [--workdir DIR] [--script FILE|-]
//                [--leave-open]
//   spooler_host reg set|show|delete HIVE\KEY ...
//   spooler_host serve ... / spooler_host ctl ...   (the spooler service)
//
// Results go to standard output, diagnostics to standard error. The exit
// codes are listed in the help (kExit* below).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "host_session.h"
#include "line_source.h"
#include "portshim_version.h"
#include "registry_commands.h"
#include "script_runner.h"
#include "service_entry.h"

using namespace spooler_host;

namespace {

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

std::string TempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

const char kRegistryUsage[] =
    "usage: spooler_host reg set HIVE\\KEY NAME dword|qword|sz|expand_sz|binary|multi_sz VALUE...\n"
    "       spooler_host reg show HIVE\\KEY [NAME]\n"
    "       spooler_host reg delete HIVE\\KEY [NAME]\n"
    "HIVE is HKLM or HKCU; NAME @ is the key's default value. The store is\n"
    "PLATFORM_REGISTRY_DIR when set, else $HOME/.local/state/portshim-registry.\n"
    "Exit status: 0 done; 1 the store refused (the answer is printed); 2 bad arguments.\n";

int RegistryOnly(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() == 2 && (words[1] == "--help" || words[1] == "-h")) {
    std::fputs(kRegistryUsage, stdout);
    return 0;
  }
  if (words.size() == 2 && words[1] == "--version") {
    std::printf("spooler_host reg %s\n", PORTSHIM_VERSION_STRING);
    return 0;
  }
  std::string error;
  RegistryOutcome outcome = RunRegistryCommand(words, error);
  if (!outcome.Ran) {
    std::fprintf(stderr, "spooler_host: %s\n(spooler_host reg --help lists the forms)\n",
                 error.c_str());
    return kExitUsage;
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
  app.set_version_flag("--version", std::string("spooler_host ") + PORTSHIM_VERSION_STRING);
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
                         "  spooler_host reg set|show|delete HIVE\\KEY ...  the registry store only\n"
                         "  spooler_host serve ... | ctl ...             the spooler service\n"
                         "The registry store is PLATFORM_REGISTRY_DIR when set, else\n"
                         "$HOME/.local/state/portshim-registry. The command 'help' lists the\n"
                         "script commands.\n") +
             kExitCodes);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);  // help and version on stdout, errors on stderr
    return status == 0 ? 0 : kExitUsage;
  }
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
  Options options;
  if (int status = ParseOptions(argc, argv, options); status >= 0) return status;

  const bool fromStdin = options.Script.empty() || options.Script == "-";
  std::ifstream scriptFile;
  if (!fromStdin) {
    scriptFile.open(options.Script);
    if (!scriptFile) {
      std::fprintf(stderr, "spooler_host: cannot read the script %s\n", options.Script.c_str());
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
