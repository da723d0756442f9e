// Where the service's running monitor lives, and what a start does with
// the packaged one.
//
// Without --workdir the monitor runs from <state-directory>/monitor/<file>
// (the file name PM gives): the first start, or one that finds the file
// missing, copies the packaged monitor (the file PM names, as the loader
// finds it) in; every later start runs what is there, so a replacement
// outlives a restart. When the packaged file is newer than the running one
// (by version resource) the start offers it through the ordinary
// replacement, the shim's UpgradePrintMonitor, which is version-gated
// itself: a package upgrade replaces the monitor once, a downgrade never.
// A packaged file whose bytes equal a set-aside <file>.crashed-* file (one
// whose initialisation killed the process) is never offered. With
// --workdir DIR the monitor runs from a fresh copy in DIR at every start,
// as the demo and the tests expect, and nothing is offered.
#pragma once

#include <string>

#include "service_context.h"

namespace spooler_service {

// Before the session starts: makes the directory the monitor runs from
// (the state's monitor/, or the work directory; 0750 when created,
// checked by the trust walk either way) and points the session at it.
// False with one line in `why`.
bool PlaceRunningMonitor(ServiceSettings& settings, std::string& why);

// After the session started, before the service serves: offers the
// packaged monitor when it is due (see above) and logs what happened.
void OfferPackagedMonitor(ServiceContext& context);

// The set-aside file beside `running` whose bytes equal `candidate`'s, or
// "" when there is none.
std::string CrashedTwinOf(const std::string& candidate, const std::string& running);

}  // namespace spooler_service
