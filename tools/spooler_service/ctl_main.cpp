// `spooler_host ctl`: one administrative request to the spooler service,
// its outcome in words. Results go to standard output; failures, refusals
// and trouble reaching the service to standard error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli_parse.h"
#include "portshim_version.h"
#include "service_client.h"
#include "service_entry.h"
#include "status_view.h"
#include "usage_errors.h"

namespace {

using spooler_wire::Answer;
using spooler_wire::Kind;
using spooler_wire::Outcome;
using spooler_wire::PayloadWriter;

constexpr int kCtlExitFailed = 1;
constexpr int kCtlExitUsage = 2;
static_assert(kCtlExitUsage == cli_common::kExitUsage);
constexpr int kCtlExitUnreachable = 3;
constexpr int kCtlExitRetry = 4;

const char kCtlExitCodes[] =
    "Exit status:\n"
    "  0  done (replaced, added, deleted, listed; exists: the port exists)\n"
    "  1  the service answered a failure: refused, failed, not replaced, no such port\n"
    "  2  bad options or arguments\n"
    "  3  the service cannot be reached, or the conversation with it failed\n"
    "  4  the service is busy (a replacement or documents in progress): ask again later\n";

const char kStatusFields[] =
    "\nstatus --json prints one JSON document:\n"
    "  service      pid, started, uptime_seconds\n"
    "  monitor      file, version, reports (the monitor's own words, or null)\n"
    "  ports[]      name, open, waiting, document (null, or job, document, user,\n"
    "               printer, client, bytes so far, seconds)\n"
    "  replacement  pending[] (file, version, asked_by, asked_at, state: waiting or\n"
    "               running, seconds, waits_for[]: port, job), last (null, or outcome,\n"
    "               file, asked_by, at)\n"
    "  counters     since the start: jobs, printed, failures, cancelled, bytes,\n"
    "               already_printed, turned_away, replacements, replacements_asked\n\n";

std::string Absolute(const std::string& path) {
  std::error_code failure;
  std::filesystem::path full = std::filesystem::absolute(path, failure);
  return failure ? path : full.lexically_normal().string();
}

int StatusOf(const Answer& answer) {
  switch (answer.Result) {
    case Outcome::Ok: return 0;
    case Outcome::Retry: return kCtlExitRetry;
    default: return kCtlExitFailed;
  }
}

void PrintPorts(const Answer& answer) {
  if (answer.Ports.empty()) {
    std::printf("no ports\n");
    return;
  }
  for (const spooler_wire::PortEntry& port : answer.Ports) {
    if (port.Description.empty()) {
      std::printf("%s\n", port.Name.c_str());
    } else {
      std::printf("%-24s %s\n", port.Name.c_str(), port.Description.c_str());
    }
  }
}

}  // namespace

int CtlMain(int argc, char** argv) {
  std::string socketPath = spooler_wire::kDefaultSocketPath;
  std::string name;
  std::string directory;
  std::string file;

  CLI::App app{"Asks the spooler service (spooler_host serve) for one thing and prints the\n"
               "outcome in words.",
               "spooler_host ctl"};
  cli_common::AddVersionFlag(app);
  app.add_option("--socket", socketPath, "the service's socket")
      ->type_name("PATH")
      ->envname("PORTSHIM_SOCKET")
      ->capture_default_str();
  CLI::App* ports = app.add_subcommand("ports", "list the monitor's ports");
  CLI::App* addport = app.add_subcommand(
      "addport", "add a port writing job files to DIR (absolute), or to\n"
                 "<state directory>/ports/NAME without one");
  addport->add_option("NAME", name, "the port's name")->required();
  addport->add_option("DIR", directory,
                      "its output directory: an absolute path, which the service refuses\n"
                      "when it, or a directory above it, belongs to another user or others\n"
                      "may write it; what is missing of it is created (0750)");
  CLI::App* deleteport = app.add_subcommand("deleteport", "delete a port");
  deleteport->add_option("NAME", name, "the port's name")->required();
  CLI::App* exists = app.add_subcommand("exists", "whether the monitor has the port");
  exists->add_option("NAME", name, "the port's name")->required();
  CLI::App* version = app.add_subcommand("version", "the running monitor's version");
  CLI::App* upgrade = app.add_subcommand(
      "upgrade", "replace the monitor with FILE when FILE is newer, between documents");
  upgrade->add_option("FILE", file, "the offered monitor file")->required();
  bool asJson = false;
  CLI::App* statusCommand = app.add_subcommand(
      "status", "what the service is doing: the monitor, the ports and their documents in\n"
                "progress, a pending replacement, the counters since the start");
  statusCommand->add_flag("--json", asJson, "the status as one JSON document, for scripts");
  app.require_subcommand(1, 1);
  app.footer(std::string("Replacing the monitor and adding or deleting ports need root or the\n"
                         "service's own user; anybody who may connect can list, ask for the\n"
                         "status and print. A request refused for that reason is refused before\n"
                         "the service looks at any file or directory it names.\n") +
             kStatusFields + kCtlExitCodes);
  // Help and version on stdout; a usage error in the shared style (an
  // unknown command or option named first, exit kCtlExitUsage).
  if (const int status = cli_common::ParseCommandLine(app, argc, argv, 2); status >= 0) {
    return status;
  }

  Kind kind = Kind::Version;
  PayloadWriter payload;
  if (ports->parsed()) {
    kind = Kind::ListPorts;
    payload.U32(2);
  } else if (addport->parsed()) {
    // The service runs elsewhere: a relative directory would mean its own.
    if (!directory.empty() && directory[0] != '/') {
      std::fprintf(stderr, "spooler_host ctl: addport: DIR must be an absolute path (\"%s\" is "
                           "relative)\n",
                   directory.c_str());
      return kCtlExitUsage;
    }
    kind = Kind::AddPort;
    payload.Text(name).Text(directory);
  } else if (deleteport->parsed()) {
    kind = Kind::DeletePort;
    payload.Text(name);
  } else if (exists->parsed()) {
    kind = Kind::PortExists;
    payload.Text(name);
  } else if (upgrade->parsed()) {
    kind = Kind::Upgrade;
    payload.Text(Absolute(file));
  } else if (statusCommand->parsed()) {
    kind = Kind::Status;
  } else if (!version->parsed()) {
    return kCtlExitUsage;
  }

  std::string error;
  int fd = spooler_wire::ConnectToService(socketPath, error);
  if (fd < 0) {
    std::fprintf(stderr, "spooler_host ctl: %s\n", error.c_str());
    return kCtlExitUnreachable;
  }
  Answer answer;
  const bool answered = spooler_wire::Exchange(fd, kind, payload.Bytes(), answer, error);
  close(fd);
  if (!answered) {
    std::fprintf(stderr, "spooler_host ctl: %s\n", error.c_str());
    return kCtlExitUnreachable;
  }
  const int status = StatusOf(answer);
  if (status != 0) {
    std::fprintf(stderr, "%s\n", answer.Message.c_str());
    return status;
  }
  if (kind == Kind::Status) {
    const bool shown = asJson ? spooler_service::WriteStatusJson(answer.Details, stdout, error)
                              : spooler_service::WriteStatusText(answer.Details, stdout, error);
    if (!shown) {
      std::fprintf(stderr, "spooler_host ctl: %s\n", error.c_str());
      return kCtlExitUnreachable;
    }
  } else if (kind == Kind::ListPorts) {
    PrintPorts(answer);
  } else if (kind == Kind::Version) {
    std::printf("monitor version %s\n", answer.Message.c_str());
  } else {
    std::printf("%s\n", answer.Message.c_str());
  }
  if (kind == Kind::PortExists && answer.Bytes == 0) return kCtlExitFailed;
  return 0;
}
