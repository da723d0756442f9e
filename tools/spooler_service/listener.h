// The service's listening socket.
//
// The socket is created owner-only (0600), or 0660 with the group named,
// so that a group's members (CUPS runs its backends as user lp) may
// connect. A socket file left by a service that died is replaced; one that
// a live service answers on is refused, and so is a path that is no
// socket. A missing parent directory is created (0755).
#pragma once

#include <sys/types.h>

#include <string>

namespace spooler_service {

struct Listener {
  int Fd = -1;
  std::string Path;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Notes;  // what was done on the way ("replaced a stale socket")
};

bool OpenListener(const std::string& path, const std::string& group, Listener& listener,
                  std::string& error);
// Closes the socket and removes its file, unless another socket took its place.
void CloseListener(Listener& listener);

}  // namespace spooler_service
