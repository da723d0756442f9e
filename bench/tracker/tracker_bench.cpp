// bench_tracker: 64-byte allocate-and-release pairs with a window of 16
// live blocks per thread, through the tracker's entry points in each mode,
// next to malloc/free, a guard-page allocator that maps one block per
// allocation, and (from a side program) malloc/free under the address
// sanitizer, all in one run on 1 and 8 threads. It prints each result as
// time per pair and as speed against the others, then each goal with the
// ratio measured for it. Each figure is the best of three rounds, each
// round the median of five runs.
//
//   bench_tracker [seconds per measurement, default 0.1] [threads [mode]]
// With a thread count only glibc's pairs, the lock limit and the tracker's
// modes (or the one mode) run, at that count, for a profiler; each mode is
// said against glibc and against its limit, glibc's pair plus the lock
// takings and the id. The table and the goals need the whole run.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "pair_loop.h"
#include "platform/sync.h"
#include "tracker/entry_points.h"
#include "tracker/tracker_settings.h"

namespace {

using pair_bench::Allocator;
using pair_bench::Result;

constexpr int kThreadCounts[] = {1, 8};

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

// ---- the guard-page reference: one mapping per block ----

std::size_t Page() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The block's pages and one no-access page behind them; the block ends
// where that page begins. Blocks are smaller than a page here, so the
// mapping starts at the block's own page.
void* GuardPageAllocate(std::size_t size) {
  const std::size_t rounded = (size + 15) & ~std::size_t{15};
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

// ---- what one locked list allows ----

// The cost of what every tracked pair must do whatever else it saves: take
// and leave a critical section twice (append, unlink) and take one id
// with an atomic increment. Nanoseconds per pair, one thread.
double LockedFloor() {
  // Taken and left the way the tracker takes and leaves its list's lock.
  CRITICAL_SECTION section;
  InitializeCriticalSectionAndSpinCount(&section, 32);
  std::atomic<uint32_t> id{0};
  constexpr int kPairs = 2000000;
  double best = 1e9;
  for (int round = 0; round < pair_bench::kRepeats; ++round) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairs; ++i) {
      id.fetch_add(1, std::memory_order_relaxed);
      EnterCriticalSectionInline(&section);
      LeaveCriticalSectionInline(&section);
      EnterCriticalSectionInline(&section);
      LeaveCriticalSectionInline(&section);
    }
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(end - begin).count() / kPairs);
  }
  DeleteCriticalSection(&section);
  return best;
}

// The time for a cache line written by one thread to reach another that
// writes it next: half the round trip of two threads taking turns on one
// word. When threads alternate on the live list, every taking of its lock
// moves at least the line of the lock and the list's ends.
double LineTransfer() {
  alignas(64) std::atomic<uint32_t> turn{0};
  constexpr uint32_t kTrips = 100000;
  std::thread other([&] {
    for (uint32_t i = 0; i < kTrips; ++i) {
      while (turn.load(std::memory_order_acquire) != 2 * i + 1) __builtin_ia32_pause();
      turn.store(2 * i + 2, std::memory_order_release);
    }
  });
  const auto begin = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < kTrips; ++i) {
    turn.store(2 * i + 1, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != 2 * i + 2) __builtin_ia32_pause();
  }
  const auto end = std::chrono::steady_clock::now();
  other.join();
  return std::chrono::duration<double, std::nano>(end - begin).count() / kTrips / 2;
}

// ---- the sanitizer side ----

std::string SanitizerSidePath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  self[length] = '\0';
  std::string path(self);
  return path.substr(0, path.rfind('/') + 1) + "bench_tracker_sanitizer_side";
}

// Runs the side program; its lines give one result per thread count.
bool RunSanitizerSide(double seconds, std::optional<Result> (&results)[2]) {
  const std::string path = SanitizerSidePath();
  if (path.empty() || access(path.c_str(), X_OK) != 0) return false;
  const std::string command = "'" + path + "' " + std::to_string(seconds);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  int threads = 0;
  double nanoseconds = 0;
  double rate = 0;
  while (std::fscanf(pipe, " threads %d ns_per_pair %lf pairs_per_second %lf", &threads, &nanoseconds,
                     &rate) == 3) {
    for (int i = 0; i < 2; ++i) {
      if (kThreadCounts[i] == threads) results[i] = Result{nanoseconds, rate};
    }
  }
  return pclose(pipe) == 0 && results[0].has_value();
}

// ---- the report ----

struct Row {
  const char* Name;
  std::optional<Result> Results[2];  // 1 and 8 threads
};

constexpr int kRounds = 3;

// The lower time per pair and the higher rate of the two.
void KeepBest(std::optional<Result>& best, const Result& result) {
  if (!best) {
    best = result;
    return;
  }
  best->NanosecondsPerPair = std::min(best->NanosecondsPerPair, result.NanosecondsPerPair);
  best->PairsPerSecond = std::max(best->PairsPerSecond, result.PairsPerSecond);
}

double Speed(const Result& of, const Result& against) {
  return against.NanosecondsPerPair / of.NanosecondsPerPair;
}

void PrintTable(const Row* rows, int count, const Row& glibc) {
  std::printf("\n%-24s %14s %14s %16s %14s\n", "allocator", "ns/pair 1 thr", "speed vs glibc",
              "Mpairs/s 8 thr", "8 thr vs 1 thr");
  for (int i = 0; i < count; ++i) {
    const Row& row = rows[i];
    if (!row.Results[0]) continue;
    const Result& one = *row.Results[0];
    std::printf("%-24s %14.1f %13.3fx", row.Name, one.NanosecondsPerPair, Speed(one, *glibc.Results[0]));
    if (row.Results[1]) {
      std::printf(" %16.3f %13.2fx\n", row.Results[1]->PairsPerSecond / 1e6,
                  row.Results[1]->PairsPerSecond / one.PairsPerSecond);
    } else {
      std::printf("\n");
    }
  }
}

// One goal: `ratio` against `goal`, said as met or missed.
void Goal(const char* what, double ratio, double goal) {
  std::printf("  %-52s %9.3fx  goal >= %.1fx  %s\n", what, ratio, goal, ratio >= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.1;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_tracker [seconds per measurement]\n");
    return 2;
  }
  // No debugger sink and no registry: the modes are set directly.
  unsetenv("PLATFORM_DEBUG_SINK");
  const Allocator tracker{TrackerAllocate, TrackerRelease};
  if (argc > 2) {
    const int threads = std::atoi(argv[2]);
    const int only = argc > 3 ? std::atoi(argv[3]) : 0;
    if (threads <= 0) return 2;
    // glibc's pairs and the lock limit in the same run give each mode a
    // ratio that a busy machine disturbs less than the bare time.
    const Allocator libc{std::malloc, std::free};
    const Result glibc = pair_bench::MeasurePairs(libc, threads, seconds);
    const double floor = LockedFloor();
    std::printf("glibc threads %d: %.1f ns per pair; two lock takings and one id: %.1f ns\n", threads,
                glibc.NanosecondsPerPair, floor);
    for (int mode = 1; mode <= 4; ++mode) {
      if (only != 0 && mode != only) continue;
      UseMode(mode);
      const Result result = pair_bench::MeasurePairs(tracker, threads, seconds);
      std::printf("mode %d threads %d: %.1f ns per pair, %.3f Mpairs/s, %.3fx glibc, %.3fx its limit\n",
                  mode, threads, result.NanosecondsPerPair, result.PairsPerSecond / 1e6,
                  Speed(result, glibc), (glibc.NanosecondsPerPair + floor) / result.NanosecondsPerPair);
    }
    return 0;
  }

  Row glibc{"glibc malloc/free", {}};
  Row modes[4] = {{"tracker mode 1", {}}, {"tracker mode 2", {}}, {"tracker mode 3", {}},
                  {"tracker mode 4", {}}};
  Row guardPages{"guard-page reference", {}};
  Row sanitizer{"AddressSanitizer malloc", {}};

  const Allocator libc{std::malloc, std::free};
  const Allocator pages{GuardPageAllocate, GuardPageRelease};
  // Every allocator is measured once per round, the sanitizer side too, and
  // each keeps its best round: on a busy machine the rounds see different
  // loads, and the best ones are the least disturbed, for all alike.
  bool sanitizerRan = false;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const int threads = kThreadCounts[i];
      KeepBest(glibc.Results[i], pair_bench::MeasurePairs(libc, threads, seconds));
      for (int mode = 1; mode <= 4; ++mode) {
        UseMode(mode);
        KeepBest(modes[mode - 1].Results[i], pair_bench::MeasurePairs(tracker, threads, seconds));
      }
      KeepBest(guardPages.Results[i], pair_bench::MeasurePairs(pages, threads, seconds));
    }
    SetMode(kModeOff);
    ResetBindings();
    std::optional<Result> side[2];
    if (RunSanitizerSide(seconds, side)) {
      sanitizerRan = true;
      for (int i = 0; i < 2; ++i) {
        if (side[i]) KeepBest(sanitizer.Results[i], *side[i]);
      }
    }
  }

  const Row rows[] = {glibc, modes[0], modes[1], modes[2], modes[3], guardPages, sanitizer};
  PrintTable(rows, sizeof rows / sizeof rows[0], glibc);

  std::printf("\nGoals (speed = the other's time per pair / this one's, 1 thread):\n");
  Goal("mode 1 against glibc malloc/free", Speed(*modes[0].Results[0], *glibc.Results[0]), 0.5);
  if (sanitizerRan) {
    Goal("mode 3 against AddressSanitizer", Speed(*modes[2].Results[0], *sanitizer.Results[0]), 2.0);
    Goal("mode 4 against AddressSanitizer", Speed(*modes[3].Results[0], *sanitizer.Results[0]), 2.0);
  } else {
    std::printf(
        "  modes 3 and 4 against AddressSanitizer: no sanitizer side next to this program; build\n"
        "  the target bench_tracker_sanitizer_side (a compiler with -fsanitize=address) and run\n"
        "  bench_tracker again, or run that program alone and compare its ns_per_pair.\n");
  }
  Goal("mode 2 against the guard-page reference", Speed(*modes[1].Results[0], *guardPages.Results[0]),
       2.0);
  Goal("mode 1, 8 threads against 1 thread (pairs per second)",
       modes[0].Results[1]->PairsPerSecond / modes[0].Results[0]->PairsPerSecond, 2.0);

  // The limits of one locked list in allocation order, measured here.
  const double floor = LockedFloor();
  const double transfer = LineTransfer();
  const double listBound = 1e9 / (2 * transfer);
  std::printf("\nLimits of one live list under one lock, with one atomic id counter:\n");
  std::printf("  two lock takings and one id per pair, alone:     %8.1f ns; glibc's pair %.1f ns:\n"
              "    mode 1 can reach at most %.3fx glibc's speed\n",
              floor, glibc.Results[0]->NanosecondsPerPair,
              glibc.Results[0]->NanosecondsPerPair / (floor + glibc.Results[0]->NanosecondsPerPair));
  std::printf("  mode 1 against that limit, glibc's pair with them:  %8.1f ns / %.1f ns,\n"
              "    %.3fx the limit's speed\n",
              modes[0].Results[0]->NanosecondsPerPair, floor + glibc.Results[0]->NanosecondsPerPair,
              (floor + glibc.Results[0]->NanosecondsPerPair) / modes[0].Results[0]->NanosecondsPerPair);
  std::printf("  cache line from one thread to the next:           %8.1f ns; with two list-lock\n"
              "    takings per pair that move it, all threads together reach at most %.3f Mpairs/s,\n"
              "    %.2fx of mode 1 on one thread\n",
              transfer, listBound / 1e6, listBound / modes[0].Results[0]->PairsPerSecond);
  return 0;
}
