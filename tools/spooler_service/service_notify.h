// Telling the service manager (systemd, Type=notify) how the service is
// doing: "READY=1" once it serves, "RELOADING=1" and "READY=1" around a
// configuration re-read, "STOPPING=1" when it stops.
//
// Written by hand, as the protocol is one datagram on the AF_UNIX socket
// that $NOTIFY_SOCKET names: a path, or an abstract name written with a
// leading '@'. Without the variable nothing is sent. A failure is logged
// once (as a warning) and never stops the service; nothing here blocks
// (the datagram is sent with MSG_DONTWAIT).
#pragma once

namespace spooler_service {

// Sends `state` ("READY=1", ...); false when it could not be sent (or
// there is nobody to tell).
bool NotifyServiceManager(const char* state);

// "RELOADING=1" with the MONOTONIC_USEC the protocol asks for beside it.
bool NotifyReloading();

}  // namespace spooler_service
