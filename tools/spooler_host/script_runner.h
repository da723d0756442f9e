// Runs host commands one line at a time, from a script file, from stdin,
// or interactively with a prompt. Results go to standard output; a line
// that cannot run is reported on standard error ("line N: why"). Besides
// the monitor commands:
//   reg set|show|delete|list ...  the registry store (registry_commands.h)
//   echo TEXT...              prints TEXT (escapes decoded)
//   expect CODE...            the last command's outcome is one of CODEs
//                             (names such as ERROR_ALREADY_EXISTS, numbers,
//                             or success)
//   help, quit
#pragma once

#include "host_session.h"
#include "line_source.h"
#include "script_line.h"

namespace spooler_host {

struct RunSummary {
  int Commands = 0;
  int Failures = 0;  // commands that could not run, and expects that failed
};

RunSummary RunCommands(HostSession& session, LineSource& lines, const Variables& variables,
                       bool interactive);

}  // namespace spooler_host
