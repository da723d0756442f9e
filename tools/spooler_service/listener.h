// The service's listening socket.
//
// The socket's directory must pass the trust walk (trusted_path.h): when
// missing it is made, 0750 and given to the socket's group when one is
// named, else 0700, whatever the umask; one that exists keeps its mode.
// The socket file is born owner-only (0600: the umask is set around bind,
// so it is never wider, even for an instant); with a group it is then
// given to the group and opened to 0660, both through the trusted
// directory's descriptor on the socket's own entry, never through a link.
// A socket file left by a service that died is replaced; one that a live
// service answers on is refused, and so is a path that is no socket.
#pragma once

#include <sys/types.h>

#include <string>

namespace spooler_service {

struct Listener {
  int Fd = -1;
  int DirFd = -1;      // the socket's directory, as the trust walk opened it
  std::string Path;
  std::string Name;    // the socket's entry in that directory
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Notes;   // what was done on the way ("replaced a stale socket")
  bool DirectoryRefused = false;  // the failure was the directory's trust
};

bool OpenListener(const std::string& path, const std::string& group, Listener& listener,
                  std::string& error);
// Closes the socket and removes its file, unless another file took its place.
void CloseListener(Listener& listener);

}  // namespace spooler_service
