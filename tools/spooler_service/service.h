// Running the spooler service until it is told to stop.
#pragma once

#include "service_context.h"

namespace spooler_service {

inline constexpr int kServeExitSocket = 1;   // the socket cannot be set up
inline constexpr int kServeExitUsage = 2;    // bad options
inline constexpr int kServeExitMonitor = 3;  // the monitor library cannot be used

// Serves until SIGTERM or SIGINT; 0 after an orderly stop.
int RunService(const ServiceSettings& settings);

}  // namespace spooler_service
