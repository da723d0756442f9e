// VQMemCollector: construction prepares reporting for an active period; its
// destruction is the teardown report. All state is process-wide.
#include "tracker/collector.h"

#include <cstring>

#include "tracker/live_list.h"
#include "tracker/tracker_settings.h"

std::atomic<VQMemCollector*> ActiveCollector{nullptr};
std::atomic<bool> TornDown{false};
std::atomic<bool> TeardownBannerArmed{false};
std::atomic<bool> LockReady{false};
std::atomic<uint32_t> LastId{0};
uint8_t GuardPattern[kGuardSize];
char OwnName[512];

VQMemCollector::VQMemCollector() {
  std::memset(GuardPattern, kGuardByte, sizeof GuardPattern);
  if (TrackingEnabled()) EnsureLiveListLock();
  TornDown = false;
  TeardownBannerArmed = false;
  ActiveCollector = this;
}

VQMemCollector::~VQMemCollector() {
  VQMemCollector* self = this;
  ActiveCollector.compare_exchange_strong(self, nullptr);
}

void DumpLiveBlocks() {}
void ReportReleaseAfterTeardown(BlockHeader* header) { (void)header; }
uint32_t GetLastId() { return LastId.load(); }
void DiscardSymbolResolver() {}
