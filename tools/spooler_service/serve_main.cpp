// `spooler_host serve`: the options of the spooler service. The options
// that are also configuration keys, and what they mean, live in
// service_config.cpp; here are the ones of the command line alone.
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
#include "service_config.h"
#include "service_entry.h"
#include "usage_errors.h"

namespace {

// Turns the command line of the serve command into the settings RunService starts with. Defaults
// are stored first, the parser then overwrites what the options name, and LoadSettings brings in
// the configuration. The parsed `line` goes on to RunService beside the settings, because a
// re-read on SIGHUP loads the configuration with it again.
const char kServeExitCodes[] =
    "Exit status:\n"
    "  0  stopped by SIGTERM or SIGINT after closing every handle and unloading the shim\n"
    "  1  the socket cannot be set up (a live service answers on it, the path is no\n"
    "     socket, or the group is unknown)\n"
    "  2  bad options, or a configuration file that is missing (when named), not\n"
    "     trusted, or has an error (named as FILE:LINE)\n"
    "  3  the monitor library cannot be loaded, lacks InitializePrintMonitor2 or refuses\n"
    "     to initialise\n"
    "  4  a directory (state, store, work, the socket's) is not trusted or cannot be\n"
    "     made; the message names it and its owner\n";

}  // namespace

int ServeMain(int argc, char** argv) {
  spooler_service::ServiceSettings settings;
  settings.Session.BinDir = spooler_host::HostDirectory();
  // These build on each other in order: MonitorDir comes from BinDir, and ShimPath from
  // MonitorDir, so /opt/m gives /opt/m/libportshim.so.
  settings.Session.MonitorDir = spooler_host::MonitorDirectory(settings.Session.BinDir);
  settings.Session.ShimPath = settings.Session.MonitorDir + "/libportshim.so";
  settings.Session.MonitorName = "Shim Port Monitor";
  spooler_service::CommandLineSettings line;

  CLI::App app{"The spooler service: loads the monitor library (normally the shim) once and\n"
               "serves print jobs and administrative requests on a Unix socket until SIGTERM\n"
               "or SIGINT. Jobs come from the CUPS backend (portshim), requests from\n"
               "'spooler_host ctl'. It logs one line per job and per request on standard\n"
               "error. With no options it runs as the systemd unit does, from\n"
               "/etc/portshim/portshim.conf when that exists, else the defaults below.",
               "spooler_host serve"};
  cli_common::AddVersionFlag(app);
  spooler_service::AddConfigOptions(app, line);
  // The default must be in place by now: capture_default_str copies the current value into the
  // help text, and an assignment after parsing would undo the user's choice.
  app.add_option("--shim", settings.Session.ShimPath, "monitor library to load")
      ->type_name("PATH")
      ->capture_default_str();
  app.add_option("--monitor", settings.Session.MonitorName,
                 "key below HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors")
      ->type_name("NAME")
      ->capture_default_str();
  // No default is shown because an empty WorkDir has a meaning: PlaceRunningMonitor then picks the
  // state directory's monitor/ and sets KeepRunningCopy.
  app.add_option("--workdir", settings.Session.WorkDir,
                 "run a fresh copy of the configured monitor file in DIR at every start\n"
                 "(for the demo and tests), instead of the state directory's monitor/")
      ->type_name("DIR");
  app.footer("\n" + spooler_service::ConfigHelp() + "\n" + kServeExitCodes);
  // Help and version on stdout; a usage error in the shared style (exit 2,
  // kServeExitUsage).
  if (const int status = cli_common::ParseCommandLine(app, argc, argv, 2); status >= 0) {
    return status;
  }
  std::string why;
  // Runs after parsing, since `line` is filled only then. A failure is reported like a bad option,
  // with the reason from `why`.
  if (!spooler_service::LoadSettings(line, settings, why)) {
    return cli_common::ReportUsageError("spooler_host serve", why);
  }
  // A relative directory is fixed against the current one, so w given in /tmp becomes /tmp/w. An
  // empty value is left alone, as it marks that --workdir was not given.
  if (!settings.Session.WorkDir.empty()) {
    settings.Session.WorkDir = std::filesystem::absolute(settings.Session.WorkDir).string();
  }
  return spooler_service::RunService(settings, line);
}
