// The collector's process-wide state, read by the reporting layers below it
// and by the entry points: which collector is active, whether the last one
// has torn down, whether LiveListLock exists, and the guard pattern. The
// collector (collector.cpp) is the only writer, but for LockReady, which
// the live list's first initialisation sets.
#pragma once

#include <atomic>
#include <cstdint>

#include "tracker/block_header.h"

class VQMemCollector;

extern std::atomic<VQMemCollector*> ActiveCollector;
extern std::atomic<bool> TornDown;
extern std::atomic<bool> TeardownBannerArmed;
extern std::atomic<bool> LockReady;
extern uint8_t GuardPattern[kGuardSize];
