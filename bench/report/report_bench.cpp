// Time of the leak report at scale: the real shim is loaded with tracking
// on, N port handles are opened through it and left open (each leaves one
// live tracked record, as a spooler that drops its handles would), and the
// shim is unloaded. The unload runs the teardown report: one record per
// live block to the report files (and to the debugger, which is absent here
// as in a spooler nobody debugs). A second table times the teardown report
// alone: the tracker linked into this program reports N blocks it
// allocated itself, so the report's share of the unload can be told from
// the shim's detach.
//
// Next to them, in the same run: a program built with the leak sanitizer
// leaks as many blocks of the same size from one call site and times the
// sanitizer's leak check, once with its symbolizer (as it reports by
// default) and once without; and the write limit: the time to write the
// very bytes the report wrote (both files) with plain buffered writes of
// the same pieces, flushed as often, into the same kind of directory,
// measured beside the unloads and again beside the reports alone. Each
// case gives its time, its processor time in user and in system mode
// (the system share is mostly the kernel taking in the written bytes), its
// cost per block and its ratios; the goals at the largest count, and what
// bounds the first, are printed at the end.
//
// Every measurement runs in a fresh child process with a registry store,
// temporary directory and report directory of its own, so that each unload
// starts from a clean tracker and the user's settings play no part.
#include <sys/resource.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pm_registry.h"
#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/strings.h"
#include "portshim_version.h"
#include "tracker/block_header.h"
#include "tracker/collector.h"
#include "tracker/entry_points.h"
#include "tracker/record_writer.h"
#include "tracker/report_files.h"
#include "usage_errors.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "bench_report";
const char kTrackerKey[] = "SOFTWARE\\Varnholt\\VAZadovevu";
constexpr long kCounts[] = {1000, 10000, 100000, 1000000};
constexpr long kGoalBlocks = 1000000;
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

// The processor time this process has spent so far, in user and in
// system mode.
struct ProcessorTime {
  long long UserNs = 0;
  long long SystemNs = 0;
};

ProcessorTime ProcessorTimeNow() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_usec * 1000LL; };
  return ProcessorTime{ns(usage.ru_utime), ns(usage.ru_stime)};
}

// The timed step of a child: its wall time and the processor time spent
// in it, user and system apart (the system share is mostly the kernel
// taking in the written bytes).
struct Step {
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
  ProcessorTime StartTime = ProcessorTimeNow();
};

// The answer: "first_ns step_ns user_ns system_ns".
bool Answer(int out, long long firstNs, const Step& step) {
  const auto end = std::chrono::steady_clock::now();
  const ProcessorTime spent = ProcessorTimeNow();
  char answer[128];
  const int length = std::snprintf(answer, sizeof answer, "%lld %lld %lld %lld\n", firstNs,
                                   Nanoseconds(step.Start, end), spent.UserNs - step.StartTime.UserNs,
                                   spent.SystemNs - step.StartTime.SystemNs);
  return write(out, answer, static_cast<size_t>(length)) == length;
}

// With --pause: says which process is about to run the timed step, and
// waits, so that a profiler can attach to that step alone.
void PauseForProfiler(const char* step) {
  if (gPauseSeconds <= 0) return;
  std::fprintf(stderr, "%s in process %d in %d s\n", step, static_cast<int>(getpid()), gPauseSeconds);
  sleep(static_cast<unsigned>(gPauseSeconds));
}

__attribute__((noinline)) const void* OwnerInThisProgram() { return __builtin_return_address(0); }

// Runs in the child: the tracker of this program reports `count` blocks of
// `size` bytes that it allocated from one call site; the answer is
// "0 report_ns user_ns system_ns".
int ReportAlone(int mode, long count, uint64_t size, const std::string& root, int out) {
  if (!EnterScratch(mode, root)) return 10;
  auto* collector = static_cast<VQMemCollector*>(std::malloc(sizeof(VQMemCollector)));
  if (collector == nullptr) return 11;
  new (collector) VQMemCollector();
  const void* owner = OwnerInThisProgram();
  for (long i = 0; i < count; ++i) {
    if (TrackedAllocate(size, 0, owner, nullptr) == nullptr) return 14;
  }
  PauseForProfiler("reporting");
  const Step step;
  collector->~VQMemCollector();
  return Answer(out, 0, step) ? 0 : 16;
}

// Runs in the child; the answer goes to `out` as "open_ns unload_ns
// user_ns system_ns".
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
  PauseForProfiler("unloading");
  const Step step;
  if (!FreeLibrary(module)) return 15;
  return Answer(out, Nanoseconds(openStart, step.Start), step) ? 0 : 16;
}

// ---- the parent ----

struct Unload {
  bool Ok = false;
  double OpenSeconds = 0;
  double UnloadSeconds = 0;
  double UserSeconds = 0;    // processor time of the timed step
  double SystemSeconds = 0;
  long Records = 0;        // MemoryLeak records in the text report
  long Images = 0;         // header images in the binary report
  uint64_t ImageBytes = 0;  // sizes of the two files
  uint64_t LogBytes = 0;
  uint64_t Size = 0;       // the first block's user size
  std::string Failure;
};

bool EndsWith(const std::string& text, const char* end) {
  const size_t length = std::strlen(end);
  return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

// Counts what the unload left in the report directory, reading the files
// a piece at a time: this process forks every measurement, and a large
// heap of its own would slow the children's page faults and writes.
void ReadReports(const std::string& reports, Unload& result) {
  static const std::string kRecord = "MemoryLeak ";
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(reports, ignored)) {
    const std::string path = entry.path().string();
    std::ifstream in(path, std::ios::binary);
    const uint64_t bytes = entry.file_size(ignored);
    if (EndsWith(path, ".log")) {
      result.LogBytes += bytes;
      std::string carry;
      std::vector<char> piece(1 << 20);
      while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        std::string text = carry + std::string(piece.data(), static_cast<size_t>(in.gcount()));
        for (size_t at = text.find(kRecord); at != std::string::npos; at = text.find(kRecord, at + 1)) {
          ++result.Records;
        }
        // A word cut at the piece's end is looked for again with the next.
        carry = text.substr(text.size() > kRecord.size() ? text.size() - (kRecord.size() - 1) : 0);
        if (carry.find(kRecord) != std::string::npos) carry.clear();
      }
    } else if (EndsWith(path, ".mlk")) {
      result.ImageBytes += bytes;
      result.Images += static_cast<long>(bytes / kBlockHeaderSize);
      BlockHeader first;
      if (in.read(reinterpret_cast<char*>(&first), sizeof first)) result.Size = first.Size;
    }
  }
}

enum class Subject { Unload, ReportAlone };

// What a measuring child answers (see Answer), in seconds.
struct ChildAnswer {
  double First = 0;
  double Step = 0;
  double User = 0;
  double System = 0;
};

// Runs `body(root, fd)` in a child with a scratch directory; its answer is
// four numbers on the pipe.
template <typename Body>
bool RunMeasured(Body body, ChildAnswer* measured, std::string* failure, std::string* rootOut = nullptr) {
  char pattern[] = "/tmp/bench_report_XXXXXX";
  const char* root = mkdtemp(pattern);
  if (root == nullptr) {
    *failure = "cannot create a scratch directory";
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    *failure = "no pipe";
    return false;
  }
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    _exit(body(std::string(root), fds[1]));
  }
  close(fds[1]);
  std::string answer;
  char buffer[128];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  long long ns[4] = {0, 0, 0, 0};
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                  std::sscanf(answer.c_str(), "%lld %lld %lld %lld", &ns[0], &ns[1], &ns[2], &ns[3]) == 4;
  *measured = ChildAnswer{static_cast<double>(ns[0]) / 1e9, static_cast<double>(ns[1]) / 1e9,
                          static_cast<double>(ns[2]) / 1e9, static_cast<double>(ns[3]) / 1e9};
  if (!ok) {
    *failure = "child failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  }
  if (ok && rootOut != nullptr) {
    *rootOut = root;
    return true;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return ok;
}

Unload Measure(Subject subject, int mode, long count, const std::string& shim, uint64_t size) {
  Unload result;
  ChildAnswer measured;
  std::string root;
  if (!RunMeasured(
          [&](const std::string& at, int out) {
            return subject == Subject::Unload ? UnloadWithLiveBlocks(mode, count, at, shim, out)
                                              : ReportAlone(mode, count, size, at, out);
          },
          &measured, &result.Failure, &root)) {
    return result;
  }
  result.Ok = true;
  result.OpenSeconds = measured.First;
  result.UnloadSeconds = measured.Step;
  result.UserSeconds = measured.User;
  result.SystemSeconds = measured.System;
  ReadReports(root + "/reports", result);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return result;
}

// The write limit: the same bytes as the report's two files, written with
// plain buffered writes of the same pieces (an image, then a record, for
// every block), in a child, into a scratch directory beside the reports'.
int WriteLikeTheReport(const std::string& root, uint64_t imageBytes, uint64_t logBytes, long records,
                       int out) {
  FILE* images = std::fopen((root + "/plain.mlk").c_str(), "wb");
  FILE* log = std::fopen((root + "/plain.mlk.log").c_str(), "wb");
  if (images == nullptr || log == nullptr) return 10;
  // Buffers as large as the report's own, flushed as often (both files at
  // every kRecordsPerFlush records), so that both write the same bytes with
  // writes of the same size.
  static char imageBuffer[kRecordsPerFlush * kBlockHeaderSize];
  static char logBuffer[kRecordsPerFlush * kRecordSize];
  if (std::setvbuf(images, imageBuffer, _IOFBF, sizeof imageBuffer) != 0 ||
      std::setvbuf(log, logBuffer, _IOFBF, sizeof logBuffer) != 0) {
    return 17;
  }
  static char piece[kBlockHeaderSize * 2];
  std::memset(piece, 'x', sizeof piece);
  const uint64_t perRecord = records > 0 ? std::min<uint64_t>(logBytes / static_cast<uint64_t>(records), sizeof piece) : 0;
  const Step step;
  uint64_t logLeft = logBytes;
  uint64_t inBuffers = 0;
  for (uint64_t written = 0; written + kBlockHeaderSize <= imageBytes; written += kBlockHeaderSize) {
    if (inBuffers++ == kRecordsPerFlush) {
      if (std::fflush(images) != 0 || std::fflush(log) != 0) return 14;
      inBuffers = 1;
    }
    if (std::fwrite(piece, 1, kBlockHeaderSize, images) != kBlockHeaderSize) return 11;
    const uint64_t text = std::min(logLeft, perRecord);
    if (text > 0 && std::fwrite(piece, 1, text, log) != text) return 12;
    logLeft -= text;
  }
  while (logLeft > 0) {
    const uint64_t text = std::min<uint64_t>(logLeft, sizeof piece);
    if (std::fwrite(piece, 1, text, log) != text) return 13;
    logLeft -= text;
  }
  if (std::fclose(images) != 0 || std::fclose(log) != 0) return 15;
  return Answer(out, 0, step) ? 0 : 16;
}

// The write limit's time and the system share of it; negative when it
// could not be measured.
ChildAnswer MeasureWriteLimit(uint64_t imageBytes, uint64_t logBytes, long records) {
  ChildAnswer measured;
  std::string failure;
  if (!RunMeasured(
          [&](const std::string& root, int out) {
            return WriteLikeTheReport(root, imageBytes, logBytes, records, out);
          },
          &measured, &failure)) {
    return ChildAnswer{-1, -1, -1, -1};
  }
  return measured;
}

// The sanitizer's check time for `count` leaks of `size` bytes, with or
// without its symbolizer, or a negative value when its program cannot run.
double MeasureSanitizer(const std::string& leaker, long count, uint64_t size, bool symbolize) {
  if (access(leaker.c_str(), X_OK) != 0) return -1;
  char pattern[] = "/tmp/bench_report_lsan_XXXXXX";
  const char* root = mkdtemp(pattern);
  if (root == nullptr) return -1;
  // The sanitizer writes its report to a file, as the tracker does, and
  // names the one call site with its own symbolizer unless told not to.
  const std::string command = "LSAN_OPTIONS='log_path=" + std::string(root) + "/lsan:exitcode=0:symbolize=" +
                              (symbolize ? "1" : "0") + "' '" + leaker + "' " + std::to_string(count) + " " +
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

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Milliseconds(double seconds) {
  char text[32] = "n/a";
  if (seconds > 0) std::snprintf(text, sizeof text, "%.1f", seconds * 1e3);
  return text;
}

// A processor time: 0 is a figure too (below the clock's tick), only a
// negative one is missing.
std::string ProcessorMilliseconds(double seconds) {
  char text[32] = "n/a";
  if (seconds >= 0) std::snprintf(text, sizeof text, "%.1f", seconds * 1e3);
  return text;
}

std::string PerBlock(double seconds, long count) {
  char text[32] = "n/a";
  if (seconds > 0) std::snprintf(text, sizeof text, "%.3f", seconds * 1e6 / static_cast<double>(count));
  return text;
}

std::string Versus(double seconds, double other) {
  char text[32] = "n/a";
  if (seconds > 0 && other > 0) std::snprintf(text, sizeof text, "%.2fx", seconds / other);
  return text;
}

std::string ProgramDirectory() {
  std::error_code failure;
  fs::path self = fs::read_symlink("/proc/self/exe", failure);
  return failure ? std::string(".") : self.parent_path().string();
}

// ---- the command line ----

struct Options {
  int Reps = 3;
  long Min = 0;
  long Max = kGoalBlocks;
  std::vector<int> Modes = {1, 3, 2};
};

void PrintUsage() {
  std::printf(
      "usage: %s [--reps R] [--min N] [--max N] [--modes MODES] [--pause S]\n"
      "       %s --help | --version\n"
      "\n"
      "Unloads the real shim with N live tracked blocks (N = 1,000, 10,000, 100,000 and\n"
      "1,000,000; mode 2 up to 10,000) and times the unload and the teardown report\n"
      "alone, next to LeakSanitizer's leak check of N leaks with and without its\n"
      "symbolizer and the time to write the same bytes with plain buffered writes,\n"
      "all in one run; prints each one's time, its user and system time, its cost per\n"
      "block, the ratios, and the goals at 1,000,000 blocks with what bounds them.\n"
      "\n"
      "  --reps R      measurements of each case, the median is printed (default 3, 1 to 100)\n"
      "  --min N       leave out block counts below N (default 0)\n"
      "  --max N       leave out block counts above N (default 1000000)\n"
      "  --modes MODES the tracking modes, in this order: digits 1 to 4, e.g. 132\n"
      "                (default 132)\n"
      "  --pause S     each unloading or reporting child prints its process id on\n"
      "                standard error and waits S seconds (0 to 3600) before the timed\n"
      "                step, for a profiler (perf record -p PID)\n"
      "  --help        this text\n"
      "  --version     the program's name and the project's version\n",
      kProgram, kProgram);
}

bool ParseWhole(const std::string& text, long low, long high, long* value) {
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || number < low || number > high) return false;
  *value = number;
  return true;
}

// 0 to go on, otherwise the exit status; `done` after --help or --version.
int ParseOptions(int argc, char** argv, Options& options, bool* done) {
  *done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (cli_common::AnswerHelpOrVersion(arg, kProgram, PrintUsage)) {
      *done = true;
      return 0;
    }
    const bool known = arg == "--reps" || arg == "--min" || arg == "--max" || arg == "--pause" || arg == "--modes";
    if (!known) {
      return cli_common::ReportUsageError(kProgram, arg.rfind("-", 0) == 0 ? cli_common::UnknownOption(arg)
                                                                            : cli_common::ExtraArgument(arg));
    }
    if (i + 1 >= argc) return cli_common::ReportUsageError(kProgram, arg + " needs a value");
    const std::string value = argv[++i];
    long number = 0;
    if (arg == "--modes") {
      options.Modes.clear();
      for (char c : value) {
        if (c < '1' || c > '4') {
          return cli_common::ReportUsageError(
              kProgram, "--modes takes digits 1 to 4, not " + cli_common::Quoted(value));
        }
        options.Modes.push_back(c - '0');
      }
      if (options.Modes.empty()) return cli_common::ReportUsageError(kProgram, "--modes needs at least one mode");
    } else if (arg == "--reps") {
      if (!ParseWhole(value, 1, 100, &number)) {
        return cli_common::ReportUsageError(kProgram, "--reps takes 1 to 100, not " + cli_common::Quoted(value));
      }
      options.Reps = static_cast<int>(number);
    } else if (arg == "--pause") {
      if (!ParseWhole(value, 0, 3600, &number)) {
        return cli_common::ReportUsageError(kProgram, "--pause takes 0 to 3600, not " + cli_common::Quoted(value));
      }
      gPauseSeconds = static_cast<int>(number);
    } else {
      if (!ParseWhole(value, 0, 100000000, &number)) {
        return cli_common::ReportUsageError(
            kProgram, arg + " takes a block count from 0 to 100000000, not " + cli_common::Quoted(value));
      }
      (arg == "--min" ? options.Min : options.Max) = number;
    }
  }
  if (options.Max < options.Min) return cli_common::ReportUsageError(kProgram, "--max is below --min");
  return 0;
}

// The medians of one subject's runs (the unload or the report alone):
// wall time and the processor time in user and in system mode.
struct Timing {
  double Seconds = -1;
  double User = -1;
  double System = -1;
};

// One case: a mode and a block count, with everything measured for it.
struct Case {
  int Mode = 1;
  long Count = 0;
  uint64_t Size = 64;
  Timing Unloads;
  Timing Reports;
  double Lsan = -1;          // with its symbolizer
  double LsanBare = -1;      // without
  Timing UnloadWrites;       // the write limit beside the unloads
  Timing ReportWrites;       // and beside the reports alone
  Unload Last;
};

// Medians of the runs in `runs`, field by field.
Timing MedianTiming(const std::vector<ChildAnswer>& runs) {
  std::vector<double> seconds, user, system;
  for (const ChildAnswer& run : runs) {
    seconds.push_back(run.Step);
    user.push_back(run.User);
    system.push_back(run.System);
  }
  return Timing{Median(seconds), Median(user), Median(system)};
}

void PrintCase(const Case& c, const Timing& subject, const Timing& write, const Unload& last) {
  const double seconds = subject.Seconds;
  std::printf("%-5d %8ld %10s %9s %8s %8s %10s %9s %10s %8s %9s %9s %9s  %ld/%ld\n", c.Mode, c.Count,
              Milliseconds(seconds).c_str(), PerBlock(seconds, c.Count).c_str(),
              ProcessorMilliseconds(subject.User).c_str(), ProcessorMilliseconds(subject.System).c_str(),
              Milliseconds(c.Lsan).c_str(), Milliseconds(c.LsanBare).c_str(), Milliseconds(write.Seconds).c_str(),
              ProcessorMilliseconds(write.System).c_str(), Versus(seconds, c.Lsan).c_str(),
              Versus(seconds, c.LsanBare).c_str(), Versus(seconds, write.Seconds).c_str(), last.Records, last.Images);
}

void PrintHeading(const char* what) {
  std::printf("%-5s %8s %10s %9s %8s %8s %10s %9s %10s %8s %9s %9s %9s  %s\n", "mode", "blocks", what, "us/block",
              "user ms", "sys ms", "LSan ms", "bare ms", "write ms", "w sys ms", "vs LSan", "vs bare", "vs write",
              "records/images");
}

void Goal(const char* what, double ratio, double goal, bool atMost) {
  if (ratio <= 0) {
    std::printf("  %-64s      n/a  not measured\n", what);
    return;
  }
  const bool met = atMost ? ratio <= goal : ratio >= goal;
  std::printf("  %-64s %7.2fx  goal %s %.1fx  %s\n", what, ratio, atMost ? "<=" : ">=", goal, met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool done = false;
  const int status = ParseOptions(argc, argv, options, &done);
  if (status != 0 || done) return status;
  const std::string directory = ProgramDirectory();
  const std::string shim = directory + "/libportshim.so";
  const std::string leaker = directory + "/bench_report_lsan_leaker";
  gMonitorPath = Wide(directory + "/libbench_report_monitor.so");

  std::printf("Unloading the shim with N live tracked blocks (one port record each), %d run(s) each, medians;\n"
              "LeakSanitizer: one leak check of N leaked blocks of the same size from one call site, with its\n"
              "symbolizer (LSan) and without (bare); write: the report's bytes with plain buffered writes.\n\n",
              options.Reps);
  PrintHeading("unload ms");
  std::vector<Case> cases;
  for (int mode : options.Modes) {
    for (long count : kCounts) {
      if (count < options.Min || count > options.Max) continue;
      if (mode == 2 && count > kGuardPageMaxBlocks) continue;
      Case c;
      c.Mode = mode;
      c.Count = count;
      std::vector<ChildAnswer> unloads, writes;
      std::vector<double> lsan, bare;
      for (int rep = 0; rep < options.Reps; ++rep) {
        // The write limit of the bytes the last unload wrote, measured
        // before the next one, where it meets the same state of the page
        // cache as the report does; with one run, after it.
        if (rep > 0) {
          const ChildAnswer write = MeasureWriteLimit(c.Last.ImageBytes, c.Last.LogBytes, c.Last.Records);
          if (write.Step > 0) writes.push_back(write);
        }
        c.Last = Measure(Subject::Unload, mode, count, shim, 0);
        if (!c.Last.Ok) break;
        unloads.push_back(ChildAnswer{0, c.Last.UnloadSeconds, c.Last.UserSeconds, c.Last.SystemSeconds});
        if (c.Last.Size != 0) c.Size = c.Last.Size;
        const double with = MeasureSanitizer(leaker, count, c.Size, true);
        if (with > 0) lsan.push_back(with);
        const double without = MeasureSanitizer(leaker, count, c.Size, false);
        if (without > 0) bare.push_back(without);
      }
      if (c.Last.Ok && options.Reps == 1) {
        const ChildAnswer write = MeasureWriteLimit(c.Last.ImageBytes, c.Last.LogBytes, c.Last.Records);
        if (write.Step > 0) writes.push_back(write);
      }
      if (!c.Last.Ok) {
        std::printf("%-5d %8ld  %s\n", mode, count, c.Last.Failure.c_str());
        continue;
      }
      c.Unloads = MedianTiming(unloads);
      c.Lsan = Median(lsan);
      c.LsanBare = Median(bare);
      c.UnloadWrites = MedianTiming(writes);
      PrintCase(c, c.Unloads, c.UnloadWrites, c.Last);
      std::fflush(stdout);
      cases.push_back(c);
    }
  }

  std::printf("\nThe teardown report alone (the tracker in this program reports N blocks of the same size it\n"
              "allocated itself; the rest of an unload is the shim's detach), against the same figures, with\n"
              "the write limit measured again beside it:\n\n");
  PrintHeading("report ms");
  for (Case& c : cases) {
    std::vector<ChildAnswer> reports, writes;
    Unload last = c.Last;
    for (int rep = 0; rep < options.Reps; ++rep) {
      // As beside the unloads: the write limit of the bytes just written
      // (the unload's before the first report), then the report.
      const ChildAnswer write = MeasureWriteLimit(last.ImageBytes, last.LogBytes, last.Records);
      if (write.Step > 0) writes.push_back(write);
      last = Measure(Subject::ReportAlone, c.Mode, c.Count, shim, c.Size);
      if (!last.Ok) break;
      reports.push_back(ChildAnswer{0, last.UnloadSeconds, last.UserSeconds, last.SystemSeconds});
    }
    if (!last.Ok) {
      std::printf("%-5d %8ld  %s\n", c.Mode, c.Count, last.Failure.c_str());
      continue;
    }
    c.Reports = MedianTiming(reports);
    c.ReportWrites = MedianTiming(writes);
    PrintCase(c, c.Reports, c.ReportWrites, last);
    std::fflush(stdout);
  }

  std::printf("\nGoals at %ld blocks (the teardown report alone; cost per block against 100,000 blocks):\n",
              kGoalBlocks);
  bool any = false;
  for (const Case& c : cases) {
    if (c.Count != kGoalBlocks) continue;
    any = true;
    char what[96];
    std::snprintf(what, sizeof what, "mode %d against LeakSanitizer with its symbolizer", c.Mode);
    Goal(what, c.Reports.Seconds > 0 && c.Lsan > 0 ? c.Reports.Seconds / c.Lsan : -1, 2.0, true);
    std::snprintf(what, sizeof what, "mode %d against the write limit", c.Mode);
    Goal(what, c.Reports.Seconds > 0 && c.ReportWrites.Seconds > 0 ? c.Reports.Seconds / c.ReportWrites.Seconds : -1,
         2.0, true);
    const auto small = std::find_if(cases.begin(), cases.end(),
                                    [&](const Case& o) { return o.Mode == c.Mode && o.Count == 100000; });
    std::snprintf(what, sizeof what, "mode %d cost per block, 1,000,000 against 100,000 blocks", c.Mode);
    Goal(what,
         small != cases.end() && small->Reports.Seconds > 0 && c.Reports.Seconds > 0
             ? (c.Reports.Seconds / static_cast<double>(c.Count)) /
                   (small->Reports.Seconds / static_cast<double>(small->Count))
             : -1,
         1.5, true);
    // What bounds the first goal: no report of these bytes is faster than
    // writing them, and the report's own work is its user time.
    if (c.Reports.Seconds > 0 && c.Lsan > 0 && c.ReportWrites.Seconds > 0) {
      std::printf("  mode %d: the write limit alone is %.2fx LeakSanitizer (system %.1f ms of its %.1f ms); the\n"
                  "          report spends %.1f ms in user and %.1f ms in system mode\n",
                  c.Mode, c.ReportWrites.Seconds / c.Lsan, c.ReportWrites.System * 1e3, c.ReportWrites.Seconds * 1e3,
                  c.Reports.User * 1e3, c.Reports.System * 1e3);
    }
  }
  if (!any) std::printf("  not measured in this run (--max below %ld)\n", kGoalBlocks);
  return 0;
}
