// ReportBlock: the one writer of per-block reports, driven by the
// collector, the guard check and the releases after teardown. It names the
// block's module and call site, has the record writer format the record,
// hands image and record to the report files together, and sends the
// record to the debugger. Every buffer here comes from the run-time heap.
#pragma once

#include "tracker/block_header.h"
#include "tracker/call_site_cache.h"
#include "tracker/debug_output.h"
#include "tracker/record_writer.h"
#include "tracker/report_lock.h"

// Appends the header image to the ".mlk" file and the record to the ".log"
// file (at the same flush) and sends the record to the debugger. Null does
// nothing. Outside a ReportBatch both files hold the record when this
// returns.
void ReportBlock(BlockHeader* header, int kind);

// One report of many records (the teardown report): the files' writes
// collect in the report buffers and reach the files in step, a batch of
// records at a time, the rest at the batch's end; each call site is
// resolved once, and the debugger's sink is looked up once. Holds the
// report lock, so no other thread's record lands inside the batch.
class ReportBatch {
 public:
  ReportBatch();
  ~ReportBatch();
  ReportBatch(const ReportBatch&) = delete;
  ReportBatch& operator=(const ReportBatch&) = delete;

 private:
  ReportLockScope lock_;
  CallSiteCaching caching_;
  HeldDebugSink sink_;
};

// A 1024-byte malloc'd record text (caller frees), or null; its call site
// resolved as ReportBlock resolves it.
char* FormatRecord(const char* modulePath, const BlockHeader* header, int kind);
