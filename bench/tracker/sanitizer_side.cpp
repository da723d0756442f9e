// The sanitizer side of bench_tracker: the same pairs through malloc and
// free of a program built with the address sanitizer. bench_tracker runs
// it and reads its two lines; run alone it prints them too:
//   threads 1 ns_per_pair N pairs_per_second R
//   threads 8 ns_per_pair N pairs_per_second R
#include <cstdio>
#include <cstdlib>

#include "pair_loop.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.1;
  const pair_bench::Allocator allocator{std::malloc, std::free};
  for (int threads : {1, 8}) {
    const pair_bench::Result result = pair_bench::MeasurePairs(allocator, threads, seconds);
    std::printf("threads %d ns_per_pair %.3f pairs_per_second %.1f\n", threads,
                result.NanosecondsPerPair, result.PairsPerSecond);
  }
  return 0;
}
