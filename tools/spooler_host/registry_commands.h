// The host's registry command: reg set / show / delete on the store, so
// users configure a monitor's PM value and the tracker's settings without
// editing hive files. Usable from scripts and from the command line.
//
//   reg set HIVE\KEY NAME TYPE VALUE...   TYPE dword|qword|sz|expand_sz|binary|multi_sz
//   reg show HIVE\KEY [NAME]
//   reg delete HIVE\KEY [NAME]            without NAME: the key and all below it
//
// HIVE is HKLM (HKEY_LOCAL_MACHINE) or HKCU (HKEY_CURRENT_USER); NAME "@"
// is the key's default value; a multi_sz VALUE is one string per argument.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace spooler_host {

struct RegistryOutcome {
  bool Ran = false;  // false: bad syntax, *error says why; nothing was changed
  LONG Code = 0;     // the store's answer when it ran
};

RegistryOutcome RunRegistryCommand(const std::vector<std::string>& args, std::string& error);

}  // namespace spooler_host
