// The host's commands for the monitor members. Each prints the member's
// result, and the thread's last error by number and name when the call
// failed, e.g.
//   write job1: TRUE, 12 of 12 bytes written
//   write job1: FALSE, 0 of 4 bytes written, last error 21 ERROR_NOT_READY
// and yields an outcome code for `expect`: 0 for TRUE, the last error for
// FALSE, the returned code for Xcv data calls. "UpgradePrintMonitor" (the
// upgrade command) answers 0 and tells its outcome in the last error, so
// its outcome code is the last error, and the host says in words what
// happened: replaced (versions before and after), not newer, refused, or
// failed and rolled back.
#pragma once

#include <string>
#include <vector>

#include "host_session.h"
#include "script_line.h"

namespace spooler_host {

struct CommandResult {
  bool Ran = true;       // false: the command could not run (bad syntax, unknown name)
  bool HasCode = false;  // whether Code is an outcome that `expect` can check
  DWORD Code = 0;
  std::string Error;     // why it could not run
};

struct MonitorCommand {
  const char* Name;
  const char* Usage;
  size_t MinWords;  // including the command itself
  CommandResult (*Run)(HostSession& session, const ScriptLine& line);
};

const std::vector<MonitorCommand>& MonitorCommands();
const MonitorCommand* FindMonitorCommand(const std::string& name);

}  // namespace spooler_host
