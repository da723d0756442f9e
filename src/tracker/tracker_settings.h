// TrackerSettings: the tracker's process-wide settings, read from the
// registry on first use, and the set-and-get interface over them.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win_types.h"

inline constexpr int32_t kModeNotRead = -1;
inline constexpr int32_t kModeOff = 0;
inline constexpr int32_t kModeHeaders = 1;
inline constexpr int32_t kModeGuardPages = 2;
inline constexpr int32_t kModeGuardedHeap = 3;
inline constexpr int32_t kModeGuardedRuntime = 4;
inline constexpr std::size_t kReportDirectorySize = 260;

struct TrackerSettings {
  // Fields are atomics with relaxed order: written without a lock by racing
  // first readers (who store the same values) and by the setters.
  std::atomic<int32_t> Mode{kModeNotRead};
  std::atomic<HANDLE> Heap{nullptr};
  std::atomic<uint64_t> FailSize{0};
  char ReportDirectory[kReportDirectorySize] = {};
  std::atomic<uint32_t> BreakId{0};
  std::atomic<uint64_t> PageSize{1};
};

extern TrackerSettings Settings;

bool TrackingEnabled();
bool ReadAppendSymbolServerPath();
inline int32_t GetMode() { return Settings.Mode.load(std::memory_order_acquire); }
bool IsPageGuardMode();
void SetMode(int32_t mode);
void SetFailSize(uint64_t size);
void SetBreakId(uint32_t id);
void SetBreakAllocationId(uint32_t id);  // the second entry point of SetBreakId
uint8_t* GetGuardPattern();
bool QueryPageSize(uint64_t* pageSize);

// Puts every field back to its load-time value (settings not read), so a
// test can read the registry afresh within one process.
void ResetTrackerSettings();
