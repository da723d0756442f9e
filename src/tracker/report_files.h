// The two report files: the binary ".mlk" file of 504-byte header images
// and the text file beside it (same name with ".log" appended), created
// together on the first record and named after the process, the owner
// module, the process id and the time. They only write what they are
// given; nothing here formats a record or asks for a name beyond the
// process's and the module's. All of this runs under the report lock
// (report_lock.h).
//
// The two files are written in step: a record's image and its text wait
// in the report buffers together and reach their files at the same flush,
// one flush every kRecordsPerFlush records (and at every record outside a
// batch, at a batch's end and before the files close). A flush writes the
// images, then the texts; a process killed during a report leaves the two
// files agreeing on every record both hold, the binary file at most one
// flush ahead.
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

// Records per flush of the report buffers.
inline constexpr std::size_t kRecordsPerFlush = 1024;

// True when both files are (or were already) set up. With `noteLocation`
// (a collector is active) a text report that was created is noted in the
// registry, and a file that could not be created is said on the debugger.
bool OpenReportFiles(const char* ownerModulePath, bool noteLocation);
// Records the text report's path under HKEY_CURRENT_USER and tells the
// debugger where the report goes. Called only for a text report that was
// created; when a file could not be created, the debugger is told so in one
// message instead.
void NoteReportLocation(const char* textFilePath);
// One record: its image and (unless `text` is null) its text, to both files
// at the same flush. False when neither file is open.
bool WriteRecordImageAndText(const BlockHeader* header, const char* text, std::size_t length);
// Append to one open file through the report buffers; false when the
// handle is 0 or invalid. The bytes reach the file at the next flush.
bool WriteHeaderImage(const BlockHeader* header);
bool WriteReportText(const char* text, std::size_t length);
// Writes what the report buffers hold to the open files. Called after every
// record outside a ReportBatch, at a batch's end and before a file closes,
// so that nothing stays behind in memory when the process ends.
void FlushReportFiles();
// Flushes, closes each open report file and sets its handle to 0 (an
// INVALID_HANDLE_VALUE stays).
void CloseReportFiles();
