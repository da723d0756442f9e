// What the shim adds to a monitor call, as ratios measured in one run
// against the same work done directly on a minimal real monitor's table:
//
//   1. pfnWritePort through the shim against the direct call, one thread;
//   2. with 1, 100, 1,000 and 10,000 open handles: writes round-robin over
//      all of them, the first call on each fresh handle, and closes in
//      oldest-first order, each against its cost at 100 handles (flat
//      means the lists cost nothing that grows with the handles);
//   3. 1, 8 and 16 threads, each on a handle of its own and all on one
//      shared handle: the shim's scaling as a share of the direct call's;
//   4. re-opening 10,000 stale handles after a replacement, from 8 threads
//      against one thread.
//   5. a replacement through the "UpgradePrintMonitor" request with 1,000
//      open handles while 8 threads write: how long all writers were held
//      off together (the shortest of their longest calls), the longest
//      single call, and the real monitor's port opens per handle.
//
// Each figure is the median of five trials; direct and shim trials
// alternate, so load from elsewhere on the machine falls on both alike.
// Cases 1 to 3 use the real libportshim.so, loaded as the spooler loads it.
// Cases 4 and 5 drive the shim's own objects linked into this program, so
// that they can unload and reload the real monitor at will.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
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

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kWriteBytes = 64;
constexpr int kTrials = 5;
const char16_t kShimFile[] = u"libportshim.so";
const char16_t kMonitorFile[] = u"libbench_shim_monitor.so";

// The monitor file PM names (bench::MonitorPathValue()).
std::u16string& gMonitorPath = bench::MonitorPathValue();
std::u16string gDirectory;

std::string Narrow(const std::u16string& wide) {
  std::string text;
  for (char16_t c : wide) text += c < 0x80 ? static_cast<char>(c) : '?';
  return text;
}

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

std::u16string Number(int n) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
    n /= 10;
  } while (n != 0);
  return digits;
}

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
  void Write(HANDLE port) const {
    BYTE buffer[kWriteBytes] = {};
    DWORD written = 0;
    if (Table->pfnWritePort(port, buffer, kWriteBytes, &written) != TRUE || written != kWriteBytes) {
      Die("pfnWritePort failed or wrote short on", u"");
    }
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

// Nanoseconds per call of `body`, which makes `calls` calls.
double NsPer(const std::function<void()>& body, double calls) {
  Clock::time_point start = Clock::now();
  body();
  return Seconds(start) * 1e9 / calls;
}

// The median of kTrials alternating direct and shim trials of `trial`.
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
  for (int i = 0; i < kTrials; ++i) {
    direct.push_back(trial(gDirect));
    shim.push_back(trial(gShim));
  }
  return {Median(direct), Median(shim), *std::min_element(direct.begin(), direct.end()),
          *std::min_element(shim.begin(), shim.end())};
}

// One thread, one handle (case 1).
void SingleThread() {
  constexpr int kCalls = 20'000'000;
  HANDLE ports[2] = {gDirect.Open(0), gShim.Open(0)};
  Pair cost = Alternate([&](const Side& side) {
    HANDLE port = &side == &gDirect ? ports[0] : ports[1];
    auto write = side.Table->pfnWritePort;
    BYTE buffer[kWriteBytes] = {};
    DWORD written = 0;
    return NsPer([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (write(port, buffer, kWriteBytes, &written) != TRUE) Die("pfnWritePort failed");
      }
    }, kCalls);
  });
  std::printf("1. pfnWritePort, one thread, one handle: shim %.2f ns, direct %.2f ns: %.2fx "
              "(goal <= 2x);\n   fastest trials: shim %.2f ns, direct %.2f ns: %.2fx\n",
              cost.Shim, cost.Direct, cost.Ratio(), cost.BestShim, cost.BestDirect,
              cost.BestRatio());
  gDirect.Close(ports[0]);
  gShim.Close(ports[1]);
}

// Costs against the number of open handles (case 2).
void ManyHandles() {
  const int counts[] = {1, 100, 1000, 10000};
  std::printf("\n2. Against the number of open handles (per call; ratio to 100 handles, goal "
              "within 10%%;\n   at one handle each round alternates open, call and close, which "
              "costs the branch predictors more):\n");
  std::printf("   %7s  %-28s %-28s %-28s\n", "handles", "round-robin write",
              "first call on a fresh handle", "close, oldest first");
  std::vector<std::array<Pair, 3>> rows;
  for (int count : counts) {
    // Writes round-robin over `count` open handles.
    std::vector<HANDLE> open[2];
    for (int side = 0; side < 2; ++side) {
      const Side& s = side == 0 ? gDirect : gShim;
      for (int i = 0; i < count; ++i) open[side].push_back(s.Open(i));
    }
    constexpr int kWrites = 4'000'000;
    Pair write = Alternate([&](const Side& side) {
      const std::vector<HANDLE>& ports = open[&side == &gDirect ? 0 : 1];
      return NsPer([&] {
        size_t next = 0;
        for (int i = 0; i < kWrites; ++i) {
          side.Write(ports[next]);
          if (++next == ports.size()) next = 0;
        }
      }, kWrites);
    });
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
      for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < count; ++i) ports[i] = side.Open(i);
        Clock::time_point start = Clock::now();
        for (HANDLE port : ports) side.Write(port);
        if (timed == Timed::FirstCall) seconds += Seconds(start);
        start = Clock::now();
        for (HANDLE port : ports) side.Close(port);
        if (timed == Timed::Close) seconds += Seconds(start);
      }
      return seconds * 1e9 / (double(rounds) * count);
    };
    Pair first = Alternate([&](const Side& side) { return firstAndClose(side, Timed::FirstCall); });
    Pair close = Alternate([&](const Side& side) { return firstAndClose(side, Timed::Close); });
    rows.push_back({write, first, close});
  }
  for (size_t row = 0; row < rows.size(); ++row) {
    char cells[3][64];
    for (int k = 0; k < 3; ++k) {
      const Pair& figure = rows[row][k];
      std::snprintf(cells[k], sizeof(cells[k]), "%7.1f ns %5.2fx (%4.1fx dir)", figure.Shim,
                    figure.Shim / rows[1][k].Shim, figure.Ratio());
    }
    std::printf("   %7d  %-28s %-28s %-28s\n", counts[row], cells[0], cells[1], cells[2]);
  }
}

// Throughput on T threads against one, for both paths (case 3).
void Threads() {
  const int threadCounts[] = {1, 8, 16};
  constexpr int kCallsPerThread = 20'000'000;
  std::printf("\n3. Threads (calls/s; scaling against one thread; shim's scaling as a share of "
              "the direct call's, goal >= 90%%):\n");
  for (bool shared : {false, true}) {
    double base[2] = {0, 0};
    for (int threads : threadCounts) {
      std::vector<HANDLE> ports[2];
      for (int side = 0; side < 2; ++side) {
        const Side& s = side == 0 ? gDirect : gShim;
        for (int t = 0; t < (shared ? 1 : threads); ++t) ports[side].push_back(s.Open(t));
      }
      Pair seconds = Alternate([&](const Side& side) {
        const std::vector<HANDLE>& mine = ports[&side == &gDirect ? 0 : 1];
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
          pool.emplace_back([&, t] {
            HANDLE port = mine[shared ? 0 : t];
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            for (int i = 0; i < kCallsPerThread; ++i) side.Write(port);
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
                  shared ? "shared" : "own", threads, rate[0] / 1e6, scaling[0], rate[1] / 1e6,
                  scaling[1], 100.0 * scaling[1] / scaling[0]);
      for (int side = 0; side < 2; ++side) {
        for (HANDLE port : ports[side]) (side == 0 ? gDirect : gShim).Close(port);
      }
    }
  }
}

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
  // Runs job(t) on every worker t at once; returns the seconds until the
  // last one finished.
  double Run(const std::function<void(int)>& job) {
    Job = &job;
    Done.store(0);
    Clock::time_point start = Clock::now();
    Round.fetch_add(1, std::memory_order_release);
    Round.notify_all();
    while (Done.load(std::memory_order_acquire) != static_cast<int>(Workers.size())) {
    }
    return Seconds(start);
  }

 private:
  void Serve(int t) {
    uint64_t seen = 0;
    for (;;) {
      // Idle workers sleep, so that they take no processor from the other
      // pool's run.
      Round.wait(seen, std::memory_order_acquire);
      seen = Round.load();
      if (Stop.load()) return;
      (*Job)(t);
      Done.fetch_add(1, std::memory_order_release);
    }
  }
  std::vector<std::thread> Workers;
  const std::function<void(int)>* Job = nullptr;
  std::atomic<uint64_t> Round{0};
  std::atomic<int> Done{0};
  std::atomic<bool> Stop{false};
};

// Re-opening stale handles (case 4), through the shim's objects in this program:
// once with a real open that costs nothing, so that only the shim's own
// work is timed, and once with an open that waits as a device would.
void ReopenCase(int handles, int openWaitUs) {
  constexpr int kThreads = 8;
  if (openWaitUs > 0) {
    setenv("BENCH_SHIM_OPEN_US", std::to_string(openWaitUs).c_str(), 1);
  } else {
    unsetenv("BENCH_SHIM_OPEN_US");
  }
  portshim::MonitorShim* shim = portshim::CreateMonitorShim(gMonitorPath.c_str());
  if (shim == nullptr) Die("cannot create a MonitorShim");
  MONITORINIT init = bench::PmOnlyInit();
  HANDLE real = nullptr;
  if (shim->Initialise(&init, &real) == nullptr) Die("cannot initialise the MonitorShim");
  std::vector<HANDLE> ports;
  for (int i = 0; i < handles; ++i) {
    std::u16string name = u"Stale" + Number(i);
    HANDLE port = nullptr;
    if (!portshim::ShimOpenPort(shim, name.data(), &port)) Die("cannot open", name);
    ports.push_back(port);
  }
  WorkerPool one(1), many(kThreads);
  // Every handle stale, then re-opened by writes spread over the pool.
  auto trial = [&](WorkerPool& pool, int threads) {
    shim->Unload();
    shim->Load();
    if (shim->Initialise(shim->SavedInit, &real) == nullptr) Die("cannot start the monitor again");
    return pool.Run([&](int t) {
      BYTE buffer[kWriteBytes] = {};
      DWORD written = 0;
      for (int i = t; i < handles; i += threads) {
        if (!portshim::ShimWritePort(ports[i], buffer, kWriteBytes, &written)) {
          Die("a write after the replacement failed");
        }
      }
    });
  };
  trial(one, 1);  // warm both pools up
  trial(many, kThreads);
  std::vector<double> t1s, t8s;
  for (int i = 0; i < kTrials; ++i) {
    t1s.push_back(trial(one, 1));
    t8s.push_back(trial(many, kThreads));
  }
  double t1 = Median(t1s), t8 = Median(t8s);
  std::printf("   %5d handles, real open %3d us: one thread %7.1f ms (%6.2f us each), %d threads "
              "%7.1f ms: %5.2fx faster\n",
              handles, openWaitUs, t1 * 1e3, t1 * 1e6 / handles, kThreads, t8 * 1e3, t1 / t8);
  for (HANDLE port : ports) portshim::ShimClosePort(port);
  delete shim;
  unsetenv("BENCH_SHIM_OPEN_US");
}

void Reopens() {
  std::printf("\n4. Re-opening stale handles after a replacement, 8 threads against one:\n");
  ReopenCase(10000, 0);
  ReopenCase(1000, 50);
}

// A replacement through the upgrade request while writers run (case 5): the
// shim's own objects in this program, over a copy of the minimal monitor
// in a directory of its own, so that the running file can be replaced.
void Replacement() {
  constexpr int kHandles = 1000;
  constexpr int kWriters = 8;
  constexpr int kReplacements = 5;
  char dirTemplate[] = "/tmp/bench_shim_upgrade_XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) Die("cannot create a directory for the replacement");
  std::string dir = dirTemplate;
  std::string monitorSource = Narrow(gMonitorPath);
  std::filesystem::copy_file(monitorSource, dir + "/monitor.so");
  std::filesystem::copy_file(monitorSource, dir + "/offered.so");
  std::u16string running, offered;
  for (char c : dir + "/monitor.so") running += static_cast<char16_t>(c);
  for (char c : dir + "/offered.so") offered += static_cast<char16_t>(c);

  portshim::MonitorShim* shim = portshim::CreateMonitorShim(running.c_str());
  if (shim == nullptr) Die("cannot create a MonitorShim");
  MONITORINIT init = bench::PmOnlyInit();
  HANDLE real = nullptr;
  if (shim->Initialise(&init, &real) == nullptr) Die("cannot initialise the MonitorShim");
  std::vector<HANDLE> ports;
  for (int i = 0; i < kHandles; ++i) {
    std::u16string name = u"Upgrade" + Number(i);
    HANDLE port = nullptr;
    if (!portshim::ShimOpenPort(shim, name.data(), &port)) Die("cannot open", name);
    ports.push_back(port);
  }

  // Each writer goes round its share of the handles, keeps its longest
  // call, and notes every stretch of more than 5 us between two of its
  // calls' ends. The stretch all writers share is the time nobody's call
  // could end: the hold-off.
  struct Gap {
    int64_t From;
    int64_t To;
  };
  struct alignas(64) Writer {
    std::atomic<int64_t> LongestNs{0};
    std::atomic<uint64_t> Calls{0};
    std::atomic<bool> Noting{false};
    std::vector<Gap> Gaps;
    std::vector<Gap> LongCalls;
  };
  std::vector<Writer> writers(kWriters);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  };
  for (int w = 0; w < kWriters; ++w) {
    writers[w].Gaps.reserve(4096);
    writers[w].LongCalls.reserve(4096);
    pool.emplace_back([&, w] {
      BYTE buffer[kWriteBytes] = {};
      DWORD written = 0;
      Writer& me = writers[w];
      int64_t lastEnd = now();
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = w; i < kHandles; i += kWriters) {
          int64_t start = now();
          if (!portshim::ShimWritePort(ports[i], buffer, kWriteBytes, &written)) failures++;
          int64_t end = now();
          if (end - start > me.LongestNs.load(std::memory_order_relaxed)) {
            me.LongestNs.store(end - start, std::memory_order_relaxed);
          }
          if (end - lastEnd > 5000 && me.Noting.load(std::memory_order_acquire) &&
              me.Gaps.size() < me.Gaps.capacity()) {
            me.Gaps.push_back({lastEnd, end});
            if (end - start > 5000) me.LongCalls.push_back({start, end});
          }
          lastEnd = end;
          me.Calls.fetch_add(1, std::memory_order_release);
        }
      }
    });
  }
  // The longest stretch inside every writer's gaps at once, and the
  // longest call that overlapped it.
  auto sharedGap = [&] {
    std::vector<Gap> common = writers[0].Gaps;
    for (int w = 1; w < kWriters; ++w) {
      std::vector<Gap> next;
      for (const Gap& a : common) {
        for (const Gap& b : writers[w].Gaps) {
          Gap both{std::max(a.From, b.From), std::min(a.To, b.To)};
          if (both.From < both.To) next.push_back(both);
        }
      }
      common = next;
    }
    Gap widest{0, 0};
    for (const Gap& gap : common) {
      if (gap.To - gap.From > widest.To - widest.From) widest = gap;
    }
    int64_t longestCall = 0;
    for (const Writer& writer : writers) {
      for (const Gap& call : writer.LongCalls) {
        if (call.From < widest.To && widest.From < call.To) {
          longestCall = std::max(longestCall, call.To - call.From);
        }
      }
    }
    return std::pair<int64_t, int64_t>(widest.To - widest.From, longestCall);
  };
  std::vector<double> heldOff, longest, request, longestAny;
  double opensPerHandle = 0;
  for (int r = 0; r < kReplacements; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    HANDLE xcv = nullptr;
    if (!portshim::ShimXcvOpenPort(shim, u",XcvMonitor", SERVER_ACCESS_ADMINISTER, &xcv)) {
      Die("cannot open an Xcv handle");
    }
    for (Writer& writer : writers) {
      writer.LongestNs.store(0);
      writer.Noting.store(true, std::memory_order_release);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Clock::time_point start = Clock::now();
    DWORD needed = 0;
    DWORD result = portshim::ShimXcvDataPort(
        xcv, u"UpgradePrintMonitor", reinterpret_cast<PBYTE>(offered.data()),
        static_cast<DWORD>((offered.size() + 1) * sizeof(char16_t)), nullptr, 0, &needed);
    DWORD outcome = GetLastError();
    double requestSeconds = Seconds(start);
    if (result != ERROR_SUCCESS || outcome != ERROR_SUCCESS) {
      std::fprintf(stderr, "bench_shim: the replacement failed: result %u, last error %u\n",
                   static_cast<unsigned>(result), static_cast<unsigned>(outcome));
      std::exit(1);
    }
    // Let every writer come round all its handles once more.
    std::vector<uint64_t> calls;
    for (Writer& writer : writers) calls.push_back(writer.Calls.load());
    for (int w = 0; w < kWriters; ++w) {
      while (writers[w].Calls.load(std::memory_order_acquire) < calls[w] + kHandles / kWriters + 1) {
        std::this_thread::yield();
      }
    }
    for (Writer& writer : writers) writer.Noting.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t anyCall = 0;
    for (Writer& writer : writers) anyCall = std::max<int64_t>(anyCall, writer.LongestNs.load());
    auto [shortest, longestNs] = sharedGap();
    for (Writer& writer : writers) {
      writer.Gaps.clear();
      writer.LongCalls.clear();
    }
    longestAny.push_back(anyCall / 1e6);
    heldOff.push_back(shortest / 1e6);
    longest.push_back(longestNs / 1e6);
    request.push_back(requestSeconds * 1e3);
    // Each handle re-opened once: the new copy of the monitor counts the
    // port opens it was asked for since it was loaded.
    portshim::ShimXcvClosePort(xcv);
    using CountFunction = long (*)();
    auto portOpens =
        reinterpret_cast<CountFunction>(GetProcAddress(shim->RealModule, "BenchPortOpens"));
    if (portOpens == nullptr) Die("the replaced monitor exports no BenchPortOpens");
    opensPerHandle = double(portOpens()) / kHandles;
  }
  stop.store(true);
  for (std::thread& t : pool) t.join();
  std::printf("\n5. Replacement with %d open handles and %d writers (medians of %d):\n"
              "   all writers held off %.3f ms, longest call during it %.3f ms (goal <= 1 ms);\n"
              "   whole request %.2f ms; longest call of any writer around it %.3f ms (on a loaded\n"
              "   machine, preemptions show here in multiples of the scheduler tick);\n"
              "   real opens per handle %.2f (exactly 1), failed writes %d\n",
              kHandles, kWriters, kReplacements, Median(heldOff), Median(longest),
              Median(request), Median(longestAny), opensPerHandle, failures.load());
  for (HANDLE port : ports) portshim::ShimClosePort(port);
  delete shim;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void TearDown() {
  for (Side* side : {&gShim, &gDirect}) {
    if (side->Table != nullptr && side->Table->pfnShutdown != nullptr) {
      side->Table->pfnShutdown(side->Monitor);
    }
    if (side->Module != nullptr) FreeLibrary(side->Module);
    *side = Side{};
  }
}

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
  std::string only = argc > 1 ? argv[1] : "";

  gDirectory = ProgramDirectory();
  if (gDirectory.empty()) Die("cannot find the program's directory");
  gMonitorPath = gDirectory + kMonitorFile;
  // The shim is initialised after the direct side has loaded the same file,
  // so both use one mapping of the monitor and differ only by the shim.
  LoadSide(gDirect, "direct", gMonitorPath);
  LoadSide(gShim, "shim", gDirectory + kShimFile);
  std::printf("bench_shim: pfnWritePort of %u bytes on a minimal monitor, medians of %d trials, "
              "%u processors\n\n",
              static_cast<unsigned>(kWriteBytes), kTrials, std::thread::hardware_concurrency());
  if (only.empty() || only == "1") SingleThread();
  if (only.empty() || only == "2") ManyHandles();
  if (only.empty() || only == "3") Threads();
  if (only.empty() || only == "4") Reopens();
  if (only.empty() || only == "5") Replacement();
  TearDown();
  std::error_code ignored;
  std::filesystem::remove_all(store, ignored);
  return 0;
}
