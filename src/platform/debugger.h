// Debugger output and breakpoints.
//
// OutputDebugStringA sends its text as one record to the sink that the
// environment variable PLATFORM_DEBUG_SINK names: a file path or "stderr".
// With no sink named nothing is sent. The variable is read at every call,
// except while the calling thread holds the sink (below).
// A sink file is opened for each record with O_APPEND, only when its name
// is a regular file (never through a symbolic link, never blocking), and
// created 0600 when missing. A sink that is anything else (a symbolic
// link, a FIFO, a socket, a device, a directory) is refused without being
// opened, so a FIFO at the name neither holds the process nor receives a
// record; a sink that cannot be opened (a missing directory, no
// permission), or an existing file that another user (not this process's
// effective user, not root) owns or that has more than one hard link, takes
// no record either. The refusal is told in one line on standard error,
// told once until a sink file takes a record again or another refusal is
// told. A record is one line in the sink:
// the text with backslash, CR, LF, TAB and other control bytes written as
// C escapes (\\, \r, \n, \t, \xHH), then a newline; so a reader splits the
// sink at newlines and unescapes each line to get the messages back.
// Records of concurrent callers never interleave.
//
// A thread that sends many messages in a row (a report of many records)
// may hold the sink, from DebugSinkHold to the matching DebugSinkRelease:
// the variable is then read once, at the outermost hold. If it named no
// sink then, the thread's calls send nothing and read nothing until the
// release (reading the environment at every record was a large share of a
// big report's own work); if it named one, every call reads it as usual.
// A sink named while a thread holds none takes that thread's messages from
// its release on. Holds nest and hold only the calling thread's calls; a
// release without a hold does nothing.
//
// IsDebuggerPresent is true while a tracer is attached (TracerPid in
// /proc/self/status). DebugBreak raises SIGTRAP, where a debugger stops.
// For tests, PLATFORM_DEBUGGER_SIMULATE=1 makes IsDebuggerPresent true and
// turns DebugBreak into a record "DebugBreak" in the sink instead of a trap.
// Nothing here allocates through any module's own operators or sets the
// last error.
#pragma once

#include "platform/win_types.h"

PLATFORM_API void OutputDebugStringA(LPCSTR text);
PLATFORM_API void DebugSinkHold(void);
PLATFORM_API void DebugSinkRelease(void);
PLATFORM_API BOOL IsDebuggerPresent(void);
PLATFORM_API void DebugBreak(void);
// Escapes used by the sink, for readers of a sink file: decodes one line
// (without its newline) into out; returns the decoded length.
PLATFORM_API size_t DebugSinkDecodeLine(const char* line, size_t length, char* out, size_t capacity);
