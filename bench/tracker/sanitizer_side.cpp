// A sanitizer side of bench_tracker: the same pairs through malloc and free
// of a program built with a sanitizer (the address sanitizer, or the leak
// sanitizer alone). bench_tracker runs it and reads one line per thread
// count; run alone it prints them too:
//   threads 1 ns_per_pair N pairs_per_second R
//
//   bench_tracker_asan_side SECONDS THREADS...
//   bench_tracker_lsan_side SECONDS THREADS...
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pair_loop.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.1;
  if (seconds <= 0) {
    std::fprintf(stderr, "%s: SECONDS must be a positive number\n", argv[0]);
    return 2;
  }
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) {
    counts.push_back(std::atoi(argv[i]));
    if (counts.back() <= 0) {
      std::fprintf(stderr, "%s: THREADS must be positive numbers\n", argv[0]);
      return 2;
    }
  }
  if (counts.empty()) counts.push_back(1);
  const pair_bench::Allocator allocator{std::malloc, std::free};
  for (int threads : counts) {
    const pair_bench::Result result = pair_bench::MeasurePairs(allocator, threads, seconds);
    std::printf("threads %d ns_per_pair %.3f pairs_per_second %.1f\n", threads,
                result.NanosecondsPerPair, result.PairsPerSecond);
    std::fflush(stdout);
  }
  return 0;
}
