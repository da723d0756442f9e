// The measured pattern, shared by bench_tracker and its sanitizer side so
// that both time the very same pairs: 64-byte blocks, a window of 16 live
// blocks per thread, and at each step the oldest block of the window
// released and a new one allocated (and written to) in its place.
#pragma once

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace pair_bench {

inline constexpr std::size_t kBlockSize = 64;
inline constexpr int kWindow = 16;
inline constexpr int kRepeats = 5;

struct Allocator {
  void* (*Allocate)(std::size_t size);
  void (*Release)(void* block);
};

// Wall seconds for `pairs` pairs on each of `threads` threads started
// together; the window's first and last blocks are outside the timing.
inline double TimePairs(const Allocator& allocator, int threads, uint64_t pairs) {
  std::barrier start(threads + 1);
  std::barrier stop(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      void* window[kWindow];
      for (void*& block : window) block = allocator.Allocate(kBlockSize);
      start.arrive_and_wait();
      unsigned slot = 0;
      for (uint64_t i = 0; i < pairs; ++i) {
        allocator.Release(window[slot]);
        auto* block = static_cast<volatile unsigned char*>(allocator.Allocate(kBlockSize));
        if (block != nullptr) block[0] = static_cast<unsigned char>(i);
        window[slot] = const_cast<unsigned char*>(block);
        slot = (slot + 1) % kWindow;
      }
      stop.arrive_and_wait();
      for (void* block : window) allocator.Release(block);
    });
  }
  start.arrive_and_wait();
  const auto begin = std::chrono::steady_clock::now();
  stop.arrive_and_wait();
  const auto end = std::chrono::steady_clock::now();
  for (std::thread& worker : workers) worker.join();
  return std::chrono::duration<double>(end - begin).count();
}

struct Result {
  double NanosecondsPerPair;  // wall time per pair of one thread
  double PairsPerSecond;      // all threads together
};

// The median of kRepeats runs, each sized from a short first run to last
// about `seconds`.
inline Result MeasurePairs(const Allocator& allocator, int threads, double seconds) {
  uint64_t pairs = 256;
  double probe = TimePairs(allocator, threads, pairs);
  while (probe < seconds / 20 && pairs < (uint64_t{1} << 30)) {
    pairs *= 4;
    probe = TimePairs(allocator, threads, pairs);
  }
  pairs = std::max<uint64_t>(256, static_cast<uint64_t>(pairs * (seconds / probe)));
  std::vector<double> times;
  for (int r = 0; r < kRepeats; ++r) times.push_back(TimePairs(allocator, threads, pairs));
  std::sort(times.begin(), times.end());
  const double median = times[kRepeats / 2];
  return Result{median * 1e9 / static_cast<double>(pairs),
                static_cast<double>(pairs) * threads / median};
}

}  // namespace pair_bench
