// VQMemCollector: the tracker's reporting object. Its construction reads
// the settings and prepares reporting; its destruction is the leak report.
// All of its state is process-wide.
#pragma once

#include <atomic>
#include <cstdint>

#include "tracker/block_header.h"

class VQMemCollector {
 public:
  VQMemCollector();
  virtual ~VQMemCollector();
};

extern std::atomic<VQMemCollector*> ActiveCollector;
extern std::atomic<bool> TornDown;
extern std::atomic<bool> TeardownBannerArmed;
extern std::atomic<bool> LockReady;
extern uint8_t GuardPattern[kGuardSize];
extern char OwnName[512];

// The in-use dump: every live block on the debugger, then the totals line.
void DumpLiveBlocks();
// Steps of the tracked release once the collector is torn down, after the
// block was unlinked (banner, flag, record, closing when the list is empty).
void ReportReleaseAfterTeardown(BlockHeader* header);
// The number of ids handed out so far (the allocation count of the
// teardown report).
uint32_t GetLastId();
void DiscardSymbolResolver();
// Asks the collector's resolver, when it owns one, for the call site of
// `owner` (two 260-byte texts and a line); leaves them as given otherwise.
void ResolveCallSite(const void* owner, char* function, char* file, uint32_t* line);
