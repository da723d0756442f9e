// Time of the leak report at scale: the real shim is loaded with tracking
// on, N port handles are opened through it and left open (each leaves one
// live tracked record, as a spooler that drops its handles would), and the
// shim is unloaded. The unload runs the teardown report: one record per
// live block to the report files (and to the debugger, which is absent here
// as in a spooler nobody debugs). Next to it, in the same run, a program
// built with the leak sanitizer leaks as many blocks of the same size from
// one call site and times the sanitizer's leak check.
//
// The unload is the shim's detach (its handle lists are deleted, one tracked
// release per list node) followed by the teardown report. A second table
// times the teardown report alone: the tracker linked into this program
// reports N blocks it allocated itself, so the report's share of the unload
// can be told from the detach's.
//
// Every measurement runs in a fresh child process with a registry store,
// temporary directory and report directory of its own, so that each unload
// starts from a clean tracker and the user's settings play no part. The
// summary gives each case's time, its cost per block and its ratio to the
// sanitizer's time for the same number of leaks.
//
//   bench_report [--reps R] [--min N] [--max N] [--modes 1,3,2] [--pause S]
//
// --min and --max bound the block counts measured (of 1,000, 10,000 and
// 100,000), so that one case can be run alone.
//
// --pause S makes each child print its process id on standard error and
// wait S seconds before the unload, so that a profiler can attach to the
// unload alone (perf record -p PID).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "common/pm_registry.h"
#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/strings.h"
#include "tracker/block_header.h"
#include "tracker/collector.h"
#include "tracker/entry_points.h"

namespace {

namespace fs = std::filesystem;

const char kTrackerKey[] = "SOFTWARE\\Varnholt\\VAZadovevu";
constexpr double kLimitSeconds = 1.0;
constexpr long kGoalBlocks = 100000;
// Guard pages cost three mappings a block; the kernel's default limit of
// mappings per process leaves room for this many and a margin.
constexpr long kGuardPageMaxBlocks = 10000;

std::u16string& gMonitorPath = bench::MonitorPathValue();
int gPauseSeconds = 0;

// ---- the child: one unload ----

std::u16string Wide(const std::string& text) {
  std::u16string wide(text.size() + 1, u'\0');
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(),
                                        static_cast<int>(wide.size()));
  wide.resize(units > 0 ? static_cast<size_t>(units - 1) : 0);
  return wide;
}

bool WriteSettings(int mode, const std::string& reports) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTrackerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const DWORD value = static_cast<DWORD>(mode);
  const std::string location = reports + "/";
  bool done = RegSetValueExA(key, "TrackMemoryAllocation", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS &&
              RegSetValueExA(key, "TrackMemoryLogLocation", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(location.c_str()),
                             static_cast<DWORD>(location.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return done;
}

long long Nanoseconds(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// A registry store, temporary and report directory under `root` for this
// child, and the tracker's settings there; no debugger.
bool EnterScratch(int mode, const std::string& root) {
  const std::string store = root + "/reg";
  const std::string temp = root + "/tmp";
  const std::string reports = root + "/reports";
  for (const std::string& dir : {store, temp, reports}) fs::create_directory(dir);
  setenv("PLATFORM_REGISTRY_DIR", store.c_str(), 1);
  setenv("TMPDIR", temp.c_str(), 1);
  unsetenv("PLATFORM_DEBUG_SINK");
  unsetenv("PLATFORM_DEBUGGER_SIMULATE");
  return WriteSettings(mode, reports);
}

bool Answer(int out, long long firstNs, long long secondNs) {
  char answer[64];
  const int length = std::snprintf(answer, sizeof answer, "%lld %lld\n", firstNs, secondNs);
  return write(out, answer, static_cast<size_t>(length)) == length;
}

__attribute__((noinline)) const void* OwnerInThisProgram() { return __builtin_return_address(0); }

// Runs in the child: the tracker of this program reports `count` blocks of
// `size` bytes that it allocated from one call site; the answer is
// "0 report_ns".
int ReportAlone(int mode, long count, uint64_t size, const std::string& root, int out) {
  if (!EnterScratch(mode, root)) return 10;
  auto* collector = static_cast<VQMemCollector*>(std::malloc(sizeof(VQMemCollector)));
  if (collector == nullptr) return 11;
  new (collector) VQMemCollector();
  const void* owner = OwnerInThisProgram();
  for (long i = 0; i < count; ++i) {
    if (TrackedAllocate(size, 0, owner, nullptr) == nullptr) return 14;
  }
  const auto start = std::chrono::steady_clock::now();
  collector->~VQMemCollector();
  const auto end = std::chrono::steady_clock::now();
  return Answer(out, 0, Nanoseconds(start, end)) ? 0 : 16;
}

// Runs in the child; the answer goes to `out` as "open_ns unload_ns".
int UnloadWithLiveBlocks(int mode, long count, const std::string& root, const std::string& shim,
                         int out) {
  if (!EnterScratch(mode, root)) return 10;

  HMODULE module = LoadLibraryW(Wide(shim).c_str());
  if (module == nullptr) return 11;
  auto entry = reinterpret_cast<InitializePrintMonitor2Fn>(
      GetProcAddress(module, "InitializePrintMonitor2"));
  if (entry == nullptr) return 12;
  MONITORINIT init = bench::PmOnlyInit();
  HANDLE monitor = nullptr;
  MONITOR2* table = entry(&init, &monitor);
  if (table == nullptr || table->pfnOpenPort == nullptr) return 13;

  WCHAR name[] = u"BenchPort";
  const auto openStart = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    HANDLE port = nullptr;
    if (!table->pfnOpenPort(monitor, name, &port)) return 14;
  }
  if (gPauseSeconds > 0) {
    std::fprintf(stderr, "unloading in process %d in %d s\n", static_cast<int>(getpid()),
                 gPauseSeconds);
    sleep(static_cast<unsigned>(gPauseSeconds));
  }
  const auto unloadStart = std::chrono::steady_clock::now();
  if (!FreeLibrary(module)) return 15;
  const auto unloadEnd = std::chrono::steady_clock::now();
  return Answer(out, Nanoseconds(openStart, unloadStart), Nanoseconds(unloadStart, unloadEnd))
             ? 0
             : 16;
}

// ---- the parent ----

struct Unload {
  bool Ok = false;
  double OpenSeconds = 0;
  double UnloadSeconds = 0;
  long Records = 0;     // MemoryLeak records in the text report
  long Images = 0;      // header images in the binary report
  uint64_t Size = 0;    // the first block's user size
  std::string Failure;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts what the unload left in the report directory.
void ReadReports(const std::string& reports, Unload& result) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(reports, ignored)) {
    const std::string path = entry.path().string();
    const std::string text = ReadAll(path);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".log") == 0) {
      for (size_t at = text.find("MemoryLeak "); at != std::string::npos;
           at = text.find("MemoryLeak ", at + 1)) {
        ++result.Records;
      }
    } else if (path.size() > 4 && path.compare(path.size() - 4, 4, ".mlk") == 0) {
      result.Images += static_cast<long>(text.size() / kBlockHeaderSize);
      if (text.size() >= kBlockHeaderSize) {
        std::memcpy(&result.Size, text.data() + offsetof(BlockHeader, Size), sizeof result.Size);
      }
    }
  }
}

enum class Subject { Unload, ReportAlone };

Unload Measure(Subject subject, int mode, long count, const std::string& shim, uint64_t size) {
  Unload result;
  char pattern[] = "/tmp/bench_report_XXXXXX";
  const char* root = mkdtemp(pattern);
  if (root == nullptr) {
    result.Failure = "cannot create a scratch directory";
    return result;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    result.Failure = "no pipe";
    return result;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    _exit(subject == Subject::Unload ? UnloadWithLiveBlocks(mode, count, root, shim, fds[1])
                                     : ReportAlone(mode, count, size, root, fds[1]));
  }
  close(fds[1]);
  std::string answer;
  char buffer[128];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  long long openNs = 0, unloadNs = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(answer.c_str(), "%lld %lld", &openNs, &unloadNs) != 2) {
    result.Failure = "child failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  } else {
    result.Ok = true;
    result.OpenSeconds = static_cast<double>(openNs) / 1e9;
    result.UnloadSeconds = static_cast<double>(unloadNs) / 1e9;
    ReadReports(std::string(root) + "/reports", result);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return result;
}

// The sanitizer's check time for `count` leaks of `size` bytes, or a
// negative value when its program cannot run.
double MeasureSanitizer(const std::string& leaker, long count, uint64_t size) {
  if (access(leaker.c_str(), X_OK) != 0) return -1;
  char pattern[] = "/tmp/bench_report_lsan_XXXXXX";
  const char* root = mkdtemp(pattern);
  if (root == nullptr) return -1;
  // The sanitizer writes its report to a file, as the tracker does, and
  // symbolises the one call site with its own symbolizer.
  const std::string command = "LSAN_OPTIONS='log_path=" + std::string(root) +
                              "/lsan:exitcode=0' '" + leaker + "' " + std::to_string(count) + " " +
                              std::to_string(size);
  double seconds = -1;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    long long ns = 0;
    int leaked = 0;
    if (std::fscanf(pipe, "%lld %d", &ns, &leaked) == 2 && leaked != 0) {
      seconds = static_cast<double>(ns) / 1e9;
    }
    pclose(pipe);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return seconds;
}

std::string LsanText(double lsan) {
  char text[32] = "n/a";
  if (lsan > 0) std::snprintf(text, sizeof text, "%.1f", lsan * 1e3);
  return text;
}

std::string Versus(double seconds, double lsan) {
  char text[32] = "n/a";
  if (lsan > 0) std::snprintf(text, sizeof text, "%.2fx", seconds / lsan);
  return text;
}

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string ProgramDirectory() {
  std::error_code failure;
  fs::path self = fs::read_symlink("/proc/self/exe", failure);
  return failure ? std::string(".") : self.parent_path().string();
}

struct Options {
  int Reps = 3;
  long Min = 0;
  long Max = kGoalBlocks;
  std::vector<int> Modes = {1, 3, 2};
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--reps") {
      options.Reps = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--min") {
      options.Min = std::atol(value.c_str());
    } else if (arg == "--max") {
      options.Max = std::atol(value.c_str());
    } else if (arg == "--pause") {
      gPauseSeconds = std::max(0, std::atoi(value.c_str()));
    } else if (arg == "--modes") {
      options.Modes.clear();
      for (char c : value) {
        if (c >= '1' && c <= '4') options.Modes.push_back(c - '0');
      }
    } else {
      return false;
    }
  }
  return !options.Modes.empty() && options.Max > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--reps R] [--min N] [--max N] [--modes 1,3,2] [--pause S]\n",
                 argv[0]);
    return 2;
  }
  const std::string directory = ProgramDirectory();
  const std::string shim = directory + "/libportshim.so";
  const std::string leaker = directory + "/bench_report_lsan_leaker";
  gMonitorPath = Wide(directory + "/libbench_report_monitor.so");

  std::printf("Unloading the shim with N live tracked blocks (one port record each), %d run(s) "
              "each, medians;\nLeakSanitizer: one leak check of N leaked blocks of the same size "
              "from one call site.\n\n",
              options.Reps);
  std::printf("%-5s %8s %12s %10s %12s %12s  %s\n", "mode", "blocks", "unload ms", "us/block",
              "LSan ms", "vs LSan", "records");
  struct Row {
    int Mode;
    long Count;
    uint64_t Size;
    double Lsan;
  };
  std::vector<Row> rows;
  bool goalsMet = true;
  bool goalMeasured = false;
  for (int mode : options.Modes) {
    for (long count : {1000L, 10000L, 100000L}) {
      if (count < options.Min || count > options.Max) continue;
      if (mode == 2 && count > kGuardPageMaxBlocks) continue;
      std::vector<double> unloads, sanitizer;
      Unload last;
      for (int rep = 0; rep < options.Reps; ++rep) {
        last = Measure(Subject::Unload, mode, count, shim, 0);
        if (!last.Ok) break;
        unloads.push_back(last.UnloadSeconds);
        const double lsan = MeasureSanitizer(leaker, count, last.Size != 0 ? last.Size : 64);
        if (lsan > 0) sanitizer.push_back(lsan);
      }
      if (!last.Ok) {
        std::printf("%-5d %8ld  %s\n", mode, count, last.Failure.c_str());
        goalsMet = false;
        continue;
      }
      const double unload = Median(unloads);
      const double lsan = Median(sanitizer);
      rows.push_back({mode, count, last.Size != 0 ? last.Size : 64, lsan});
      std::printf("%-5d %8ld %12.1f %10.2f %12s %12s  %ld text, %ld images\n", mode, count,
                  unload * 1e3, unload * 1e6 / static_cast<double>(count),
                  LsanText(lsan).c_str(), Versus(unload, lsan).c_str(), last.Records,
                  last.Images);
      std::fflush(stdout);
      if (last.Records < count || last.Images < count) goalsMet = false;
      if (count == kGoalBlocks) {
        goalMeasured = true;
        if (unload > kLimitSeconds || (lsan > 0 && unload > lsan)) goalsMet = false;
      }
    }
  }

  std::printf("\nThe teardown report alone (the tracker in this program reports N blocks of the "
              "same size it allocated itself;\nthe rest of an unload is the shim's detach), "
              "against the same LeakSanitizer times:\n\n");
  std::printf("%-5s %8s %12s %10s %12s %12s  %s\n", "mode", "blocks", "report ms", "us/block",
              "LSan ms", "vs LSan", "records");
  for (const Row& row : rows) {
    std::vector<double> reports;
    Unload last;
    for (int rep = 0; rep < options.Reps; ++rep) {
      last = Measure(Subject::ReportAlone, row.Mode, row.Count, shim, row.Size);
      if (!last.Ok) break;
      reports.push_back(last.UnloadSeconds);
    }
    if (!last.Ok) {
      std::printf("%-5d %8ld  %s\n", row.Mode, row.Count, last.Failure.c_str());
      continue;
    }
    const double report = Median(reports);
    std::printf("%-5d %8ld %12.1f %10.2f %12s %12s  %ld text, %ld images\n", row.Mode, row.Count,
                report * 1e3, report * 1e6 / static_cast<double>(row.Count),
                LsanText(row.Lsan).c_str(), Versus(report, row.Lsan).c_str(), last.Records,
                last.Images);
    std::fflush(stdout);
  }

  std::printf("\nGoal: %ld blocks unload within LeakSanitizer's time (ratio <= 1.00x) and within "
              "%.1f s: %s\n",
              kGoalBlocks, kLimitSeconds,
              !goalMeasured ? "not measured in this run" : goalsMet ? "met" : "NOT met");
  return 0;
}
