// Opening a name only when it is a regular file, without ever opening
// anything else behind it.
//
// The layer's functions that read or append to a file named by their
// caller (version resources, a copy's source, the debugger sink) must not
// hang on a FIFO without a writer or a device waiting for its carrier, and
// must not become a FIFO's reader or writer at all: another user's process
// at the other end would wait on us or read what we write. So the name is
// first opened as a bare reference (O_PATH), which opens no file, and the
// reference's own type decides: anything but a regular file is refused
// before it is opened. A regular file is then opened through the reference
// (/proc/self/fd), so the file checked is the file opened, whatever is
// renamed over the name meanwhile. Where /proc is not mounted the name is
// opened again, non-blocking, and must turn out to be the same file.
//
// Internal to the platform library; nothing here allocates or sets the
// last error: results are errno values for the callers' own error tables.
#pragma once

#include <sys/stat.h>

namespace platform_internal {

enum class NameKind {
  Regular,       // opened: *fd is a descriptor of the regular file
  Missing,       // nothing has the name (ENOENT, or ENOTDIR on the way)
  SymbolicLink,  // only with noFollow: the name is a link, never followed
  Other,         // a FIFO, socket, device or directory: never opened
  Failed,        // the look or the open failed; *error says why
};

struct RegularOpen {
  NameKind Kind;
  int Fd;     // with Regular; else -1
  int Error;  // errno of a failure, ENOENT for Missing, 0 otherwise
  struct stat Status;  // the file's status with Regular, Other and SymbolicLink
};

// Opens `path` with `flags` (O_RDONLY, O_WRONLY | O_APPEND, ...; O_CLOEXEC
// and O_NONBLOCK are added, O_CREAT must not be given) when it names a
// regular file. With noFollow a symbolic link at the last component is
// reported, never followed. The descriptor is switched back to blocking.
RegularOpen OpenRegularFile(const char* path, int flags, bool noFollow);

}  // namespace platform_internal
