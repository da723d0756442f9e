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
#include "tracker/live_list.h"
#include "tracker/module_names.h"
#include "tracker/report_block.h"
#include "tracker/report_files.h"
#include "tracker/report_lock.h"
#include "tracker/symbol_resolver.h"
#include "tracker/tracker_settings.h"

std::atomic<VQMemCollector*> ActiveCollector{nullptr};
std::atomic<bool> TornDown{false};
std::atomic<bool> TeardownBannerArmed{false};
std::atomic<bool> LockReady{false};
// Written by every tracked allocation: kept off the line of the flags above,
// which every tracked call reads.
alignas(64) std::atomic<uint32_t> LastId{0};
uint8_t GuardPattern[kGuardSize];
char OwnName[512];

namespace {

constexpr char kStars[] = "****!!!!****!!!!****!!!!****";
constexpr char kNewLine[] = "\r\n";

// Owned by the collector; created, used and deleted under the report lock.
SymbolResolver* Resolver = nullptr;

void Banner(const char* title) {
  DebugText(kNewLine);
  DebugText(kStars);
  DebugText(title);
  DebugText(kStars);
  DebugText(kNewLine);
}

// Under the report lock, so that two constructions racing on two threads
// create one resolver between them, and no record resolves while it opens.
void OpenResolver() {
  ReportLockScope lock;
  if (Resolver != nullptr) return;
  Resolver = SymbolResolver::Create();
  if (Resolver == nullptr) return;
  if (!Resolver->OpenSymbolHandler()) {
    SymbolResolver::Destroy(Resolver);
    Resolver = nullptr;
    return;
  }
  if (ReadAppendSymbolServerPath() && SymbolProcess != nullptr) {
    Resolver->AppendSymbolPath(kBuiltInSymbolServer);
  }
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

// The body of the teardown report: names, one record per live block, the
// totals, closing of finished files and release of the caches.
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
    for (BlockHeader* block = LiveHead; block != nullptr; block = block->Next) {
      // The next header's bytes are on their way while this record is made:
      // the headers lie apart on the heap, and each one is copied whole.
      if (block->Next != nullptr) {
        const auto* next = reinterpret_cast<const char*>(block->Next);
        for (std::size_t at = 0; at < kBlockHeaderSize; at += 64) __builtin_prefetch(next + at);
      }
      total += block->Size;
      ReportBlock(block, MemoryLeak);
    }
  }
  FormattedLine("Total number of allocations tracked: %d\n", LastId.load());
  if (total != 0) {
    FormattedLine("Total leaked size: %d\n", total);
    DebugText("\r\n********** Memory was leaked **********\r\n");
  } else {
    DebugText("\r\n********** Clean System **********\r\n");
  }
  if (LiveHead == nullptr) CloseReportFiles();
  DiscardSymbolResolver();
  ReleaseReportCaches();
}

}  // namespace

VQMemCollector::VQMemCollector() {
  std::memset(GuardPattern, kGuardByte, sizeof GuardPattern);
  if (TrackingEnabled()) {
    EnsureLiveListLock();
    OpenResolver();
    FillOwnName();
  }
  TornDown = false;
  TeardownBannerArmed = false;
  ActiveCollector = this;
}

VQMemCollector::~VQMemCollector() {
  if (TrackingEnabled()) {
    // The whole report under the report lock, so that no record of another
    // thread lands between its banners. Nothing below takes LiveListLock:
    // the report walks the list without it, as at unload no other thread
    // is expected to allocate.
    ReportLockScope lock;
    Banner(" Starting memory allocation tracking reporting ");
    ReportLiveBlocksAtTeardown();
    Banner(" Completed memory allocation tracking reporting ");
  }
  if (LockReady.load()) {
    DeleteCriticalSection(&LiveListLock);
    LockReady = false;
    // The banner is armed before TornDown is published, so a release that
    // sees TornDown also sees the banner still to be written.
    TeardownBannerArmed = true;
    TornDown = true;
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
  if (LiveHead == nullptr) {
    CloseReportFiles();
    Banner(" Completed reporting of releases after tear down of VQMemCollector Object ");
  }
}

void DumpLiveBlocks() {
  if (IsDebuggerPresent()) DebugBreak();
  EnsureLiveListLock();
  EnterCriticalSection(&LiveListLock);
  {
    // Lock order: LiveListLock, then the report lock.
    ReportLockScope lock;
    CallSiteCaching caching;
    uint64_t total = 0;
    uint64_t count = 0;
    if (LiveHead != nullptr) {
      const char* path = OwnerModuleName(LiveHead->Owner);
      for (BlockHeader* block = LiveHead; block != nullptr; block = block->Next) {
        total += block->Size;
        ++count;
        char* text = FormatRecord(path, block, MemoryInUse);
        if (text == nullptr) continue;
        DebugText(text);
        std::free(text);
      }
    }
    char line[176];
    const int length = sprintf_s(line, sizeof line, "%llu allocations active, consuming %llu bytes\r\n",
                                 static_cast<unsigned long long>(count),
                                 static_cast<unsigned long long>(total));
    if (length > 0) DebugOutput(line, static_cast<std::size_t>(length));
  }
  LeaveCriticalSection(&LiveListLock);
}

// Provided, though nothing in the library calls them: the LastId getter and
// DiscardSymbolResolver belong to the tracker's interface (tests use them).
uint32_t GetLastId() { return LastId.load(); }

void DiscardSymbolResolver() {
  ReportLockScope lock;
  SymbolResolver::Destroy(Resolver);
  Resolver = nullptr;
}

void ResolveCallSite(const void* owner, char* function, char* file, uint32_t* line) {
  ReportLockScope lock;
  if (Resolver == nullptr) return;
  const auto address = reinterpret_cast<uintptr_t>(owner);
  if (FindCachedCallSite(address, function, file, line)) return;
  Resolver->Resolve(address, function, kPathSize, file, kPathSize, line);
  CacheCallSite(address, function, file, *line);
}
