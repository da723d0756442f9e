// The hive files of the registry store: where they live, how they are read
// and how an update replaces one atomically.
//
// Readers hold a shared flock on "<hive>.lock" while they read; an update
// holds an exclusive one across read, change, write of a new temporary
// file "<hive>.tmp.<pid>-<start stamp>.<random>", fsync and rename, so
// updates from any number of processes and threads serialise and a reader
// sees either the old file or the new one. A writer killed before its
// rename leaves its temporary; the next update of that hive removes it,
// under the same exclusive lock, once the process named in the name has
// ended (process_identity.h: a reused process id is told by its start
// stamp, and a process whose state cannot be read counts as running).
// A temporary of a live process is never touched. A hive that does not parse (an empty file
// included) gives ERROR_BADDB and is never written over. The store
// directory and the hive files must pass the trust rule of registry.h,
// else ERROR_ACCESS_DENIED.
#pragma once

#include <functional>
#include <string>

#include "platform/registry_hive.h"

namespace registry {

enum class HiveId { LocalMachine, CurrentUser };

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER": the root of the hive's sections.
const char* HiveRootName(HiveId id);

// The directory in use now: PLATFORM_REGISTRY_DIR, or the default below
// the home directory. Read afresh at every call, never cached.
std::string StoreDirectory();

// Reads the hive as it is on disk now into `hive`, which must be a new
// Hive(HiveRootName(id)). A missing file (or store directory) is an empty
// hive.
LONG ReadHive(HiveId id, Hive& hive);

// The change gets the hive as read under the exclusive lock. It returns
// ERROR_SUCCESS and sets `changed` when the file must be rewritten; any
// other result leaves the file untouched and is returned.
using HiveChange = std::function<LONG(Hive& hive, bool& changed)>;
LONG UpdateHive(HiveId id, const HiveChange& change);

// The calling thread's last description of a hive problem.
void SetDiagnostic(std::string text);
const char* Diagnostic();

}  // namespace registry
