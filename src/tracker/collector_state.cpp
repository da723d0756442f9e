// The collector's process-wide state, zero at load.
#include "tracker/collector_state.h"

std::atomic<VQMemCollector*> ActiveCollector{nullptr};
std::atomic<bool> TornDown{false};
std::atomic<bool> TeardownBannerArmed{false};
std::atomic<bool> LockReady{false};
uint8_t GuardPattern[kGuardSize];
