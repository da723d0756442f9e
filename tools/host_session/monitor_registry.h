// The spooler's registry functions for monitors (MONITORREG), over the
// registry store.
//
// A monitor's HKEYMONITOR is an HKEY of the store (registry.h); every member
// works relative to the key it is given, exactly as the matching Reg*
// function, and answers with its Win32 code. hSpooler is not examined.
//
// For one run the host may answer a value of the monitor's root key from
// memory instead of the store (SetRootValueOverride): that is how a run on
// a copy of the monitor file is configured without writing the registry.
#pragma once

#include <string>

#include "platform/registry.h"
#include "platform/spooler.h"

namespace spooler_host {

// The table; it stays valid for the life of the process.
MONITORREG* HostMonitorReg();

// Queries of `valueName` on `root` answer `text` (REG_SZ) until cleared
// with an empty name. Not thread-safe: set it before the monitor is loaded.
void SetRootValueOverride(HKEY root, const std::u16string& valueName, const std::u16string& text);

}  // namespace spooler_host
