// The real shim library unloaded while threads that allocated through it
// are still running: ports opened on several threads (one tracked record
// each, on the opening thread), some closed by other threads, some threads
// ended before the unload and some after it. The library must really go
// (no thread-local destructor or exit callback keeps it mapped or points
// into it), the threads that end after it must end cleanly, and the
// teardown report must list every leaked record once, in id order.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/modules.h"
#include "platform/spooler.h"
#include "tracker_test_support.h"

namespace {

using tracker_test::TrackerEnvironment;
using tracker_test::TrackerKey;

const std::string kShimPath = std::string(PORTSHIM_BIN_DIR) + "/libportshim.so";
const std::string kMonitorPath = std::string(PORTSHIM_FIXTURE_DIR) + "/tracker_port_fixture_monitor.so";

constexpr int kThreads = 8;
constexpr int kOpensEach = 40;

LONG QueryPm(HKEYMONITOR, LPCWSTR, PDWORD type, PBYTE data, PDWORD size, HANDLE) {
  std::u16string name(kMonitorPath.begin(), kMonitorPath.end());
  DWORD bytes = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
  if (size == nullptr || *size < bytes) return ERROR_MORE_DATA;
  std::memcpy(data, name.c_str(), bytes);
  *size = bytes;
  if (type != nullptr) *type = REG_SZ;
  return ERROR_SUCCESS;
}

int Fail(int code, const char* what) {
  std::fprintf(stderr, "check failed: %s\n", what);
  return code;
}

bool ShimMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libportshim.so") != std::string::npos) return true;
  }
  return false;
}

int UnloadWithThreadsInChild() {
  HMODULE shim = LoadLibraryA(kShimPath.c_str());
  if (shim == nullptr) return Fail(2, "load shim");
  auto initialize =
      reinterpret_cast<InitializePrintMonitor2Fn>(GetProcAddress(shim, "InitializePrintMonitor2"));
  if (initialize == nullptr) return Fail(3, "entry point");
  MONITORREG reg{};
  reg.cbSize = sizeof reg;
  reg.fpQueryValue = QueryPm;
  MONITORINIT init{};
  init.cbSize = sizeof init;
  init.pMonitorReg = &reg;
  init.bLocal = TRUE;
  HANDLE monitor = nullptr;
  MONITOR2* table = initialize(&init, &monitor);
  if (table == nullptr || table->pfnOpenPort == nullptr) return Fail(4, "initialise");

  std::mutex handoverLock;
  std::vector<std::vector<HANDLE>> handover(kThreads);
  std::barrier opened(kThreads);
  std::latch beforeUnload(kThreads);
  std::latch unloaded(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      WCHAR name[] = u"UnloadPort";
      for (int i = 0; i < kOpensEach; ++i) {
        HANDLE port = nullptr;
        if (!table->pfnOpenPort(monitor, name, &port)) continue;
        if (i % 4 == 0) {
          std::lock_guard<std::mutex> guard(handoverLock);
          handover[(t + 1) % kThreads].push_back(port);
        }
      }
      opened.arrive_and_wait();
      // Records another thread allocated, released on this one.
      for (HANDLE port : handover[t]) table->pfnClosePort(port);
      beforeUnload.count_down();
      if (t % 2 == 0) return;
      unloaded.wait();  // runs on, and ends, after the library is gone
    });
  }
  beforeUnload.wait();
  for (int t = 0; t < kThreads; t += 2) threads[t].join();
  if (!FreeLibrary(shim)) return Fail(5, "unload");
  if (dlopen(kShimPath.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) return Fail(6, "still loaded");
  if (ShimMapped()) return Fail(7, "still mapped");
  unloaded.count_down();
  for (int t = 1; t < kThreads; t += 2) threads[t].join();
  // A thread that starts and ends now finds nothing of the shim either.
  std::thread([] {}).join();
  return 0;
}

uint32_t IdOf(const std::string& record) {
  const size_t at = record.find(" id=\"");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(record.substr(at + 5)));
}

TEST(TrackerShimUnload, ThreadsThatOutliveTheLibraryAndEveryLeakReportedOnce) {
  if (access(kShimPath.c_str(), R_OK) != 0) GTEST_SKIP() << "no shim library at " << kShimPath;
  TrackerEnvironment environment;
  tracker_test::FreshChild child;
  TrackerKey key;
  key.SetNumber(u"TrackMemoryAllocation", 1);
  EXPECT_EXIT(_exit(UnloadWithThreadsInChild()), ::testing::ExitedWithCode(0), "");
  std::vector<uint32_t> ids;
  for (const std::string& message : environment.Messages()) {
    if (message.rfind("MemoryLeak ", 0) == 0) ids.push_back(IdOf(message));
  }
  EXPECT_EQ(TrackerEnvironment::CountContaining(environment.Messages(), "Starting memory allocation tracking reporting"), 1u);
  // Every port left open keeps at least its record.
  EXPECT_GE(ids.size(), static_cast<size_t>(kThreads * kOpensEach * 3 / 4));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "in id order across the threads";
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "each once";
}

}  // namespace
