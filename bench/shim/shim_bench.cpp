// Cost of pfnWritePort of 64 bytes through the shim's monitor table, next
// to the same call made directly on the real monitor's own table in the
// same run: on one thread, on four threads with a port handle each, and on
// four threads sharing one handle. After the run a summary gives each
// case's shim cost as a multiple of the direct cost.
//
// The real monitor is the minimal one built beside this program, so the
// direct call is little more than an indirect call and the multiple shows
// what the shim adds: the handle check, the shared side of the upgrade
// gate and the look-up of the record's entry under the list lock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/strings.h"

namespace {

constexpr DWORD kWriteBytes = 64;
constexpr int kMaxThreads = 4;
const char16_t kShimFile[] = u"libportshim.so";
const char16_t kMonitorFile[] = u"libbench_shim_monitor.so";

enum class Path { Direct, Shim };
enum class Sharing { Own, Shared };

// One table and its ports: a handle per thread and one handle for all.
struct Side {
  HMODULE Module = nullptr;
  MONITOR2* Table = nullptr;
  HANDLE Monitor = nullptr;
  HANDLE Ports[kMaxThreads] = {};
  HANDLE SharedPort = nullptr;
};

Side gDirect;
Side gShim;
std::u16string gMonitorPath;

// The spooler's registry callback as far as the shim uses it: PM names the
// minimal monitor by its full path; every other value is absent.
LONG QueryValue(HKEYMONITOR, LPCWSTR pszValue, PDWORD pType, PBYTE pData, PDWORD pcbData,
                HANDLE) {
  if (pszValue == nullptr || WideCompare(pszValue, u"PM") != 0) return ERROR_FILE_NOT_FOUND;
  if (pcbData == nullptr) return ERROR_INVALID_PARAMETER;
  const DWORD bytes = static_cast<DWORD>((gMonitorPath.size() + 1) * sizeof(char16_t));
  const DWORD room = *pcbData;
  *pcbData = bytes;
  if (pType != nullptr) *pType = REG_SZ;
  if (pData == nullptr) return ERROR_SUCCESS;
  if (room < bytes) return ERROR_MORE_DATA;
  std::memcpy(pData, gMonitorPath.c_str(), bytes);
  return ERROR_SUCCESS;
}

MONITORREG gRegistry = [] {
  MONITORREG reg{};
  reg.cbSize = sizeof(MONITORREG);
  reg.fpQueryValue = QueryValue;
  return reg;
}();

// The key handle is only passed back to QueryValue, which ignores it; it
// must merely be non-null, as a spooler's would be.
int gRegistryRootTarget = 0;

MONITORINIT MakeInit() {
  MONITORINIT init{};
  init.cbSize = sizeof(MONITORINIT);
  init.hSpooler = nullptr;
  init.hckRegistryRoot = &gRegistryRootTarget;
  init.pMonitorReg = &gRegistry;
  init.bLocal = TRUE;
  init.pszServerName = nullptr;
  return init;
}

std::string Narrow(const std::u16string& wide) {
  std::string text;
  for (char16_t c : wide) text += c < 0x80 ? static_cast<char>(c) : '?';
  return text;
}

bool Fail(const char* what, const std::u16string& subject) {
  std::fprintf(stderr, "bench_shim: %s %s (last error %u)\n", what, Narrow(subject).c_str(),
               static_cast<unsigned>(GetLastError()));
  return false;
}

// This program's directory, where the build puts the shim and the monitor.
std::u16string ProgramDirectory() {
  WCHAR path[4096];
  DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  if (length == 0 || length >= 4096) return {};
  std::u16string text(path, length);
  size_t slash = text.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string() : text.substr(0, slash + 1);
}

bool LoadSide(Side& side, const std::u16string& path) {
  side.Module = LoadLibraryW(path.c_str());
  if (side.Module == nullptr) return Fail("cannot load", path);
  auto entry = reinterpret_cast<InitializePrintMonitor2Fn>(
      GetProcAddress(side.Module, "InitializePrintMonitor2"));
  if (entry == nullptr) return Fail("no InitializePrintMonitor2 in", path);
  MONITORINIT init = MakeInit();
  side.Table = entry(&init, &side.Monitor);
  if (side.Table == nullptr || side.Table->pfnWritePort == nullptr) {
    return Fail("initialisation refused by", path);
  }
  return true;
}

bool OpenPorts(Side& side, const char16_t* sideName) {
  for (int i = 0; i < kMaxThreads; ++i) {
    std::u16string name = std::u16string(u"Bench") + sideName + char16_t(u'0' + i);
    if (!side.Table->pfnOpenPort(side.Monitor, name.data(), &side.Ports[i])) {
      return Fail("cannot open port", name);
    }
  }
  std::u16string shared = std::u16string(u"Bench") + sideName + u"Shared";
  if (!side.Table->pfnOpenPort(side.Monitor, shared.data(), &side.SharedPort)) {
    return Fail("cannot open port", shared);
  }
  return true;
}

// The shim is initialised after the direct side has loaded the same file,
// so both use one mapping of the monitor and differ only by the shim.
bool SetUp() {
  std::u16string directory = ProgramDirectory();
  if (directory.empty()) return Fail("cannot find the program's directory", u"");
  gMonitorPath = directory + kMonitorFile;
  return LoadSide(gDirect, gMonitorPath) && LoadSide(gShim, directory + kShimFile) &&
         OpenPorts(gDirect, u"Direct") && OpenPorts(gShim, u"Shim");
}

void ClosePorts(Side& side) {
  if (side.Table == nullptr) return;
  for (HANDLE& port : side.Ports) {
    if (port != nullptr) side.Table->pfnClosePort(port);
    port = nullptr;
  }
  if (side.SharedPort != nullptr) side.Table->pfnClosePort(side.SharedPort);
  side.SharedPort = nullptr;
}

// The shim goes first: its unload gives back its own reference to the
// monitor, and the direct side's reference keeps the file mapped till last.
void TearDown() {
  for (Side* side : {&gShim, &gDirect}) {
    ClosePorts(*side);
    if (side->Table != nullptr && side->Table->pfnShutdown != nullptr) {
      side->Table->pfnShutdown(side->Monitor);
    }
    if (side->Module != nullptr) FreeLibrary(side->Module);
    *side = Side{};
  }
}

void WritePort64(benchmark::State& state, Path path, Sharing sharing) {
  const Side& side = path == Path::Shim ? gShim : gDirect;
  HANDLE port = sharing == Sharing::Shared ? side.SharedPort : side.Ports[state.thread_index()];
  auto write = side.Table->pfnWritePort;
  BYTE buffer[kWriteBytes] = {};
  DWORD written = 0;
  for (auto _ : state) {
    BOOL ok = write(port, buffer, kWriteBytes, &written);
    // Checked on every call, on both paths alike: a call that did not
    // reach the monitor would make the numbers meaningless.
    if (ok != TRUE || written != kWriteBytes) {
      state.SkipWithError("pfnWritePort failed or wrote short");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Register(const char* name, Path path, Sharing sharing) {
  auto* benchmark = benchmark::RegisterBenchmark(name, WritePort64, path, sharing);
  if (sharing == Sharing::Own) benchmark->Threads(1);
  benchmark->Threads(kMaxThreads)->UseRealTime();
}

void RegisterAll() {
  Register("Direct/own", Path::Direct, Sharing::Own);
  Register("Shim/own", Path::Shim, Sharing::Own);
  Register("Direct/shared", Path::Direct, Sharing::Shared);
  Register("Shim/shared", Path::Shim, Sharing::Shared);
}

// Collects every run's throughput by thread count, case and path while the
// console shows the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so that a saved run reads as plain text.
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      const std::string& name = run.run_name.function_name;
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      rates_[run.threads][name.substr(slash + 1)][name.substr(0, slash)] = rate->second.value;
    }
  }

  void PrintRatios() const {
    std::printf("\nCost of pfnWritePort (%u bytes) through the shim as a multiple of the direct call:\n",
                static_cast<unsigned>(kWriteBytes));
    for (const auto& [threads, byCase] : rates_) {
      for (const auto& [handles, byPath] : byCase) {
        auto direct = byPath.find("Direct");
        auto shim = byPath.find("Shim");
        if (direct == byPath.end() || shim == byPath.end() || shim->second <= 0) continue;
        std::printf("  threads %-2lld %-7s handles %8.2fx   (direct %.1f M calls/s, shim %.1f M calls/s)\n",
                    static_cast<long long>(threads), handles.c_str(), direct->second / shim->second,
                    direct->second / 1e6, shim->second / 1e6);
      }
    }
  }

 private:
  std::map<int64_t, std::map<std::string, std::map<std::string, double>>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // A registry store of its own, empty: the shim's tracker finds no
  // settings and stays off, whatever the user's store holds, so the run
  // measures forwarding alone and reads or writes nothing of the user's.
  unsetenv("PLATFORM_DEBUG_SINK");
  char storeTemplate[] = "/tmp/bench_shim_registry_XXXXXX";
  const char* store = mkdtemp(storeTemplate);
  if (store == nullptr) {
    std::perror("bench_shim: cannot create a registry directory");
    return 1;
  }
  setenv("PLATFORM_REGISTRY_DIR", store, 1);

  benchmark::Initialize(&argc, argv);
  int status = 1;
  if (!benchmark::ReportUnrecognizedArguments(argc, argv) && SetUp()) {
    RegisterAll();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    status = 0;
  }
  TearDown();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(store, ignored);
  return status;
}
