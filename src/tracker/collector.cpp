// VQMemCollector: construction starts an active period of reporting; its
// destruction is the teardown report. After teardown every release is
// still reported, one record each, until the live list is empty. All
// state is process-wide.
#include "tracker/collector.h"

#include <cstdlib>
#include <cstring>

#include "platform/debugger.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "tracker/call_site_cache.h"
#include "tracker/call_sites.h"
#include "tracker/debug_output.h"
#include "tracker/live_list.h"
#include "tracker/live_walk.h"
#include "tracker/module_names.h"
#include "tracker/report_block.h"
#include "tracker/report_files.h"
#include "tracker/report_lock.h"
#include "tracker/thread_lists.h"
#include "tracker/tracker_settings.h"

namespace {

constexpr char kStars[] = "****!!!!****!!!!****!!!!****";
constexpr char kNewLine[] = "\r\n";

void Banner(const char* title) {
  DebugText(kNewLine);
  DebugText(kStars);
  DebugText(title);
  DebugText(kStars);
  DebugText(kNewLine);
}

void FillOwnName() {
  std::memset(OwnName, 0, sizeof OwnName);
  char* path = OwnModuleFileName();
  if (path != nullptr && strcpy_s(OwnName, sizeof OwnName, path) != 0) OwnName[0] = '\0';
  std::free(path);
}

// `value` is printed with %d: the low 32 bits as a signed decimal.
void FormattedLine(const char* format, uint64_t value) {
  char line[kPathSize];
  if (sprintf_s(line, sizeof line, format, static_cast<int>(static_cast<uint32_t>(value))) >= 0) {
    DebugText(line);
  }
}

// The body of the teardown report: names, one record per live block of
// every thread in id order, the totals, closing of finished files and
// release of the caches. Inside the teardown's walk.
void ReportLiveBlocksAtTeardown() {
  const char* processPath = ProcessPath();
  char* libraryPath = OwnModuleFileName();
  if (processPath != nullptr && libraryPath != nullptr) {
    DebugText("Process Name: ");
    DebugText(processPath);
    DebugText(kNewLine);
    DebugText("Current Module Name: ");
    DebugText(libraryPath);
    DebugText(kNewLine);
  }
  std::free(libraryPath);

  uint64_t total = 0;
  {
    // One batch: the records reach the files through the report buffers,
    // flushed at its end, and each call site is resolved once.
    ReportBatch batch;
    LiveBlocksInIdOrder blocks;
    for (BlockHeader* block = blocks.Next(); block != nullptr; block = blocks.Next()) {
      total += block->Size;
      ReportBlock(block, MemoryLeak);
    }
  }
  FormattedLine("Total number of allocations tracked: %d\n", IdsHandedOut());
  if (total != 0) {
    FormattedLine("Total leaked size: %d\n", total);
    DebugText("\r\n********** Memory was leaked **********\r\n");
  } else {
    DebugText("\r\n********** Clean System **********\r\n");
  }
  if (AllListsEmpty()) CloseReportFiles();
  DiscardSymbolResolver();
  ReleaseCallSiteCache();
  ReleaseReportCaches();
}

}  // namespace

VQMemCollector::VQMemCollector() {
  std::memset(GuardPattern, kGuardByte, sizeof GuardPattern);
  if (TrackingEnabled()) {
    EnsureLiveListLock();
    OpenCallSiteResolver();
    FillOwnName();
  }
  {
    // Under the report lock, where every list operation of the torn-down
    // state runs: none is halfway when the lists become their owners'
    // again, and each one that waited looks again.
    ReportLockScope lock;
    TornDown = false;
    TeardownBannerArmed = false;
    ListState.fetch_and(~kTornDown, std::memory_order_seq_cst);
  }
  ActiveCollector = this;
}

VQMemCollector::~VQMemCollector() {
  const bool tracking = TrackingEnabled();
  const bool lockReady = LockReady.load();
  if (tracking || lockReady) {
    // The whole report inside one walk, which holds the report lock: no
    // record of another thread lands between its banners, and no thread
    // that is still running changes a list under it. The torn-down state
    // begins before the walk ends, so no list operation runs in between.
    LiveWalk walk;
    if (tracking) {
      Banner(" Starting memory allocation tracking reporting ");
      ReportLiveBlocksAtTeardown();
      Banner(" Completed memory allocation tracking reporting ");
    }
    if (lockReady) {
      // The banner is armed before TornDown is published, so a release that
      // sees TornDown also sees the banner still to be written.
      TeardownBannerArmed = true;
      ListState.fetch_or(kTornDown, std::memory_order_seq_cst);
      TornDown = true;
    }
  }
  if (lockReady) {
    DeleteCriticalSection(&LiveListLock);
    LockReady = false;
  }
  ActiveCollector = nullptr;
}

void ReportReleaseAfterTeardown(BlockHeader* header) {
  if (header == nullptr) return;
  ReportLockScope lock;
  if (TeardownBannerArmed.exchange(false)) {
    Banner(" Reporting releases after tear down of VQMemCollector Object ");
  }
  header->ReleasedAfterTeardown = 1;
  ReportBlock(header, MemoryLeak);
  if (AllListsEmpty()) {
    CloseReportFiles();
    Banner(" Completed reporting of releases after tear down of VQMemCollector Object ");
  }
}

void DumpLiveBlocks() {
  if (IsDebuggerPresent()) DebugBreak();
  // The walk takes LiveListLock, then the report lock.
  LiveWalk walk;
  CallSiteCaching caching;
  HeldDebugSink sink;
  uint64_t total = 0;
  uint64_t count = 0;
  LiveBlocksInIdOrder blocks;
  BlockHeader* block = blocks.Next();
  // Every record carries the module of the first block.
  const char* path = block != nullptr ? OwnerModuleName(block->Owner) : nullptr;
  for (; block != nullptr; block = blocks.Next()) {
    total += block->Size;
    ++count;
    char* text = FormatRecord(path, block, MemoryInUse);
    if (text == nullptr) continue;
    DebugText(text);
    std::free(text);
  }
  char line[176];
  const int length = sprintf_s(line, sizeof line, "%llu allocations active, consuming %llu bytes\r\n",
                               static_cast<unsigned long long>(count),
                               static_cast<unsigned long long>(total));
  if (length > 0) DebugOutput(line, static_cast<std::size_t>(length));
}

// Provided, though nothing in the library calls it: the LastId getter
// belongs to the tracker's interface (tests use it), as does
// DiscardSymbolResolver (call_sites.h).
uint32_t GetLastId() { return static_cast<uint32_t>(IdsHandedOut()); }
