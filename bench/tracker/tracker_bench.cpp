// bench_tracker: 64-byte allocate-and-release pairs with a window of 16
// live blocks per thread, through the tracker's entry points in each mode,
// next to malloc/free, each mode's floor (the same raw block, zero fill,
// guard fills and guard scans without the tracker), a guard-page allocator
// that maps one block per allocation, and (from side programs) malloc/free
// under the address sanitizer and under the leak sanitizer, all in one run
// on 1, 2, 4 and 8 threads. It prints each result as time per pair and as
// pairs per second, then each mode against every other at every thread
// count, then each goal with the ratio measured for it. Each figure is the
// best of three rounds, each round the median of five runs.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pair_loop.h"
#include "platform/memory.h"
#include "portshim_version.h"
#include "tracker/block_header.h"
#include "tracker/entry_points.h"
#include "tracker/tracker_settings.h"
#include "usage_errors.h"

namespace {

using pair_bench::Allocator;
using pair_bench::Result;

constexpr char kProgram[] = "bench_tracker";
constexpr int kThreadCounts[] = {1, 2, 4, 8};
constexpr int kCounts = sizeof kThreadCounts / sizeof kThreadCounts[0];
constexpr int kRounds = 3;

// ---- the tracker through the entry points the operators call ----

void* TrackerAllocate(std::size_t size) { return AllocateEntry(size, 1, __builtin_return_address(0)); }
void TrackerRelease(void* block) { ReleaseEntry(block, 1); }

// Binds the tracked implementations directly: the collector, the registry
// and the report are not part of the cost of a pair.
void UseMode(int32_t mode) {
  SetMode(mode);
  TrackingEnabled();
  BoundAllocate.store(TrackedAllocate);
  BoundRelease.store(TrackedRelease);
}

// ---- each mode's floor: what its pair must do whatever the tracker saves ----

constexpr std::size_t RoundUp16(std::size_t value) { return (value + 15) & ~std::size_t{15}; }

// The raw block of the header strategy for a block of `size`, with or
// without its guards, as block_allocator.cpp lays it out.
constexpr std::size_t RawTotal(std::size_t size, bool guarded) {
  return RoundUp16(size + kBlockHeaderSize + (guarded ? kGuardSize : 0)) + 16;
}

// Through the run-time library, as the tracker fills and compares: the
// string instructions the compiler puts inline for constant lengths take
// longer to start than the library's vector loops.
void Fill(void* target, int byte, std::size_t length) {
  __asm__("" : "+r"(length));
  std::memset(target, byte, length);
}
bool Same(const void* a, const void* b, std::size_t length) {
  __asm__("" : "+r"(length));
  return std::memcmp(a, b, length) == 0;
}

// Mode 1: a zero-filled heap block of the raw size, header and user data
// cleared. Mode 3: the same with guards, the visible bytes cleared, both
// guards filled, and both scanned at release. Mode 4: a run-time heap
// block of the raw size, guards filled and scanned, nothing cleared.
template <int Mode>
void* FloorAllocate(std::size_t size) {
  constexpr bool guarded = Mode != 1;
  const std::size_t total = RawTotal(size, guarded);
  auto* raw = static_cast<uint8_t*>(Mode == 4 ? std::malloc(total)
                                              : HeapAllocInline(GetProcessHeap(), 0, total));
  if (raw == nullptr) return nullptr;
  uint8_t* header = raw + 8;
  uint8_t* user = header + kBlockHeaderSize;
  if (Mode == 1) Fill(header, 0, kBlockHeaderSize + size);
  if (Mode == 3) {
    Fill(header, 0, offsetof(BlockHeader, HeadGuard));
    Fill(user, 0, size);
  }
  if (guarded) {
    Fill(header + offsetof(BlockHeader, HeadGuard), kGuardByte, kGuardSize);
    Fill(user + size, kGuardByte, kGuardSize);
  }
  return user;
}

template <int Mode>
void FloorRelease(void* block) {
  if (block == nullptr) return;
  uint8_t* header = static_cast<uint8_t*>(block) - kBlockHeaderSize;
  uint8_t* raw = header - 8;
  if (Mode != 1) {
    static uint8_t intact[kGuardSize];
    if (intact[0] != kGuardByte) std::memset(intact, kGuardByte, sizeof intact);
    volatile bool intactBoth = Same(header + offsetof(BlockHeader, HeadGuard), intact, kGuardSize) &&
                               Same(static_cast<uint8_t*>(block) + pair_bench::kBlockSize, intact, kGuardSize);
    (void)intactBoth;
  }
  if (Mode == 4) {
    std::free(raw);
  } else {
    HeapFreeInline(GetProcessHeap(), 0, raw);
  }
}

// ---- the guard-page reference: one mapping per block ----

std::size_t Page() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The block's pages and one no-access page behind them; the block ends
// where that page begins. Blocks are smaller than a page here, so the
// mapping starts at the block's own page.
void* GuardPageAllocate(std::size_t size) {
  const std::size_t rounded = RoundUp16(size);
  auto* base = static_cast<unsigned char*>(
      mmap(nullptr, 2 * Page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (base == MAP_FAILED) return nullptr;
  if (mprotect(base + Page(), Page(), PROT_NONE) != 0) {
    munmap(base, 2 * Page());
    return nullptr;
  }
  return base + Page() - rounded;
}

void GuardPageRelease(void* block) {
  if (block == nullptr) return;
  const auto address = reinterpret_cast<uintptr_t>(block) & ~(Page() - 1);
  munmap(reinterpret_cast<void*>(address), 2 * Page());
}

// ---- the sanitizer sides ----

std::string SidePath(const char* name) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  self[length] = '\0';
  std::string path(self);
  return path.substr(0, path.rfind('/') + 1) + name;
}

struct Row {
  const char* Name;
  std::optional<Result> Results[kCounts];
};

// The lower time per pair and the higher rate of the two.
void KeepBest(std::optional<Result>& best, const Result& result) {
  if (!best) {
    best = result;
    return;
  }
  best->NanosecondsPerPair = std::min(best->NanosecondsPerPair, result.NanosecondsPerPair);
  best->PairsPerSecond = std::max(best->PairsPerSecond, result.PairsPerSecond);
}

// Runs a side program once for every thread count; false when there is
// none beside this program or it failed.
bool RunSide(const char* name, double seconds, Row& row) {
  const std::string path = SidePath(name);
  if (path.empty() || access(path.c_str(), X_OK) != 0) return false;
  std::string command = "'" + path + "' " + std::to_string(seconds);
  for (int threads : kThreadCounts) command += " " + std::to_string(threads);
  // The sanitizers' reports at exit are not part of the figures.
  command = "ASAN_OPTIONS=detect_leaks=0 LSAN_OPTIONS=detect_leaks=0 " + command;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  int threads = 0;
  double nanoseconds = 0;
  double rate = 0;
  bool any = false;
  while (std::fscanf(pipe, " threads %d ns_per_pair %lf pairs_per_second %lf", &threads, &nanoseconds,
                     &rate) == 3) {
    for (int i = 0; i < kCounts; ++i) {
      if (kThreadCounts[i] == threads) {
        KeepBest(row.Results[i], Result{nanoseconds, rate});
        any = true;
      }
    }
  }
  return pclose(pipe) == 0 && any;
}

// ---- the report ----

// How much faster `of` runs than `against` with the same number of
// threads: the ratio of all threads' pairs per second.
std::optional<double> Speed(const Row& of, const Row& against, int at) {
  if (!of.Results[at] || !against.Results[at]) return std::nullopt;
  return of.Results[at]->PairsPerSecond / against.Results[at]->PairsPerSecond;
}

// All threads' pairs per second at 8 threads against 1 thread's.
std::optional<double> Scaling(const Row& row) {
  if (!row.Results[0] || !row.Results[kCounts - 1]) return std::nullopt;
  return row.Results[kCounts - 1]->PairsPerSecond / row.Results[0]->PairsPerSecond;
}

std::string Ratio(std::optional<double> ratio) {
  char text[32] = "n/a";
  if (ratio) std::snprintf(text, sizeof text, "%.3fx", *ratio);
  return text;
}

void PrintTable(const Row* const* rows, int count) {
  std::printf("\n%-28s %12s", "allocator", "ns/pair 1 t");
  for (int threads : kThreadCounts) std::printf("   Mpairs/s %dt", threads);
  std::printf(" %10s\n", "8t vs 1t");
  for (int r = 0; r < count; ++r) {
    const Row& row = *rows[r];
    if (!row.Results[0]) {
      std::printf("%-28s %12s\n", row.Name, "not run");
      continue;
    }
    std::printf("%-28s %12.1f", row.Name, row.Results[0]->NanosecondsPerPair);
    for (int i = 0; i < kCounts; ++i) {
      if (row.Results[i]) {
        std::printf(" %14.2f", row.Results[i]->PairsPerSecond / 1e6);
      } else {
        std::printf(" %14s", "n/a");
      }
    }
    std::printf(" %10s\n", Ratio(Scaling(row)).c_str());
  }
}

// Each mode against glibc, the sanitizers and its floor, at every count.
void PrintVersus(const Row& mode, const Row* const* others, int count) {
  std::printf("%s:\n", mode.Name);
  for (int o = 0; o < count; ++o) {
    std::printf("  against %-26s", others[o]->Name);
    for (int i = 0; i < kCounts; ++i) {
      std::printf(" %3dt %8s", kThreadCounts[i], Ratio(Speed(mode, *others[o], i)).c_str());
    }
    std::printf("\n");
  }
}

// One goal: `ratio` against `goal`, said as met or missed.
void Goal(const char* what, std::optional<double> ratio, double goal) {
  if (!ratio) {
    std::printf("  %-58s       n/a  goal >= %.1fx  not measured\n", what, goal);
    return;
  }
  std::printf("  %-58s %8.3fx  goal >= %.1fx  %s\n", what, *ratio, goal, *ratio >= goal ? "met" : "MISSED");
}

// ---- the command line ----

void PrintUsage() {
  std::printf(
      "usage: %s [SECONDS [THREADS [MODE]]]\n"
      "       %s --help | --version\n"
      "\n"
      "Times 64-byte allocate-and-release pairs (16 live blocks a thread) through\n"
      "the tracker in each mode, next to glibc's malloc/free, each mode's floor,\n"
      "a guard-page allocator and malloc/free under the address and the leak\n"
      "sanitizer (side programs beside this one), on 1, 2, 4 and 8 threads, and\n"
      "prints the ratios and the goals.\n"
      "\n"
      "  SECONDS   time of one measurement, a positive number (default 0.1); each\n"
      "            figure is the best of 3 rounds of the median of 5 measurements\n"
      "  THREADS   the profiler form: only glibc, the floors and the modes, at this\n"
      "            number of threads (1 to 256), each mode against glibc and its floor\n"
      "  MODE      with THREADS: only this mode (1 to 4)\n"
      "  --help    this text\n"
      "  --version the program's name and the project's version\n",
      kProgram, kProgram);
}

struct Options {
  double Seconds = 0.1;
  int Threads = 0;  // 0: the whole run
  int Mode = 0;     // 0: every mode
};

bool ParseNumber(std::string_view word, double low, double high, double* value) {
  const std::string text(word);
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0' || !(number >= low && number <= high)) return false;
  *value = number;
  return true;
}

// 0 to go on, otherwise the exit status.
int ParseArguments(int argc, char** argv, Options& options, bool* done) {
  *done = false;
  int position = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (cli_common::AnswerHelpOrVersion(word, kProgram, PrintUsage)) {
      *done = true;
      return 0;
    }
    if (word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9') && word[1] != '.') {
      return cli_common::ReportUsageError(kProgram, cli_common::UnknownOption(word));
    }
    double value = 0;
    switch (position++) {
      case 0:
        if (!ParseNumber(word, 1e-6, 3600, &value)) {
          return cli_common::ReportUsageError(
              kProgram, "SECONDS must be a positive number of at most 3600, not " + cli_common::Quoted(word));
        }
        options.Seconds = value;
        break;
      case 1:
        if (!ParseNumber(word, 1, 256, &value) || value != static_cast<int>(value)) {
          return cli_common::ReportUsageError(
              kProgram, "THREADS must be a whole number from 1 to 256, not " + cli_common::Quoted(word));
        }
        options.Threads = static_cast<int>(value);
        break;
      case 2:
        if (!ParseNumber(word, 1, 4, &value) || value != static_cast<int>(value)) {
          return cli_common::ReportUsageError(kProgram,
                                              "MODE must be 1, 2, 3 or 4, not " + cli_common::Quoted(word));
        }
        options.Mode = static_cast<int>(value);
        break;
      default:
        return cli_common::ReportUsageError(kProgram, cli_common::ExtraArgument(word));
    }
  }
  return 0;
}

const Allocator kFloors[] = {{FloorAllocate<1>, FloorRelease<1>},
                             {GuardPageAllocate, GuardPageRelease},
                             {FloorAllocate<3>, FloorRelease<3>},
                             {FloorAllocate<4>, FloorRelease<4>}};

// The profiler form: one thread count, each mode against glibc and its
// floor (mode 2's is the guard-page reference).
int ProfilerForm(const Options& options) {
  const Allocator tracker{TrackerAllocate, TrackerRelease};
  const Allocator libc{std::malloc, std::free};
  const Result glibc = pair_bench::MeasurePairs(libc, options.Threads, options.Seconds);
  std::printf("glibc threads %d: %.1f ns per pair, %.3f Mpairs/s\n", options.Threads,
              glibc.NanosecondsPerPair, glibc.PairsPerSecond / 1e6);
  for (int mode = 1; mode <= 4; ++mode) {
    if (options.Mode != 0 && mode != options.Mode) continue;
    const Result floor = pair_bench::MeasurePairs(kFloors[mode - 1], options.Threads, options.Seconds);
    UseMode(mode);
    const Result result = pair_bench::MeasurePairs(tracker, options.Threads, options.Seconds);
    std::printf("mode %d threads %d: %.1f ns per pair, %.3f Mpairs/s, %.3fx glibc; its floor %.1f ns, "
                "%.3fx the floor\n",
                mode, options.Threads, result.NanosecondsPerPair, result.PairsPerSecond / 1e6,
                result.PairsPerSecond / glibc.PairsPerSecond, floor.NanosecondsPerPair,
                result.PairsPerSecond / floor.PairsPerSecond);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool done = false;
  const int status = ParseArguments(argc, argv, options, &done);
  if (status != 0 || done) return status;
  // No debugger sink and no registry: the modes are set directly.
  unsetenv("PLATFORM_DEBUG_SINK");
  if (options.Threads != 0) return ProfilerForm(options);

  Row glibc{"glibc malloc/free", {}};
  Row modes[4] = {{"tracker mode 1", {}}, {"tracker mode 2", {}}, {"tracker mode 3", {}},
                  {"tracker mode 4", {}}};
  Row floors[4] = {{"floor of mode 1", {}}, {"guard-page reference", {}}, {"floor of mode 3", {}},
                   {"floor of mode 4", {}}};
  Row asan{"AddressSanitizer malloc", {}};
  Row lsan{"LeakSanitizer malloc", {}};

  const Allocator tracker{TrackerAllocate, TrackerRelease};
  const Allocator libc{std::malloc, std::free};
  // Every allocator is measured once per round, the sides too, and each
  // keeps its best round: on a busy machine the rounds see different
  // loads, and the best ones are the least disturbed, for all alike.
  bool asanRan = false, lsanRan = false;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kCounts; ++i) {
      const int threads = kThreadCounts[i];
      KeepBest(glibc.Results[i], pair_bench::MeasurePairs(libc, threads, options.Seconds));
      for (int mode = 1; mode <= 4; ++mode) {
        UseMode(mode);
        KeepBest(modes[mode - 1].Results[i], pair_bench::MeasurePairs(tracker, threads, options.Seconds));
        KeepBest(floors[mode - 1].Results[i],
                 pair_bench::MeasurePairs(kFloors[mode - 1], threads, options.Seconds));
      }
    }
    SetMode(kModeOff);
    ResetBindings();
    asanRan = RunSide("bench_tracker_asan_side", options.Seconds, asan) || asanRan;
    lsanRan = RunSide("bench_tracker_lsan_side", options.Seconds, lsan) || lsanRan;
  }

  const Row* rows[] = {&glibc,     &modes[0],  &modes[1],  &modes[2], &modes[3], &floors[0],
                       &floors[2], &floors[3], &floors[1], &asan,     &lsan};
  PrintTable(rows, sizeof rows / sizeof rows[0]);

  std::printf("\nSpeed (this one's pairs per second / the other's, all threads together):\n");
  for (int mode = 0; mode < 4; ++mode) {
    const Row* others[] = {&glibc, &lsan, &asan, &floors[mode]};
    PrintVersus(modes[mode], others, 4);
  }
  if (!asanRan || !lsanRan) {
    std::printf("  (a sanitizer side is missing: build the targets bench_tracker_asan_side and\n"
                "  bench_tracker_lsan_side, with a compiler that has -fsanitize=address and\n"
                "  -fsanitize=leak, and run again)\n");
  }

  std::printf("\nGoals:\n");
  Goal("mode 1, 1 thread, against LeakSanitizer", Speed(modes[0], lsan, 0), 1.0);
  Goal("mode 1, 8 threads, against its own 1 thread", Scaling(modes[0]), 6.0);
  Goal("mode 1, 8 threads, against LeakSanitizer at 8 threads", Speed(modes[0], lsan, 3), 0.5);
  Goal("mode 3, 8 threads, against AddressSanitizer at 8 threads", Speed(modes[2], asan, 3), 1.0);
  Goal("mode 4, 8 threads, against AddressSanitizer at 8 threads", Speed(modes[3], asan, 3), 1.0);
  Goal("mode 3, 1 thread, against AddressSanitizer", Speed(modes[2], asan, 0), 2.0);
  Goal("mode 4, 1 thread, against AddressSanitizer", Speed(modes[3], asan, 0), 2.0);
  Goal("mode 2, 1 thread, against the guard-page reference", Speed(modes[1], floors[1], 0), 2.0);

  std::printf(
      "\nLimits of per-thread lists: a pair takes no lock and writes no line of\n"
      "another thread's, so each mode is bound by its floor (the same raw block,\n"
      "zero fill, guard fills and scans without the tracker) at every thread count,\n"
      "and its threads by how the floor itself scales:\n");
  for (int mode : {0, 2, 3}) {
    std::printf("  %s: %s of its floor at 1 thread, %s at 8; the floor scales %s from 1 to 8 threads\n",
                modes[mode].Name, Ratio(Speed(modes[mode], floors[mode], 0)).c_str(),
                Ratio(Speed(modes[mode], floors[mode], 3)).c_str(), Ratio(Scaling(floors[mode])).c_str());
  }
  return 0;
}
