// The service's status as one JSON document, the answer to `ctl status`:
// the service (pid, start, uptime), the running monitor (file, version,
// the monitor's own words), every port with the document in progress on
// it (job, document, user, printer, client, bytes so far), the
// replacements asked for and what each waits for, the last replacement's
// outcome, and the counters since the start.
//
// Field names and their meaning are the contract with `ctl status` and
// with scripts that read `ctl status --json`: new fields may be added,
// none is renamed or changes its meaning.
#pragma once

#include <string>
#include <vector>

#include "service_context.h"

namespace spooler_service {

// `monitorPorts` are the monitor's ports (EnumPorts), `monitorSays` its own
// version text ("" when it has none); both are asked for by the caller.
std::string StatusDocument(ServiceContext& context, const std::vector<std::string>& monitorPorts,
                           const std::string& monitorSays);

}  // namespace spooler_service
