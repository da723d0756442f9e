// Running the spooler service until it is told to stop.
#pragma once

#include "service_config.h"
#include "service_context.h"

namespace spooler_service {

inline constexpr int kServeExitSocket = 1;     // the socket cannot be set up
inline constexpr int kServeExitUsage = 2;      // bad options or configuration
inline constexpr int kServeExitMonitor = 3;    // the monitor library cannot be used
inline constexpr int kServeExitDirectory = 4;  // a directory is refused or cannot be made

// How long documents in progress may go on after a stop signal.
inline constexpr std::chrono::seconds kStopGrace{20};

// Serves until SIGTERM or SIGINT; 0 after an orderly stop. `line` is
// what the command line gave, kept over the file at every re-read (SIGHUP).
int RunService(const ServiceSettings& settings, const CommandLineSettings& line);

}  // namespace spooler_service
