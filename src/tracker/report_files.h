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
// one flush every kRecordsPerFlush records (when the next one begins, or
// sooner for texts far longer than usual; and at every record outside a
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

// Records per flush of the report buffers: about 1 MiB of images a write.
// Larger writes cost the kernel less per byte, up to a point: measured
// here, 2,048 and 4,096 records a flush took 10% less system time than
// 1,024, and 8,192 (4 MiB writes) twice as much.
inline constexpr std::size_t kRecordsPerFlush = 2048;

// True when both files are (or were already) set up. With `noteLocation`
// (a collector is active) a text report that was created is noted in the
// registry, and a file that could not be created is said on the debugger.
bool OpenReportFiles(const char* ownerModulePath, bool noteLocation);
// Records the text report's path under HKEY_CURRENT_USER and tells the
// debugger where the report goes. Called only for a text report that was
// created; when a file could not be created, the debugger is told so in one
// message instead.
void NoteReportLocation(const char* textFilePath);
// True when both files are set up (open, or failed for good), as
// OpenReportFiles answers at once.
inline bool ReportFilesSet() { return LeakImageFile != nullptr && LeakLogFile != nullptr; }
// One record, its text formatted in place: BeginRecord appends the image to
// the report buffers and answers kRecordSize bytes of them for the text, or
// null when the text file is not open; EndRecord counts the record with the
// `length` bytes of text written there (0 for none), which then reach the
// file at the same flush as the image. Nothing else is written to the
// files between the two; the text stays where it was written until the
// next record begins.
char* BeginRecord(const BlockHeader* header);
void EndRecord(std::size_t length);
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
