// The host's registry command: reg set / show / delete / list on the
// store, so users configure a monitor's PM value and the tracker's
// settings without editing hive files. The same command runs from the
// command line (`spooler_host reg ...`) and from scripts (`reg ...`), on
// one CLI11 parser, so both take the same forms and give the same errors.
//
//   reg set HIVE\KEY NAME TYPE VALUE...  TYPE dword|qword|sz|expand_sz|binary|multi_sz
//   reg show HIVE\KEY [NAME]             a value, or the key's values and subkeys
//   reg delete HIVE\KEY [NAME]           without NAME: the key and all below it
//   reg list HIVE[\KEY]                  every key below, by its full path
//
// HIVE is HKLM (HKEY_LOCAL_MACHINE) or HKCU (HKEY_CURRENT_USER); NAME "@"
// is the key's default value. multi_sz takes one string per VALUE, every
// other type exactly one VALUE. set and delete refuse a bare hive; show
// and list take one.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace spooler_host {

struct RegistryOutcome {
  enum class Step {
    Ran,         // the store was asked; Code is its answer
    Answered,    // help or the version was printed on standard output
    UsageError,  // nothing was asked: Error says what is wrong
  };
  Step Done = Step::UsageError;
  LONG Code = 0;
  std::string Error;    // what is wrong, without the program's name
  std::string Command;  // the command whose --help fits ("spooler_host reg set")
};

// Runs `words` (what follows "reg") as the command named `program`
// ("spooler_host reg" on the command line, "reg" in scripts). Results go
// to standard output; a usage error is returned, not printed.
RegistryOutcome RunRegistryCommand(const std::string& program,
                                   const std::vector<std::string>& words);

}  // namespace spooler_host
