// Cost of one allocate-and-release pair through the tracker's entry points
// in each mode, next to malloc/free in the same run, on one thread and on
// several at once. After the run a summary gives each mode's cost as a
// multiple of malloc/free's at the same thread count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tracker/entry_points.h"
#include "tracker/tracker_settings.h"

namespace {

constexpr uint64_t kBlockSize = 64;

void MallocPairs(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(kBlockSize);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
  state.SetItemsProcessed(state.iterations());
}

void PlainPairs(benchmark::State& state) {
  SetMode(kModeOff);
  for (auto _ : state) {
    void* block = PlainAllocate(kBlockSize, 1, nullptr, nullptr);
    benchmark::DoNotOptimize(block);
    PlainRelease(&block, 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// Every thread sets the same mode; the heap modes take the process heap.
void TrackedPairs(benchmark::State& state) {
  SetMode(static_cast<int32_t>(state.range(0)));
  TrackingEnabled();
  uint32_t id = 0;
  for (auto _ : state) {
    void* block = TrackedAllocate(kBlockSize, 1, nullptr, &id);
    benchmark::DoNotOptimize(block);
    TrackedRelease(&block, 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void ThreadCounts(benchmark::internal::Benchmark* benchmark) {
  benchmark->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK(MallocPairs)->Apply(ThreadCounts);
BENCHMARK(PlainPairs)->Apply(ThreadCounts);
BENCHMARK(TrackedPairs)->ArgName("mode")->DenseRange(1, 4)->Apply(ThreadCounts);

// Collects every run's throughput while the console shows the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      rates_[run.threads][name] = rate->second.value;
    }
  }

  void PrintRatios() const {
    std::printf("\nCost of an allocate-and-release pair as a multiple of malloc/free:\n");
    for (const auto& [threads, byName] : rates_) {
      auto baseline = byName.find("MallocPairs");
      if (baseline == byName.end() || baseline->second <= 0) continue;
      for (const auto& [name, rate] : byName) {
        if (name == "MallocPairs" || rate <= 0) continue;
        std::printf("  threads %-2lld %-22s %8.2fx\n", static_cast<long long>(threads), name.c_str(),
                    baseline->second / rate);
      }
    }
  }

 private:
  std::map<int64_t, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // No debugger sink and no registry reading: the modes are set directly.
  unsetenv("PLATFORM_DEBUG_SINK");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
