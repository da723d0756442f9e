// Naming a process in the files it leaves behind, and telling later
// whether it still runs.
//
// Side files that a process writes and renames or removes when it is done
// (the registry store's temporaries, a monitor's partial documents) carry
// the writer's process id and its start stamp in their names. Whoever finds
// such a file later asks IsProcessGone: a file of a process that has ended
// is a leftover of a kill and may be removed; a file of a live process is
// still being written and is never touched. The stamp is what tells a
// reused id apart: the id of a process that ended may already belong to
// another process, which started later.
//
// GetProcessStartStamp answers the process's start time (clock ticks since
// boot, as /proc/<pid>/stat gives it) plus one, so that 0 never names a
// start: 0 means unknown (no such process, no /proc). The calling process's
// own stamp is read once per process id (a forked child reads its own).
//
// IsProcessGone(processId, startStamp) is TRUE only when the process that
// had that id and stamp has ended for certain: no process has the id
// (kill(pid, 0) fails with ESRCH), the process with the id has ended and
// waits to be reaped (a zombie), or the process with the id has another
// start stamp (the id was reused). A stamp of 0 decides by the id alone. Any
// doubt (an id of 0 or beyond the kernel's range, a process of another user
// whose status cannot be read) answers FALSE: a side file is rather kept
// than taken from a writer that may still run.
//
// Neither function sets the last error or allocates.
#pragma once

#include "platform/win_types.h"

PLATFORM_API ULONGLONG GetProcessStartStamp(DWORD processId);
PLATFORM_API BOOL IsProcessGone(DWORD processId, ULONGLONG startStamp);
