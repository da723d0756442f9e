// VQMemCollector: the tracker's reporting object. Its construction reads
// the settings and prepares reporting; its destruction is the leak report.
// It drives the reporting: it walks the live lists, has each block reported
// (report_block.h), which names it and has the record writer format it
// (record_writer.h) and the report files write it (report_files.h); none
// of those calls back into the collector. All of its state is process-wide
// (collector_state.h).
#pragma once

#include <cstdint>

#include "tracker/block_header.h"
#include "tracker/collector_state.h"

class VQMemCollector {
 public:
  VQMemCollector();
  virtual ~VQMemCollector();
};

// The in-use dump: every live block on the debugger, then the totals line.
void DumpLiveBlocks();
// Steps of a release once the collector is torn down, after the block was
// unlinked, under the report lock (banner, flag, record, closing when no
// block is left).
void ReportReleaseAfterTeardown(BlockHeader* header);
// The number of ids handed out so far (the allocation count of the
// teardown report).
uint32_t GetLastId();
