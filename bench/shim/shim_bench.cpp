// What the shim adds to a monitor call, and how long a replacement holds
// callers off, as ratios and figures measured in one run against the same
// work done directly on a minimal real monitor's table (minimal_monitor.cpp).
// The cases, each named on the command line by its number or its name:
//
//   1 call      pfnWritePort through the shim against the direct call, one
//               thread, one handle.
//   2 handles   1, 100, 1,000 and 10,000 open handles, visited in the order
//               they were opened and in one shuffled order, the same order
//               for both sides; the loop makes the call and nothing else.
//               Also the first call on each fresh handle and the closes,
//               oldest first.
//   3 threads   1, 8 and 16 threads, each on a handle of its own and all on
//               one shared handle: the shim's scaling as a share of the
//               direct call's.
//   4 reopen    after a replacement through the "UpgradePrintMonitor"
//               request, every handle re-opened by its next write, from 8
//               threads against one: with a real open that costs nothing
//               (10,000 handles) and with one that keeps its processor busy
//               for 50 us (1,000 handles).
//   5 replace   replacements through the request while 8 threads write, with
//               1,000 and 10,000 open handles, the 1st to the 10th in the
//               process: how long all writers were held off together, the
//               longest call in that stretch, the whole request, and the
//               real opens per handle (each handle exactly once; the handles
//               opened twice or never are counted); the window's cost per
//               handle; the window's parts measured apart; and 10,000
//               handles with a real close that takes 10 us.
//
// Each figure of cases 1 to 4 is the median of the trials (five unless
// --trials says otherwise); direct and shim trials alternate, so load from
// elsewhere on the machine falls on both alike. Cases 1 to 3 use the real
// libportshim.so, loaded as the spooler loads it. Cases 4 and 5 drive the
// shim's own objects linked into this program over a copy of the minimal
// monitor in a directory of their own, so that the running file can be
// replaced.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/pm_registry.h"
#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "shim/forwarded_operations.h"
#include "shim/handle_records.h"
#include "shim/monitor_shim.h"
#include "shim/upgrade_gate.h"
#include "usage_errors.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "bench_shim";
constexpr DWORD kWriteBytes = 64;
const char16_t kShimFile[] = u"libportshim.so";
const char16_t kMonitorFile[] = u"libbench_shim_monitor.so";

int gTrials = 5;

// The monitor file PM names (bench::MonitorPathValue()).
std::u16string& gMonitorPath = bench::MonitorPathValue();
std::u16string gDirectory;

std::string Narrow(const std::u16string& wide) {
  std::string text;
  for (char16_t c : wide) text += c < 0x80 ? static_cast<char>(c) : '?';
  return text;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

[[noreturn]] void Die(const char* what, const std::u16string& subject = u"") {
  std::fprintf(stderr, "bench_shim: %s %s (last error %u)\n", what, Narrow(subject).c_str(),
               static_cast<unsigned>(GetLastError()));
  std::exit(1);
}

std::u16string ProgramDirectory() {
  WCHAR path[4096];
  DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  if (length == 0 || length >= 4096) return {};
  std::u16string text(path, length);
  size_t slash = text.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string() : text.substr(0, slash + 1);
}

std::u16string Number(int n) { return Widen(std::to_string(n)); }

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// One monitor table and its monitor handle: the minimal monitor's own, or
// the shim's.
struct Side {
  const char* Name = "";
  HMODULE Module = nullptr;
  MONITOR2* Table = nullptr;
  HANDLE Monitor = nullptr;

  HANDLE Open(int index) const {
    std::u16string name = u"Bench" + Number(index);
    HANDLE port = nullptr;
    if (!Table->pfnOpenPort(Monitor, name.data(), &port)) Die("cannot open port", name);
    return port;
  }
  void Close(HANDLE port) const {
    if (!Table->pfnClosePort(port)) Die("pfnClosePort failed");
  }
};

Side gDirect;
Side gShim;

void LoadSide(Side& side, const char* name, const std::u16string& path) {
  side.Name = name;
  side.Module = LoadLibraryW(path.c_str());
  if (side.Module == nullptr) Die("cannot load", path);
  auto entry = reinterpret_cast<InitializePrintMonitor2Fn>(
      GetProcAddress(side.Module, "InitializePrintMonitor2"));
  if (entry == nullptr) Die("no InitializePrintMonitor2 in", path);
  MONITORINIT init = bench::PmOnlyInit();
  side.Table = entry(&init, &side.Monitor);
  if (side.Table == nullptr) Die("initialisation refused by", path);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The median of alternating direct and shim trials of `trial`.
struct Pair {
  double Direct;
  double Shim;
  double BestDirect;
  double BestShim;
  double Ratio() const { return Shim / Direct; }
  // Of the fastest trials: what a quiet machine would show.
  double BestRatio() const { return BestShim / BestDirect; }
};

Pair Alternate(const std::function<double(const Side&)>& trial) {
  std::vector<double> direct, shim;
  trial(gDirect);  // warm both paths up
  trial(gShim);
  for (int i = 0; i < gTrials; ++i) {
    direct.push_back(trial(gDirect));
    shim.push_back(trial(gShim));
  }
  return {Median(direct), Median(shim), *std::min_element(direct.begin(), direct.end()),
          *std::min_element(shim.begin(), shim.end())};
}

// Nanoseconds per write over `ports` in their order, `calls` calls in all:
// the loop makes the call and moves to the next handle, nothing else.
double WriteNs(const Side& side, const std::vector<HANDLE>& ports, int calls) {
  const auto write = side.Table->pfnWritePort;
  BYTE buffer[kWriteBytes] = {};
  DWORD written = 0;
  const size_t count = ports.size();
  const HANDLE* order = ports.data();
  Clock::time_point start = Clock::now();
  size_t next = 0;
  for (int i = 0; i < calls; ++i) {
    write(order[next], buffer, kWriteBytes, &written);
    if (++next == count) next = 0;
  }
  return Seconds(start) * 1e9 / calls;
}

// Every handle writes once, checked, before any timing: a loop that does
// nothing but the call must not time failures.
void CheckWrites(const Side& side, const std::vector<HANDLE>& ports) {
  BYTE buffer[kWriteBytes] = {};
  for (HANDLE port : ports) {
    DWORD written = 0;
    if (side.Table->pfnWritePort(port, buffer, kWriteBytes, &written) != TRUE || written != kWriteBytes) {
      Die("pfnWritePort failed or wrote short on", Widen(side.Name));
    }
  }
}

// ---- case 1 ----

void SingleThread() {
  constexpr int kCalls = 20'000'000;
  std::vector<HANDLE> ports[2] = {{gDirect.Open(0)}, {gShim.Open(0)}};
  CheckWrites(gDirect, ports[0]);
  CheckWrites(gShim, ports[1]);
  Pair cost = Alternate([&](const Side& side) { return WriteNs(side, ports[&side == &gDirect ? 0 : 1], kCalls); });
  std::printf("1. call: pfnWritePort, one thread, one handle: shim %.2f ns, direct %.2f ns: %.2fx "
              "(goal <= 2x, %s);\n   fastest trials: shim %.2f ns, direct %.2f ns: %.2fx\n",
              cost.Shim, cost.Direct, cost.Ratio(), Verdict(cost.Ratio() <= 2.0), cost.BestShim, cost.BestDirect,
              cost.BestRatio());
  gDirect.Close(ports[0][0]);
  gShim.Close(ports[1][0]);
}

// ---- case 2 ----

void ManyHandles() {
  const int counts[] = {1, 100, 1000, 10000};
  constexpr int kWrites = 4'000'000;
  std::printf("\n2. handles: per call against the number of open handles, shim against direct on the same\n"
              "   handles in the same order (goal: shuffled at 10,000 handles <= 2x direct); each ratio\n"
              "   to 100 handles in the same order after it (flat means nothing grows with the handles):\n");
  std::printf("   %7s  %-30s %-30s %-28s %-28s\n", "handles", "write, in opening order", "write, shuffled",
              "first call on a fresh handle", "close, oldest first");
  struct Row {
    int Count;
    Pair Ordered, Shuffled, First, Close;
  };
  std::vector<Row> rows;
  std::mt19937 random(20240611);
  for (int count : counts) {
    Row row{count, {}, {}, {}, {}};
    std::vector<HANDLE> open[2];
    for (int side = 0; side < 2; ++side) {
      const Side& s = side == 0 ? gDirect : gShim;
      for (int i = 0; i < count; ++i) open[side].push_back(s.Open(i));
      CheckWrites(s, open[side]);
    }
    std::vector<size_t> permutation(count);
    for (int i = 0; i < count; ++i) permutation[i] = i;
    std::shuffle(permutation.begin(), permutation.end(), random);
    std::vector<HANDLE> shuffled[2];
    for (int side = 0; side < 2; ++side) {
      for (size_t i : permutation) shuffled[side].push_back(open[side][i]);
    }
    row.Ordered = Alternate([&](const Side& side) { return WriteNs(side, open[&side == &gDirect ? 0 : 1], kWrites); });
    row.Shuffled =
        Alternate([&](const Side& side) { return WriteNs(side, shuffled[&side == &gDirect ? 0 : 1], kWrites); });
    for (int side = 0; side < 2; ++side) {
      for (HANDLE port : open[side]) (side == 0 ? gDirect : gShim).Close(port);
    }
    // The first call on each of `count` fresh handles, then their closes
    // from the oldest, in rounds of at least 20,000 calls.
    const int rounds = std::max(1, 20000 / count);
    enum class Timed { FirstCall, Close };
    auto firstAndClose = [&](const Side& side, Timed timed) {
      double seconds = 0;
      std::vector<HANDLE> ports(count);
      const auto write = side.Table->pfnWritePort;
      const auto close = side.Table->pfnClosePort;
      BYTE buffer[kWriteBytes] = {};
      DWORD written = 0;
      for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < count; ++i) ports[i] = side.Open(i);
        Clock::time_point start = Clock::now();
        for (HANDLE port : ports) write(port, buffer, kWriteBytes, &written);
        if (timed == Timed::FirstCall) seconds += Seconds(start);
        start = Clock::now();
        for (HANDLE port : ports) close(port);
        if (timed == Timed::Close) seconds += Seconds(start);
      }
      return seconds * 1e9 / (double(rounds) * count);
    };
    row.First = Alternate([&](const Side& side) { return firstAndClose(side, Timed::FirstCall); });
    row.Close = Alternate([&](const Side& side) { return firstAndClose(side, Timed::Close); });
    rows.push_back(row);
  }
  const Row& base = rows[1];
  for (const Row& row : rows) {
    char cells[4][64];
    const Pair* figures[4] = {&row.Ordered, &row.Shuffled, &row.First, &row.Close};
    const Pair* bases[4] = {&base.Ordered, &base.Shuffled, &base.First, &base.Close};
    for (int k = 0; k < 4; ++k) {
      std::snprintf(cells[k], sizeof cells[k], "%6.1f/%5.1f ns %4.2fx %4.2fx", figures[k]->Shim, figures[k]->Direct,
                    figures[k]->Ratio(), figures[k]->Shim / bases[k]->Shim);
    }
    std::printf("   %7d  %-30s %-30s %-28s %-28s\n", row.Count, cells[0], cells[1], cells[2], cells[3]);
  }
  std::printf("   (cells: shim/direct ns, shim's ratio to direct, shim's ratio to 100 handles)\n");
  const Pair& goal = rows.back().Shuffled;
  std::printf("   goal: shuffled at 10,000 handles %.2fx direct (fastest trials %.2fx), <= 2x: %s\n", goal.Ratio(),
              goal.BestRatio(), Verdict(goal.Ratio() <= 2.0));
}

// ---- case 3 ----

void Threads() {
  const int threadCounts[] = {1, 8, 16};
  constexpr int kCallsPerThread = 20'000'000;
  std::printf("\n3. threads: calls/s; scaling against one thread; the shim's scaling as a share of the "
              "direct call's (goal >= 90%%):\n");
  for (bool shared : {false, true}) {
    double base[2] = {0, 0};
    for (int threads : threadCounts) {
      std::vector<HANDLE> ports[2];
      for (int side = 0; side < 2; ++side) {
        const Side& s = side == 0 ? gDirect : gShim;
        for (int t = 0; t < (shared ? 1 : threads); ++t) ports[side].push_back(s.Open(t));
        CheckWrites(s, ports[side]);
      }
      Pair seconds = Alternate([&](const Side& side) {
        const std::vector<HANDLE>& mine = ports[&side == &gDirect ? 0 : 1];
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
          pool.emplace_back([&, t] {
            std::vector<HANDLE> one = {mine[shared ? 0 : t]};
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            WriteNs(side, one, kCallsPerThread);
          });
        }
        while (ready.load() != threads) {
        }
        Clock::time_point start = Clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread& t : pool) t.join();
        return Seconds(start);
      });
      double rate[2] = {threads * double(kCallsPerThread) / seconds.Direct,
                        threads * double(kCallsPerThread) / seconds.Shim};
      if (threads == 1) {
        base[0] = rate[0];
        base[1] = rate[1];
      }
      double scaling[2] = {rate[0] / base[0], rate[1] / base[1]};
      std::printf("   %-6s handle, %2d threads: direct %7.1f M/s (%5.2fx), shim %7.1f M/s "
                  "(%5.2fx): %5.1f%% of the direct scaling\n",
                  shared ? "shared" : "own", threads, rate[0] / 1e6, scaling[0], rate[1] / 1e6, scaling[1],
                  100.0 * scaling[1] / scaling[0]);
      for (int side = 0; side < 2; ++side) {
        for (HANDLE port : ports[side]) (side == 0 ? gDirect : gShim).Close(port);
      }
    }
  }
}

// ---- cases 4 and 5: the shim's objects over a replaceable running file ----

// Threads that stay for the whole case, so that what is measured is the
// work and not thread start-up or a new thread's first allocations.
class WorkerPool {
 public:
  explicit WorkerPool(int threads) {
    for (int t = 0; t < threads; ++t) Workers.emplace_back([this, t] { Serve(t); });
  }
  ~WorkerPool() {
    Stop.store(true);
    Round.fetch_add(1);
    Round.notify_all();
    for (std::thread& worker : Workers) worker.join();
  }
  int Size() const { return static_cast<int>(Workers.size()); }
  // Runs job(t) on every worker t at once; the seconds until the last one
  // finished. The caller sleeps meanwhile, so it takes no processor from
  // the workers.
  double Run(const std::function<void(int)>& job) {
    Job = &job;
    Done.store(0);
    Clock::time_point start = Clock::now();
    Round.fetch_add(1, std::memory_order_release);
    Round.notify_all();
    for (int done = Done.load(std::memory_order_acquire); done != Size(); done = Done.load(std::memory_order_acquire)) {
      Done.wait(done, std::memory_order_acquire);
    }
    return Seconds(start);
  }

 private:
  void Serve(int t) {
    uint64_t seen = 0;
    for (;;) {
      Round.wait(seen, std::memory_order_acquire);
      seen = Round.load();
      if (Stop.load()) return;
      (*Job)(t);
      Done.fetch_add(1, std::memory_order_release);
      Done.notify_all();
    }
  }
  std::vector<std::thread> Workers;
  const std::function<void(int)>* Job = nullptr;
  std::atomic<uint64_t> Round{0};
  std::atomic<int> Done{0};
  std::atomic<bool> Stop{false};
};

// A MonitorShim over a copy of the minimal monitor in a directory of its
// own, with `handles` ports open ("Port<i>"), and an offered copy that any
// request installs (the minimal monitor has no version, so any file
// replaces it).
class ReplaceableShim {
 public:
  explicit ReplaceableShim(int handles) {
    char dirTemplate[] = "/tmp/bench_shim_upgrade_XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) Die("cannot create a directory for the replacement");
    Dir = dirTemplate;
    std::string monitor = Narrow(gMonitorPath);
    std::filesystem::copy_file(monitor, Dir + "/monitor.so");
    std::filesystem::copy_file(monitor, Dir + "/offered.so");
    Offered = Widen(Dir + "/offered.so");
    std::u16string running = Widen(Dir + "/monitor.so");
    Shim = portshim::CreateMonitorShim(running.c_str());
    if (Shim == nullptr) Die("cannot create a MonitorShim");
    MONITORINIT init = bench::PmOnlyInit();
    HANDLE real = nullptr;
    if (Shim->Initialise(&init, &real) == nullptr) Die("cannot initialise the MonitorShim");
    for (int i = 0; i < handles; ++i) {
      std::u16string name = u"Port" + Number(i);
      HANDLE port = nullptr;
      if (!portshim::ShimOpenPort(Shim, name.data(), &port)) Die("cannot open", name);
      Ports.push_back(port);
    }
  }
  ~ReplaceableShim() {
    for (HANDLE port : Ports) portshim::ShimClosePort(port);
    delete Shim;
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  // One "UpgradePrintMonitor" request; its seconds.
  double Replace() {
    HANDLE xcv = nullptr;
    if (!portshim::ShimXcvOpenPort(Shim, u",XcvMonitor", SERVER_ACCESS_ADMINISTER, &xcv)) {
      Die("cannot open an Xcv handle");
    }
    DWORD needed = 0;
    Clock::time_point start = Clock::now();
    DWORD result = portshim::ShimXcvDataPort(xcv, u"UpgradePrintMonitor", reinterpret_cast<PBYTE>(Offered.data()),
                                             static_cast<DWORD>((Offered.size() + 1) * sizeof(char16_t)), nullptr,
                                             0, &needed);
    DWORD outcome = GetLastError();
    double seconds = Seconds(start);
    if (result != ERROR_SUCCESS || outcome != ERROR_SUCCESS) {
      std::fprintf(stderr, "bench_shim: the replacement failed: result %u, last error %u\n",
                   static_cast<unsigned>(result), static_cast<unsigned>(outcome));
      std::exit(1);
    }
    portshim::ShimXcvClosePort(xcv);
    return seconds;
  }
  // Of the running copy: handles opened once, never, and more than once
  // since it was loaded.
  struct OpenCounts {
    long Once = 0, Never = 0, Twice = 0;
  };
  OpenCounts Opens() const {
    using OpensOf = long (*)(long);
    auto opensOf = reinterpret_cast<OpensOf>(GetProcAddress(Shim->RealModule, "BenchOpensOf"));
    if (opensOf == nullptr) Die("the running monitor exports no BenchOpensOf");
    OpenCounts counts;
    for (size_t i = 0; i < Ports.size(); ++i) {
      long opens = opensOf(static_cast<long>(i));
      (opens == 1 ? counts.Once : opens == 0 ? counts.Never : counts.Twice) += 1;
    }
    return counts;
  }

  std::string Dir;
  std::u16string Offered;
  portshim::MonitorShim* Shim = nullptr;
  std::vector<HANDLE> Ports;
};

bool WriteThroughShim(HANDLE port) {
  BYTE buffer[kWriteBytes] = {};
  DWORD written = 0;
  return portshim::ShimWritePort(port, buffer, kWriteBytes, &written) == TRUE;
}

// Re-opening stale handles (case 4): every handle stale after a real
// replacement, then re-opened by one write each, spread over the pool.
void ReopenCase(int handles, int openBusyUs) {
  constexpr int kThreads = 8;
  if (openBusyUs > 0) {
    setenv("BENCH_SHIM_OPEN_US", std::to_string(openBusyUs).c_str(), 1);
  } else {
    unsetenv("BENCH_SHIM_OPEN_US");
  }
  ReplaceableShim shim(handles);
  WorkerPool one(1), many(kThreads);
  std::atomic<int> failures{0};
  auto trial = [&](WorkerPool& pool) {
    shim.Replace();
    const int threads = pool.Size();
    return pool.Run([&](int t) {
      for (int i = t; i < handles; i += threads) {
        if (!WriteThroughShim(shim.Ports[i])) failures.fetch_add(1);
      }
    });
  };
  trial(one);  // warm both pools up
  trial(many);
  std::vector<double> t1s, t8s;
  ReplaceableShim::OpenCounts counts;
  for (int i = 0; i < gTrials; ++i) {
    t1s.push_back(trial(one));
    t8s.push_back(trial(many));
    counts = shim.Opens();
  }
  if (failures.load() != 0) Die("writes after a replacement failed");
  double t1 = Median(t1s), t8 = Median(t8s);
  std::printf("   %5d handles, real open %s: one thread %7.2f ms (%6.2f us each), %d threads %7.2f ms: %5.2fx "
              "faster; opened once %ld, twice %ld, never %ld\n",
              handles, openBusyUs > 0 ? "busy 50 us" : "free      ", t1 * 1e3, t1 * 1e6 / handles, kThreads,
              t8 * 1e3, t1 / t8, counts.Once, counts.Twice, counts.Never);
  if (openBusyUs == 0) {
    std::printf("   goal: %d threads with a free open no slower than one: %.2fx, >= 1x: %s\n", kThreads, t1 / t8,
                Verdict(t1 / t8 >= 1.0));
  }
  unsetenv("BENCH_SHIM_OPEN_US");
}

void Reopens() {
  std::printf("\n4. reopen: re-opening every handle after a replacement, 8 threads against one:\n");
  ReopenCase(10000, 0);
  ReopenCase(1000, 50);
}

// ---- case 5 ----

// Writers going round their shares of the handles, each noting every
// stretch of more than 5 us between two of its calls' ends while noting is
// on. The stretch that lies inside one gap of every writer at once is time
// in which no writer's call could end: the hold-off.
class Writers {
 public:
  Writers(const std::vector<HANDLE>& ports, int count) : Ports(ports), States(count) {
    for (int w = 0; w < count; ++w) {
      States[w].Gaps.reserve(kMostGaps);
      States[w].LongCalls.reserve(kMostGaps);
      Pool.emplace_back([this, w] { Write(w); });
    }
  }
  ~Writers() {
    StopAll.store(true);
    for (std::thread& thread : Pool) thread.join();
  }
  void StartNoting() {
    for (State& state : States) state.Noting.store(true, std::memory_order_release);
  }
  // Waits until every writer has come round all its handles once more.
  void WaitForAFullRound() {
    std::vector<uint64_t> calls;
    for (State& state : States) calls.push_back(state.Calls.load(std::memory_order_acquire));
    const uint64_t round = Ports.size() / States.size() + 1;
    for (size_t w = 0; w < States.size(); ++w) {
      while (States[w].Calls.load(std::memory_order_acquire) < calls[w] + round) std::this_thread::yield();
    }
  }
  struct HoldOff {
    double HeldOffMs = 0;      // all writers at once
    double LongestCallMs = 0;  // the longest call overlapping that stretch
  };
  HoldOff StopNoting() {
    for (State& state : States) state.Noting.store(false, std::memory_order_release);
    // A writer that saw Noting a moment ago finishes its note.
    WaitForAFullRound();
    Gap widest = WidestCommonGap();
    int64_t longest = 0;
    for (State& state : States) {
      for (const Gap& call : state.LongCalls) {
        if (call.From < widest.To && widest.From < call.To) longest = std::max(longest, call.To - call.From);
      }
      state.Gaps.clear();
      state.LongCalls.clear();
    }
    return {(widest.To - widest.From) / 1e6, longest / 1e6};
  }
  int Failures() const { return FailureCount.load(); }

 private:
  static constexpr size_t kMostGaps = 4096;
  struct Gap {
    int64_t From = 0;
    int64_t To = 0;
  };
  struct alignas(64) State {
    std::atomic<uint64_t> Calls{0};
    std::atomic<bool> Noting{false};
    std::vector<Gap> Gaps;
    std::vector<Gap> LongCalls;
  };
  void Write(int w) {
    State& me = States[w];
    int64_t lastEnd = NowNs();
    const size_t step = States.size();
    while (!StopAll.load(std::memory_order_relaxed)) {
      for (size_t i = w; i < Ports.size(); i += step) {
        int64_t start = NowNs();
        if (!WriteThroughShim(Ports[i])) FailureCount.fetch_add(1);
        int64_t end = NowNs();
        if (end - lastEnd > 5000 && me.Noting.load(std::memory_order_acquire) && me.Gaps.size() < kMostGaps) {
          me.Gaps.push_back({lastEnd, end});
          if (end - start > 5000) me.LongCalls.push_back({start, end});
        }
        lastEnd = end;
        me.Calls.fetch_add(1, std::memory_order_release);
      }
    }
  }
  Gap WidestCommonGap() const {
    std::vector<Gap> common = States[0].Gaps;
    for (size_t w = 1; w < States.size() && !common.empty(); ++w) {
      std::vector<Gap> next;
      for (const Gap& a : common) {
        for (const Gap& b : States[w].Gaps) {
          Gap both{std::max(a.From, b.From), std::min(a.To, b.To)};
          if (both.From < both.To) next.push_back(both);
        }
      }
      common = std::move(next);
    }
    Gap widest;
    for (const Gap& gap : common) {
      if (gap.To - gap.From > widest.To - widest.From) widest = gap;
    }
    return widest;
  }

  const std::vector<HANDLE>& Ports;
  std::vector<State> States;
  std::vector<std::thread> Pool;
  std::atomic<bool> StopAll{false};
  std::atomic<int> FailureCount{0};
};

struct ReplacementFigures {
  std::vector<double> HeldOffMs, LongestCallMs, RequestMs;
  std::vector<ReplaceableShim::OpenCounts> Opens;
  int Failures = 0;
};

ReplacementFigures MeasureReplacements(int handles, int replacements, int writers) {
  ReplaceableShim shim(handles);
  ReplacementFigures figures;
  {
    Writers pool(shim.Ports, writers);
    pool.WaitForAFullRound();
    for (int r = 0; r < replacements; ++r) {
      pool.StartNoting();
      pool.WaitForAFullRound();
      double seconds = shim.Replace();
      // Every handle re-opened before the counts are read.
      pool.WaitForAFullRound();
      Writers::HoldOff holdOff = pool.StopNoting();
      figures.HeldOffMs.push_back(holdOff.HeldOffMs);
      figures.LongestCallMs.push_back(holdOff.LongestCallMs);
      figures.RequestMs.push_back(seconds * 1e3);
      figures.Opens.push_back(shim.Opens());
    }
    figures.Failures = pool.Failures();
  }
  return figures;
}

// The window's parts, measured apart: the gate raised and drained with
// `writers` threads writing, the minimal monitor's initialisation, and the
// load of a staged copy (before the gate since the load moved out of it).
void WindowParts(int handles, int writers) {
  ReplaceableShim shim(handles);
  std::vector<double> gate, init, load;
  {
    Writers pool(shim.Ports, writers);
    pool.WaitForAFullRound();
    for (int i = 0; i < 20; ++i) {
      Clock::time_point start = Clock::now();
      {
        portshim::ExclusiveGate held;
        if (!held.Holds()) Die("the gate did not drain");
      }
      gate.push_back(Seconds(start) * 1e6);
      pool.WaitForAFullRound();
    }
  }
  std::u16string copy = Widen(shim.Dir + "/offered.so");
  for (int i = 0; i < 20; ++i) {
    Clock::time_point start = Clock::now();
    HMODULE module = LoadLibraryW(copy.c_str());
    auto entry = module != nullptr ? reinterpret_cast<InitializePrintMonitor2Fn>(
                                         GetProcAddress(module, "InitializePrintMonitor2"))
                                   : nullptr;
    if (entry == nullptr) Die("cannot load the offered copy");
    load.push_back(Seconds(start) * 1e6);
    HANDLE handle = nullptr;
    start = Clock::now();
    if (entry(shim.Shim->SavedInit, &handle) == nullptr) Die("the offered copy did not start");
    init.push_back(Seconds(start) * 1e6);
    FreeLibrary(module);
  }
  std::printf("   %5d handles: the gate raised and drained (8 writers) %.1f us; the monitor's initialisation "
              "%.1f us;\n                  the staged copy's load, before the gate %.1f us (medians of 20)\n",
              handles, Median(gate), Median(init), Median(load));
}

void Replacement() {
  constexpr int kWriters = 8;
  constexpr int kReplacements = 10;
  std::printf("\n5. replace: replacements through the request while %d threads write, the 1st to the %dth in "
              "one process\n   (goal: all writers held off <= 1 ms at every one, 10,000 handles included):\n",
              kWriters, kReplacements);
  std::printf("   %7s  %-24s %-24s %-24s %-12s %s\n", "handles", "held off 1st/10th/most", "longest call in it",
              "whole request 1st/10th", "real opens", "failed writes");
  double heldOffAt[2] = {0, 0};
  bool met = true;
  int row = 0;
  for (int handles : {1000, 10000}) {
    ReplacementFigures f = MeasureReplacements(handles, kReplacements, kWriters);
    long once = handles, twice = 0, never = 0;
    for (const ReplaceableShim::OpenCounts& counts : f.Opens) {
      once = std::min(once, counts.Once);
      twice = std::max(twice, counts.Twice);
      never = std::max(never, counts.Never);
    }
    double most = *std::max_element(f.HeldOffMs.begin(), f.HeldOffMs.end());
    double longest = *std::max_element(f.LongestCallMs.begin(), f.LongestCallMs.end());
    met = met && most <= 1.0;
    heldOffAt[row++] = Median(f.HeldOffMs);
    char held[64], call[64], request[64], opens[64];
    std::snprintf(held, sizeof held, "%.3f/%.3f/%.3f ms", f.HeldOffMs.front(), f.HeldOffMs.back(), most);
    std::snprintf(call, sizeof call, "%.3f/%.3f/%.3f ms", f.LongestCallMs.front(), f.LongestCallMs.back(), longest);
    std::snprintf(request, sizeof request, "%.2f/%.2f ms", f.RequestMs.front(), f.RequestMs.back());
    std::snprintf(opens, sizeof opens, "once %ld", once);
    std::printf("   %7d  %-24s %-24s %-24s %-12s twice %ld, never %ld; %d\n", handles, held, call, request, opens, twice,
                never, f.Failures);
  }
  std::printf("   goal: held off <= 1 ms at every replacement: %s\n", Verdict(met));
  std::printf("   the window's cost per handle (median held off, 10,000 against 1,000 handles): %.1f ns\n",
              (heldOffAt[1] - heldOffAt[0]) * 1e6 / 9000);
  std::printf("   the window's parts, measured apart:\n");
  WindowParts(1000, kWriters);
  WindowParts(10000, kWriters);
  // The outgoing monitor's closes run after the gate: a close of 10 us
  // makes the request longer, not the hold-off.
  setenv("BENCH_SHIM_CLOSE_US", "10", 1);
  ReplacementFigures slow = MeasureReplacements(10000, 3, kWriters);
  unsetenv("BENCH_SHIM_CLOSE_US");
  std::printf("   10,000 handles, a real close of 10 us: held off %.3f ms at most, longest call in it %.3f ms, "
              "whole request %.1f ms (median of 3)\n",
              *std::max_element(slow.HeldOffMs.begin(), slow.HeldOffMs.end()),
              *std::max_element(slow.LongestCallMs.begin(), slow.LongestCallMs.end()), Median(slow.RequestMs));
}

void TearDown() {
  for (Side* side : {&gShim, &gDirect}) {
    if (side->Table != nullptr && side->Table->pfnShutdown != nullptr) side->Table->pfnShutdown(side->Monitor);
    if (side->Module != nullptr) FreeLibrary(side->Module);
    *side = Side{};
  }
}

// ---- the command line ----

struct Case {
  const char* Number;
  const char* Name;
  void (*Run)();
  bool NeedsSides;
};
constexpr Case kCases[] = {
    {"1", "call", SingleThread, true},   {"2", "handles", ManyHandles, true}, {"3", "threads", Threads, true},
    {"4", "reopen", Reopens, false},     {"5", "replace", Replacement, false},
};

void PrintUsage() {
  std::printf(
      "usage: %s [--trials N] [CASE...]\n"
      "       %s --help | --version\n"
      "\n"
      "Measures what the port-monitor shim adds to a monitor call and how long a\n"
      "replacement of the real monitor holds callers off, against the same calls\n"
      "made directly on a minimal monitor in the same run, and prints the figures,\n"
      "the ratios and the goals.\n"
      "\n"
      "Cases (by number or name; all of them when none is named):\n"
      "  1 call      pfnWritePort through the shim against the direct call, one\n"
      "              thread, one handle (goal <= 2x)\n"
      "  2 handles   1 to 10,000 open handles, in opening and in shuffled order,\n"
      "              shim against direct on the same handles in the same order\n"
      "              (goal: shuffled at 10,000 handles <= 2x); first calls; closes\n"
      "  3 threads   1, 8 and 16 threads on handles of their own and on one shared\n"
      "              handle (goal: the shim scales >= 90%% as well as the direct call)\n"
      "  4 reopen    re-opens after a replacement, 8 threads against one, with a\n"
      "              free real open (goal: 8 no slower than 1) and a busy 50 us one\n"
      "  5 replace   replacements while 8 threads write, 1,000 and 10,000 handles,\n"
      "              the 1st to the 10th: held-off time, longest call, request time,\n"
      "              real opens per handle (goal: held off <= 1 ms every time); the\n"
      "              window's cost per handle and its parts; a 10 us real close\n"
      "\n"
      "Options:\n"
      "  --trials N  trials per figure in cases 1 to 4, 1 to 101 (default 5); each\n"
      "              figure is their median\n"
      "  --help      this text\n"
      "  --version   the program's name and the project's version\n"
      "\n"
      "It reads and writes nothing of the user's: the registry store is a fresh\n"
      "empty one, and the running files of cases 4 and 5 are copies in /tmp.\n",
      kProgram, kProgram);
}

// 0 to go on (with *run listing the cases), or the exit status.
int ParseArguments(int argc, char** argv, std::vector<const Case*>* run, bool* done) {
  *done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (cli_common::AnswerHelpOrVersion(word, kProgram, PrintUsage)) {
      *done = true;
      return 0;
    }
    if (word == "--trials") {
      if (i + 1 >= argc) return cli_common::ReportUsageError(kProgram, "--trials needs a number");
      const std::string value = argv[++i];
      char* end = nullptr;
      long trials = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || trials < 1 || trials > 101) {
        return cli_common::ReportUsageError(
            kProgram, "--trials must be a whole number from 1 to 101, not " + cli_common::Quoted(value));
      }
      gTrials = static_cast<int>(trials);
      continue;
    }
    if (word.size() > 1 && word[0] == '-') return cli_common::ReportUsageError(kProgram, cli_common::UnknownOption(word));
    const Case* found = nullptr;
    for (const Case& c : kCases) {
      if (word == c.Number || word == c.Name) found = &c;
    }
    if (found == nullptr) {
      return cli_common::ReportUsageError(
          kProgram, "unknown case " + cli_common::Quoted(word) + " (cases: 1 call, 2 handles, 3 threads, 4 reopen, "
                    "5 replace)");
    }
    if (std::find(run->begin(), run->end(), found) == run->end()) run->push_back(found);
  }
  if (run->empty()) {
    for (const Case& c : kCases) run->push_back(&c);
  }
  std::sort(run->begin(), run->end());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const Case*> run;
  bool done = false;
  if (int status = ParseArguments(argc, argv, &run, &done); status != 0 || done) return status;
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
  gDirectory = ProgramDirectory();
  if (gDirectory.empty()) Die("cannot find the program's directory");
  gMonitorPath = gDirectory + kMonitorFile;
  // The shim is initialised after the direct side has loaded the same file,
  // so both use one mapping of the monitor and differ only by the shim.
  LoadSide(gDirect, "direct", gMonitorPath);
  LoadSide(gShim, "shim", gDirectory + kShimFile);
  std::printf("bench_shim: pfnWritePort of %u bytes on a minimal monitor, medians of %d trials, %u processors\n\n",
              static_cast<unsigned>(kWriteBytes), gTrials, std::thread::hardware_concurrency());
  for (const Case* c : run) c->Run();
  TearDown();
  std::error_code ignored;
  std::filesystem::remove_all(store, ignored);
  return 0;
}
