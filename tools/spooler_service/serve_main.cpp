// `spooler_host serve`: the options of the spooler service.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli_parse.h"
#include "host_session.h"
#include "portshim_version.h"
#include "service.h"
#include "service_client.h"
#include "service_entry.h"

namespace {

const char kServeExitCodes[] =
    "Exit status:\n"
    "  0  stopped by SIGTERM or SIGINT after closing every handle and unloading the shim\n"
    "  1  the socket cannot be set up (a live service answers on it, the path is no\n"
    "     socket, or the directory or group is wrong)\n"
    "  2  bad options\n"
    "  3  the monitor library cannot be loaded, lacks InitializePrintMonitor2 or refuses\n"
    "     to initialise\n";

}  // namespace

int ServeMain(int argc, char** argv) {
  spooler_service::ServiceSettings settings;
  settings.Session.BinDir = spooler_host::HostDirectory();
  settings.Session.MonitorDir = spooler_host::MonitorDirectory(settings.Session.BinDir);
  settings.Session.ShimPath = settings.Session.MonitorDir + "/libportshim.so";
  settings.Session.MonitorName = "Shim Port Monitor";
  int documentWait = 60;
  int replacementWait = 120;

  CLI::App app{"The spooler service: loads the monitor library (normally the shim) once and\n"
               "serves print jobs and administrative requests on a Unix socket until SIGTERM\n"
               "or SIGINT. Jobs come from the CUPS backend (portshim), requests from\n"
               "'spooler_host ctl'. It logs one line per job and per request on standard\n"
               "error.",
               "spooler_host serve"};
  cli_common::AddVersionFlag(app);
  app.add_option("--socket", settings.SocketPath, "the socket to listen on")
      ->type_name("PATH")
      ->required();
  app.add_option("--socket-group", settings.SocketGroup,
                 "make the socket 0660 for this group (CUPS runs backends as lp);\n"
                 "without it the socket is owner-only")
      ->type_name("GROUP");
  app.add_option("--shim", settings.Session.ShimPath, "monitor library to load")
      ->type_name("PATH")
      ->capture_default_str();
  app.add_option("--monitor", settings.Session.MonitorName,
                 "key below HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--workdir", settings.Session.WorkDir,
                 "run the configured monitor file from a copy in DIR, so that a\n"
                 "replacement overwrites the copy, not the original")
      ->type_name("DIR");
  app.add_option("--document-wait", documentWait,
                 "seconds a new job waits for a replacement or a busy port before it\n"
                 "is answered 'retry'")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_option("--replacement-wait", replacementWait,
                 "seconds a replacement waits for the jobs in progress before it is\n"
                 "answered 'retry'")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.footer(std::string("The registry store is PLATFORM_REGISTRY_DIR when set.\n") +
             kServeExitCodes);
  // Help and version on stdout; a usage error in the shared style (exit 2,
  // kServeExitUsage).
  if (const int status = cli_common::ParseCommandLine(app, argc, argv, 2); status >= 0) {
    return status;
  }
  settings.DocumentWait = std::chrono::seconds(documentWait);
  settings.ReplacementWait = std::chrono::seconds(replacementWait);
  if (!settings.Session.WorkDir.empty()) {
    settings.Session.WorkDir = std::filesystem::absolute(settings.Session.WorkDir).string();
  }
  // The service has no results: what the session reports while loading and
  // unloading the monitor belongs to its log.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return spooler_service::RunService(settings);
}
