// spooler_host: plays the print spooler for one monitor library (normally
// the shim), so that the monitor can be driven from scripts or by hand.
//
//   spooler_host [--shim PATH] [--monitor NAME] [--workdir DIR] [--script FILE]
//                [--leave-open]
//   spooler_host reg set|show|delete HIVE\KEY ...
//
// Exit status: 0 when every command ran and every expect held; 1 when a
// command could not run or an expect failed; 2 for bad options; 3 when the
// monitor library cannot be loaded, lacks InitializePrintMonitor2 or
// refuses to initialise.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "host_session.h"
#include "registry_commands.h"
#include "script_runner.h"
#include "service_entry.h"

using namespace spooler_host;

namespace {

constexpr int kExitCommandsFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitMonitorUnusable = 3;

struct Options {
  SessionOptions Session;
  std::string Script;
};

void PrintUsage() {
  std::printf(
      "usage: spooler_host [--shim PATH] [--monitor NAME] [--workdir DIR] [--script FILE]\n"
      "                    [--leave-open]\n"
      "       spooler_host reg set|show|delete HIVE\\KEY ...\n"
      "  --shim PATH     monitor library to load (default: libportshim.so beside the host)\n"
      "  --monitor NAME  key below HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\n"
      "                  (default \"Shim Port Monitor\")\n"
      "  --workdir DIR   run the configured monitor file from a copy in DIR, so that a\n"
      "                  live replacement overwrites the copy, not the original\n"
      "  --script FILE   commands from FILE (default: stdin; a prompt on a terminal)\n"
      "  --leave-open    at the end, unload the monitor without closing the handles left\n"
      "                  open and without pfnShutdown, as a spooler that drops them\n"
      "The registry store is PLATFORM_REGISTRY_DIR when set. 'help' lists the commands.\n");
}

std::string HostDirectory() {
  std::error_code failure;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
  return failure ? std::string(".") : self.parent_path().string();
}

std::string TempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Returns 0 on success, else the exit status for bad options.
int ParseOptions(int argc, char** argv, Options& options) {
  options.Session.BinDir = HostDirectory();
  options.Session.ShimPath = options.Session.BinDir + "/libportshim.so";
  options.Session.MonitorName = "Shim Port Monitor";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage();
      std::exit(0);
    }
    if (arg == "--leave-open") {
      options.Session.LeaveOpen = true;
      continue;
    }
    std::string* target = arg == "--shim"      ? &options.Session.ShimPath
                          : arg == "--monitor" ? &options.Session.MonitorName
                          : arg == "--workdir" ? &options.Session.WorkDir
                          : arg == "--script"  ? &options.Script
                                               : nullptr;
    if (target == nullptr || i + 1 >= argc) {
      std::fprintf(stderr, "spooler_host: %s %s\n",
                   target == nullptr ? "unknown option" : "missing value for", arg.c_str());
      PrintUsage();
      return kExitUsage;
    }
    *target = argv[++i];
  }
  if (!options.Session.WorkDir.empty()) {
    options.Session.WorkDir = std::filesystem::absolute(options.Session.WorkDir).string();
  }
  return 0;
}

int RegistryOnly(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string error;
  RegistryOutcome outcome = RunRegistryCommand(words, error);
  if (!outcome.Ran) {
    std::fprintf(stderr, "spooler_host: %s\n", error.c_str());
    return kExitUsage;
  }
  return outcome.Code == ERROR_SUCCESS ? 0 : kExitCommandsFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return ServeMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "ctl") return CtlMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "reg") return RegistryOnly(argc, argv);
  Options options;
  if (int status = ParseOptions(argc, argv, options); status != 0) return status;

  std::ifstream scriptFile;
  if (!options.Script.empty()) {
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
  Variables variables = {{"BIN", options.Session.BinDir}, {"TMP", TempDirectory()}};
  if (!options.Session.WorkDir.empty()) variables["WORK"] = options.Session.WorkDir;
  const bool interactive = options.Script.empty() && isatty(STDIN_FILENO);
  std::istream& in = options.Script.empty() ? std::cin : scriptFile;
  RunSummary summary = RunCommands(session, in, variables, interactive);
  session.Stop();
  std::printf("%d commands, %d failed\n", summary.Commands, summary.Failures);
  return summary.Failures == 0 ? 0 : kExitCommandsFailed;
}
