// Trusted directories and files: the walk every path the service keeps
// state in, listens in or reads its configuration from goes through first.
//
// A directory is trusted when it, and every directory above it up to `/`,
// belongs to root or to the service's own account (the effective uid) and
// nobody else may write it (no group or other write bit). One exception,
// the kernel's own rule for such directories: a sticky directory (mode
// 01000, like /tmp and /var/tmp) that others may write is accepted ABOVE a
// directory that itself passes, since others cannot rename or remove what
// is in it; it is never accepted as the directory asked for.
//
// The walk opens each component from the one above it (openat with
// O_DIRECTORY|O_NOFOLLOW), checks the open descriptor (fstat) and compares
// it with the name's own entry (fstatat without following), so the
// directory checked is the directory opened. A symbolic link on the way is
// followed, and its target walked by the same rules, when the directory
// holding it passed and, if that directory is sticky, the link belongs to
// root or the service's account (as the kernel's protected_symlinks does);
// at most 40 links. Since no directory on the way can be changed by anyone
// but root and the service, a path that passed keeps naming what was
// checked, and callers may go on using the path itself.
//
// Refusals come back as one line naming the path and what is wrong with
// it (its owner, its mode); nothing is created, changed or followed past
// the first refused component. Nothing here throws or keeps state.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace spooler_service {

// Checks the directory `path` (absolute; a relative path is refused).
bool CheckTrustedDirectory(const std::string& path, std::string& why);

// As CheckTrustedDirectory, and answers an open descriptor of the directory
// (O_DIRECTORY, close-on-exec; the caller closes it), or -1 with `why`.
int OpenTrustedDirectory(const std::string& path, std::string& why);

// As OpenTrustedDirectory, creating what is missing of `path` on the way
// with exactly `mode` whatever the umask (the service uses 0700 or 0750),
// owned by the service's account. Directories that exist keep their modes.
// The paths of the directories created are appended to `created` when it
// is given.
int MakeTrustedDirectory(const std::string& path, mode_t mode, std::string& why,
                         std::vector<std::string>* created = nullptr);

// Opens the regular file `path` for reading when its directory is trusted
// and the file itself belongs to root or the service's account and nobody
// else may write it. Never follows a link in the last component, and what
// is no regular file (a FIFO, a device) is refused from its entry, never
// opened; the open is non-blocking and checked against that entry. Answers
// the descriptor (close-on-exec, blocking again) or -1 with `why`.
int OpenTrustedFile(const std::string& path, std::string& why);

// "root (uid 0)", "nobody (uid 65534)", "uid 4242": how refusals name an owner.
std::string OwnerName(uid_t uid);

}  // namespace spooler_service
