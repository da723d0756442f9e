// Steps of the collector that a changed line would otherwise get past: the
// symbol-server entry appended at construction, the resolver dropped when
// its symbol handler cannot be opened, the process and module name lines
// of the teardown report, and the report writer's buffers, which must lose
// nothing when the process ends right after a record. Each case runs in a
// child process with its own registry store, directory and debugger sink.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/symbols.h"
#include "reports/report_test_support.h"
#include "tracker/collector.h"
#include "tracker/entry_points.h"
#include "tracker/live_list.h"
#include "tracker/report_files.h"
#include "tracker/symbol_resolver.h"

// Opens of the process's mapping list, counted while Counting is set. The
// platform library's calls of open() reach this definition: the program's
// own symbol comes first. It forwards to the kernel unchanged.
namespace {
std::atomic<bool> CountingMapsOpens{false};
std::atomic<int> MapsOpens{0};
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (CountingMapsOpens.load() && std::strcmp(path, "/proc/self/maps") == 0) {
    MapsOpens.fetch_add(1);
  }
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

using namespace reports_test;
using test_support::FilesIn;
using test_support::ReadAll;
using test_support::ReadLines;

const char kTextBanner[] = "\r\n******* Leak Report *******\r\n";

// A code address of this program for the blocks' owner, so that a working
// resolver has a real name to give.
__attribute__((noinline)) const void* CallSite() { return __builtin_return_address(0); }

bool SetNumber(const char* name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnholt\\VAZadovevu", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool done = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value) == ERROR_SUCCESS;
  RegCloseKey(key);
  return done;
}

struct SymbolServerCase {
  const char* name;
  int setting;  // AppendQRTSymbolServerPath; -1: absent
  bool tracking;
  const char* expectedPath;  // the handler's search path after construction; null: no handler
};

TEST(ReportsCollector, ConstructionAppendsTheSymbolServerEntryWhenTheSettingIsOn) {
  const std::string appended = std::string(";") + kBuiltInSymbolServer;
  const SymbolServerCase cases[] = {
      {"setting on", 1, true, appended.c_str()},
      {"setting off", 0, true, ""},
      {"setting absent", -1, true, ""},
      {"tracking off", 1, false, nullptr},
  };
  for (const SymbolServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildPlaces places;
    const ChildResult child = RunChild([&] {
      places.Enter();
      if (c.tracking && !ConfigureTracking(1)) return 3;
      if (c.setting >= 0 && !SetNumber("AppendQRTSymbolServerPath", static_cast<DWORD>(c.setting))) {
        return 4;
      }
      auto* collector = new VQMemCollector();
      char path[kSymbolPathSize] = "";
      const bool open = SymbolProcess != nullptr;
      Fact("open", open ? "yes" : "no");
      if (open && !SymGetSearchPath(SymbolProcess, path, sizeof path)) return 5;
      Fact("path", path);
      delete collector;
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.facts.at("open"), c.expectedPath != nullptr ? "yes" : "no");
    if (c.expectedPath != nullptr) {
      EXPECT_EQ(child.facts.at("path"), c.expectedPath);
    }
  }
}

struct ResolverCase {
  const char* name;
  bool failOpen;  // the first SymInitialize fails
};

// A resolver whose handler could not be opened at construction is dropped:
// its records carry no call site even though a later open would succeed.
TEST(ReportsCollector, ResolverIsDroppedWhenItsHandlerCannotBeOpened) {
  const ResolverCase cases[] = {{"handler opened", false}, {"handler refused once", true}};
  for (const ResolverCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildPlaces places;
    const ChildResult child = RunChild([&] {
      places.Enter();
      if (!ConfigureTracking(1)) return 3;
      if (c.failOpen && !InjectFault("SymInitialize", 0, ERROR_NOT_ENOUGH_MEMORY)) return 4;
      auto* collector = new VQMemCollector();
      Fact("open", SymbolProcess != nullptr ? "yes" : "no");
      if (TrackedAllocate(40, 0, CallSite(), nullptr) == nullptr) return 5;
      delete collector;
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.facts.at("open"), c.failOpen ? "no" : "yes");
    std::vector<std::string> records;
    for (const std::string& m : SinkMessages(places.sink)) {
      if (m.rfind("MemoryLeak ", 0) == 0) records.push_back(m);
    }
    ASSERT_EQ(records.size(), 1u);
    const bool unnamed = records[0].find(" function=\"\" file=\"\" line=\"0\" ") != std::string::npos;
    EXPECT_EQ(unnamed, c.failOpen) << records[0];
  }
}

struct NamesCase {
  const char* name;
  int failingCall;  // which GetModuleFileNameA of the teardown fails; -1: none
};

// The teardown report names the process and this library only when both
// paths can be had: the process path is asked first, then the library's.
TEST(ReportsCollector, ProcessAndModuleLinesNeedBothPaths) {
  const NamesCase cases[] = {
      {"both paths", -1}, {"process path missing", 0}, {"library path missing", 1}};
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildPlaces places;
    const ChildResult child = RunChild([&] {
      places.Enter();
      if (!ConfigureTracking(1)) return 3;
      auto* collector = new VQMemCollector();
      if (c.failingCall >= 0 &&
          !InjectFault("GetModuleFileNameA", static_cast<DWORD>(c.failingCall),
                       ERROR_INVALID_HANDLE)) {
        return 4;
      }
      delete collector;
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string stars = "****!!!!****!!!!****!!!!****";
    std::vector<std::string> expected = {"\r\n", stars,
                                         " Starting memory allocation tracking reporting ", stars,
                                         "\r\n"};
    if (c.failingCall < 0) {
      expected.insert(expected.end(), {"Process Name: ", self, "\r\n", "Current Module Name: ",
                                       self, "\r\n"});
    }
    expected.insert(expected.end(), {"Total number of allocations tracked: 0\n",
                                     "\r\n********** Clean System **********\r\n", "\r\n", stars,
                                     " Completed memory allocation tracking reporting ", stars,
                                     "\r\n"});
    EXPECT_EQ(SinkMessages(places.sink), expected);
  }
}

struct MapsCase {
  const char* name;
  uint32_t mode;
};

// The end of the mapping that holds this program's code: an owner there
// lies far from the module's base, where a region measured from the base
// would not reach.
uintptr_t EndOfCodeMapping() {
  const auto code = reinterpret_cast<uintptr_t>(&CallSite);
  for (const std::string& line : ReadLines("/proc/self/maps")) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && code >= start && code < end) {
      return end;
    }
  }
  return 0;
}

// The owner module of every record is found through a cache of the region
// around the last owner: a teardown report of many blocks with one owner
// reads the process's mapping list once, not once per record, also when
// guard pages add three mappings per block to that list. The owner lies at
// the end of the program's code, as the shim's call sites lie far from the
// shim's base.
TEST(ReportsCollector, TeardownReportReadsTheMappingListOnceNotPerRecord) {
  constexpr int kBlocks = 200;
  const MapsCase cases[] = {{"headers", 1}, {"guard pages", 2}, {"guard areas", 3}};
  for (const MapsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildPlaces places;
    const ChildResult child = RunChild([&] {
      places.Enter();
      if (!ConfigureTracking(c.mode)) return 3;
      auto* collector = new VQMemCollector();
      const uintptr_t end = EndOfCodeMapping();
      if (end == 0) return 5;
      const auto* owner = reinterpret_cast<const void*>(end - 16);
      for (int i = 0; i < kBlocks; ++i) {
        if (TrackedAllocate(40, 0, owner, nullptr) == nullptr) return 4;
      }
      unsetenv("PLATFORM_DEBUG_SINK");
      CountingMapsOpens = true;
      collector->~VQMemCollector();
      CountingMapsOpens = false;
      Fact("opens", std::to_string(MapsOpens.load()));
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_LE(std::stoi(child.facts.at("opens")), 1);
    const std::vector<std::string> files = FilesIn(places.tmp);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(ReadAll(places.tmp + files[0]).size(), kBlocks * kBlockHeaderSize);
  }
}

enum class Ending { AfterViolations, AfterTeardown };

struct EndingCase {
  const char* name;
  Ending ending;
  int blocks;
};

// The process ends with _exit right after its records: no exit-time handler
// and no destructor runs, so whatever the writer still held in memory would
// be lost. Several hundred records exceed the writer's buffers, so both the
// flushes of full buffers and the last partial one are covered.
TEST(ReportsCollector, ProcessEndingRightAfterTheRecordsLosesNothing) {
  const EndingCase cases[] = {
      {"one guard violation", Ending::AfterViolations, 1},
      {"many guard violations", Ending::AfterViolations, 300},
      {"teardown report of many leaks", Ending::AfterTeardown, 300},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildPlaces places;
    const ChildResult child = RunChild([&] {
      places.Enter();
      if (!ConfigureTracking(3)) return 3;
      auto* collector = new VQMemCollector();
      std::vector<void*> blocks;
      for (int i = 0; i < c.blocks; ++i) {
        auto* block = static_cast<uint8_t*>(TrackedAllocate(40, 0, CallSite(), nullptr));
        if (block == nullptr) return 4;
        blocks.push_back(block);
      }
      if (c.ending == Ending::AfterViolations) {
        for (void*& block : blocks) {
          static_cast<uint8_t*>(block)[40] = 0x41;
          TrackedRelease(&block, 0);
        }
      } else {
        collector->~VQMemCollector();
      }
      // No flush, no close, no exit-time handler: the files must be whole.
      _exit(0);
    });
    ASSERT_EQ(child.status, 0);
    const std::vector<std::string> files = FilesIn(places.tmp);
    ASSERT_EQ(files.size(), 2u);
    const std::string images = ReadAll(places.tmp + files[0]);
    EXPECT_EQ(images.size(), c.blocks * kBlockHeaderSize);
    const std::string text = ReadAll(places.tmp + files[1]);
    ASSERT_EQ(text.compare(0, sizeof kTextBanner - 1, kTextBanner), 0);
    const char* kind =
        c.ending == Ending::AfterViolations ? "MemoryAccessViolation " : "MemoryLeak ";
    std::vector<std::string> onDebugger;
    for (const std::string& m : SinkMessages(places.sink)) {
      if (m.rfind(kind, 0) == 0) onDebugger.push_back(m);
    }
    ASSERT_EQ(onDebugger.size(), static_cast<size_t>(c.blocks));
    std::string expected = kTextBanner;
    for (const std::string& record : onDebugger) expected += record;
    EXPECT_EQ(text, expected) << "the text report differs from the records sent";
  }
}

// The owner-module cache forgets its region with its name at teardown: a
// block whose owner lies in another module than the tracker (here the
// platform library) is named after that module at teardown and again when
// it is released after teardown, rather than after this program, which a
// kept region with a forgotten name would fall back to.
TEST(ReportsCollector, TheOwnerModuleIsNamedAgainAfterTeardown) {
  Dl_info platform{};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&OutputDebugStringA), &platform), 0);
  const std::string platformName = std::string(platform.dli_fname).substr(
      std::string(platform.dli_fname).rfind('/') + 1);
  ChildPlaces places;
  const ChildResult child = RunChild([&] {
    places.Enter();
    if (!ConfigureTracking(1)) return 3;
    auto* collector = new VQMemCollector();
    void* block = TrackedAllocate(40, 0, reinterpret_cast<const void*>(&OutputDebugStringA), nullptr);
    if (block == nullptr) return 4;
    delete collector;
    TrackedRelease(&block, 0);
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  std::vector<std::string> modules;
  for (const std::string& m : SinkMessages(places.sink)) {
    if (m.rfind("MemoryLeak ", 0) != 0) continue;
    const size_t at = m.find("module=\"") + 8;
    modules.push_back(m.substr(at, m.find('"', at) - at));
  }
  EXPECT_EQ(modules, (std::vector<std::string>{platformName, platformName}))
      << "the record at teardown, then the release after it";
}

}  // namespace
