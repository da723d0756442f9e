// The two report files: the binary ".mlk" file of 504-byte header images
// and the text file beside it (same name with ".log" appended), created
// together on the first record and named after the process, the owner
// module, the process id and the time. All of this runs under the report
// lock (report_lock.h).
#pragma once

#include <cstddef>

#include "platform/win_types.h"
#include "tracker/block_header.h"

inline constexpr std::size_t kReportNameSize = 520;
inline constexpr char kReportBanner[] = "\r\n******* Leak Report *******\r\n";
inline constexpr char kLeakNoteKey[] = "Software\\Varnholt\\VAD-Iri";
inline constexpr char kLeakNoteValue[] = "LeakedModule";

// 0: not created; INVALID_HANDLE_VALUE: creation failed (not retried).
extern HANDLE LeakImageFile;
extern HANDLE LeakLogFile;

// True when both files are (or were already) set up.
bool OpenReportFiles(const char* ownerModulePath);
// Records the text report's path under HKEY_CURRENT_USER and tells the
// debugger where the report goes. Called only for a text report that was
// created; when a file could not be created, the debugger is told so in one
// message instead.
void NoteReportLocation(const char* textFilePath);
// Append to the open files through the report buffers; false when the
// handle is 0 or invalid. The bytes reach the file at the next flush.
bool WriteHeaderImage(const BlockHeader* header);
bool WriteReportText(const char* text, std::size_t length);
// Writes what the report buffers hold to the open files. Called after every
// record outside a ReportBatch, at a batch's end and before a file closes,
// so that nothing stays behind in memory when the process ends.
void FlushReportFiles();
