// Side files beside the running file that no replacement record names: the
// staged copies and kept files ("<running>.kept-<pid>-<n>", the running
// file's second name while its replacement ran) of replacements made by
// earlier builds of the shim, which wrote no record, and of processes that
// ended with them. A file counts as left over only when the process whose
// number it carries no longer exists; files of a live process are never
// touched. Earlier builds wrote both numbers as 8 hexadecimal digits; this
// one writes them in decimal (side_files.h). All of it runs with the
// replacement lock held (replacement_record.h).
//
// A kept file of a process that is gone means its replacement did not
// finish: the running file may be the new file that never started (or that
// ended the process in its initialisation). At the next start such a kept
// file goes back: the running file is set aside as
// "<running>.crashed-<pid>-<n>" of that process and the newest of its kept
// files is renamed over it.
#pragma once

#include "platform/win_types.h"

namespace portshim {

// Whether a staged copy or a kept file of a process that is gone lies
// beside the running file.
bool HasLeftovers(const WCHAR* runningPath);

// Whether a kept file of a process that is gone lies beside it.
bool HasUnfinishedKeptFile(const WCHAR* runningPath);

// The running file must not be loaded. Sets the running file aside and
// renames the newest such kept file over it, saying so on the debugger.
// ERROR_SUCCESS, or the error of the rename that failed (a failed setting
// aside leaves both files where they were).
DWORD PutBackUnfinishedKeptFile(const WCHAR* runningPath);

// Removes every staged copy and kept file of a process that is gone,
// saying on the debugger what went.
void RemoveLeftovers(const WCHAR* runningPath);

}  // namespace portshim
