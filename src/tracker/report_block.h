// The one writer of per-block reports, and the one path of tracker messages
// to the debugger. Every buffer here comes from the run-time heap.
#pragma once

#include <cstddef>

#include "tracker/block_header.h"
#include "tracker/call_site_cache.h"
#include "tracker/report_lock.h"

enum RecordKind : int {
  MemoryLeak = 0,
  MemoryAccessViolation = 1,
  MemoryInUse = 2,
};

// Appends the header image to the ".mlk" file, formats the record, appends
// it to the ".log" file and sends it to the debugger. Null does nothing.
// Outside a ReportBatch both files hold the record when this returns.
void ReportBlock(BlockHeader* header, int kind);

// One report of many records (the teardown report): the files' writes
// collect in the report buffers until the batch ends, where they are
// flushed, and each call site is resolved once. Holds the report lock, so
// no other thread's record lands inside the batch.
class ReportBatch {
 public:
  ReportBatch();
  ~ReportBatch();
  ReportBatch(const ReportBatch&) = delete;
  ReportBatch& operator=(const ReportBatch&) = delete;

 private:
  ReportLockScope lock_;
  CallSiteCaching caching_;
};
// A 1024-byte malloc'd record text (caller frees), or null.
char* FormatRecord(const char* modulePath, const BlockHeader* header, int kind);
// One debugger message of exactly `length` bytes of `text`.
void DebugOutput(const char* text, std::size_t length);
// One debugger message of a whole NUL-terminated text.
void DebugText(const char* text);
// Path of the module that holds `address`, owned by the one-region cache.
const char* OwnerModuleName(const void* address);
// Closes each open report file and sets its handle to 0 (an
// INVALID_HANDLE_VALUE stays).
void CloseReportFiles();
// Frees the cached ProcessPath and OwnerModulePath (collector teardown).
void ReleaseReportCaches();
