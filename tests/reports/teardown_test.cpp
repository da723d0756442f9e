// The collector's leak report through the real tracker: blocks allocated
// with TrackedAllocate, the collector destroyed, releases after teardown,
// the in-use dump. Each case runs in a child process with its own registry
// store, temporary directory and debugger sink. This program replaces the
// global operator new to prove that reporting never allocates through it.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/debugger.h"
#include "reports/report_test_support.h"
#include "tracker/collector.h"
#include "tracker/entry_points.h"
#include "tracker/live_list.h"
#include "tracker/report_block.h"
#include "tracker/report_files.h"

// ---- Counting operator new: calls made on behalf of the tracker ----
// The replacement pairs malloc with free on purpose; the compiler cannot
// see that the two sides belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Per thread, so only allocations made by the thread that set it, between setting and clearing,
// are counted.
thread_local bool Counting = false;
// Stops recursion: an operator new reached while Note walks the stack returns from Note at once.
thread_local bool InNote = false;
std::atomic<int> CountedCalls{0};
// Holds the callers of the first 16 counted calls. CountedCalls goes on past 16, so a reader must
// stop at both limits.
const void* CountedCallers[16];

// The platform library may allocate with plain new for itself (in the real
// library the tracked operators are hidden from it); in this program its
// calls reach this replacement through the shared string templates, so a
// call with a platform frame on the stack is the platform's own.
bool PlatformOnStack() {
  // Modules are told apart by load base: OutputDebugStringA gives that of the platform library,
  // and one frame with the same base settles the question. Only the innermost 64 frames are looked
  // at.
  Dl_info platform{};
  dladdr(reinterpret_cast<const void*>(&OutputDebugStringA), &platform);
  void* frames[64];
  const int depth = backtrace(frames, 64);
  for (int i = 0; i < depth; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_fbase == platform.dli_fbase) return true;
  }
  return false;
}

// Records an allocation unless counting is off, the call comes from within Note, or the platform
// is on the stack. fetch_add hands out the slots: the 17th call gets slot 16 and is counted, but
// its caller is not kept.
void Note(const void* caller) {
  if (!Counting || InNote) return;
  InNote = true;
  if (!PlatformOnStack()) {
    const int slot = CountedCalls.fetch_add(1);
    if (slot < 16) CountedCallers[slot] = caller;
  }
  InNote = false;
}
}  // namespace

// malloc(0) may return null, which would look like a failure here, so a size of 0 asks for 1 byte.
// The return address is taken here rather than in Note, where it would point into this operator.
void* operator new(std::size_t size) {
  Note(__builtin_return_address(0));
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
// Repeats the body instead of calling operator new, which would record this function as the
// caller.
void* operator new[](std::size_t size) {
  Note(__builtin_return_address(0));
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace reports_test;
using test_support::FilesIn;
using test_support::ReadAll;

const std::string kStars = "****!!!!****!!!!****!!!!****";

// One element for each message as the debugger sink receives it, not one for each line of text.
std::vector<std::string> Banner(const std::string& title) {
  return {"\r\n", kStars, title, kStars, "\r\n"};
}

void Append(std::vector<std::string>* to, const std::vector<std::string>& more) {
  to->insert(to->end(), more.begin(), more.end());
}

// readlink adds no terminator, hence the byte held back from the buffer and the store after the
// call. On failure the length is -1 and the result is an empty string.
std::string SelfPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  path[length > 0 ? length : 0] = '\0';
  return path;
}

std::string SelfName() { return SelfPath().substr(SelfPath().rfind('/') + 1); }

// The code address an allocation names as its owner: a place inside a
// function of this program, so that the resolver has a real answer.
__attribute__((noinline)) const void* CallSite() { return __builtin_return_address(0); }

// Calls made from this program's code (the tracker objects are linked in)
// among the counted ones.
int OwnCodeCalls() {
  // The address of CallSite gives this program's load base; a counted caller with the same base is
  // the program's own code. Each one is printed with its offset from that base, so that a failing
  // ownNew check can be traced to its source.
  Dl_info self{};
  dladdr(reinterpret_cast<const void*>(&CallSite), &self);
  int own = 0;
  for (int i = 0; i < CountedCalls.load() && i < 16; ++i) {
    Dl_info info{};
    if (dladdr(CountedCallers[i], &info) != 0 && info.dli_fbase == self.dli_fbase) {
      ++own;
      std::fprintf(stderr, "operator new called from %s+%#lx\n",
                   info.dli_sname != nullptr ? info.dli_sname : "?",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(CountedCallers[i]) -
                                              reinterpret_cast<uintptr_t>(info.dli_fbase)));
    }
  }
  return own;
}

// addr2line's function, file and line of an owner address in this program.
struct Site {
  std::string function, file, line;
};
// The owner is turned into an offset from the load base, the form addr2line takes for a
// position-independent program. With -C the function name is demangled, and the expected records
// carry it in that form.
Site AskAddr2Line(uintptr_t owner) {
  Dl_info info{};
  dladdr(reinterpret_cast<const void*>(owner), &info);
  char offset[32];
  std::snprintf(offset, sizeof offset, "0x%lx",
                static_cast<unsigned long>(owner - reinterpret_cast<uintptr_t>(info.dli_fbase)));
  test_support::RunOptions options;
  options.SplitStreams = true;  // its complaints are no answer
  const std::string output =
      test_support::RunProgram({"/usr/bin/addr2line", "-f", "-C", "-e", info.dli_fname, offset}, options)
          .Output;
  Site site;
  const auto newline = output.find('\n');
  site.function = output.substr(0, newline);
  std::string location = output.substr(newline + 1);
  location = location.substr(0, location.find_first_of(" \n"));
  site.file = location.substr(0, location.rfind(':'));
  site.line = location.substr(location.rfind(':') + 1);
  return site;
}

// Builds the text expected for one leaked block: release is 0 in the teardown report and 1 for a
// release after it. Overrun and underrun are fixed at 0, as the tests here write nothing outside
// their blocks.
std::string LeakRecord(uint32_t id, uint64_t size, int release, const Site& site) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "MemoryLeak module=\"%s\" id=\"%u\" size=\"%d\" release=\"%d\" function=\"%s\" "
                "file=\"%s\" line=\"%s\" overrun=\"0\" underrun=\"0\"\r\n",
                SelfName().c_str(), id, static_cast<int>(size), release, site.function.c_str(),
                site.file.c_str(), site.line.c_str());
  return text;
}

// "closed" needs both handles null. One file open without the other, or a handle left at
// INVALID_HANDLE_VALUE, gives "mixed", so a test expecting either plain state fails.
const char* OpenState() {
  const bool image = LeakImageFile != nullptr && LeakImageFile != INVALID_HANDLE_VALUE;
  const bool log = LeakLogFile != nullptr && LeakLogFile != INVALID_HANDLE_VALUE;
  if (image && log) return "open";
  return LeakImageFile == nullptr && LeakLogFile == nullptr ? "closed" : "mixed";
}

// The child does the work and passes values out through Fact; the parent compares them, the two
// sinks, the files and the registry note with what it expects. Two blocks stay live over the
// teardown, are reported as leaks, then released and reported again.
TEST(ReportsTeardown, LeaksAreReportedAtTeardownAndAgainWhenReleasedAfterIt) {
  ChildPlaces places;
  const std::string afterSink = places / "after-sink";
  const ChildResult child = RunChild([&] {
    places.Enter();
    if (!ConfigureTracking(4)) return 3;
    // Storage and object are kept apart so that the destructor can run alone between the two
    // Counting switches.
    auto* collector = static_cast<VQMemCollector*>(std::malloc(sizeof(VQMemCollector)));
    new (collector) VQMemCollector();
    const void* owner = CallSite();
    Fact("owner", std::to_string(reinterpret_cast<uintptr_t>(owner)));
    // Ids follow the order of allocation from 1, so older is 1, newer 2 and freed 3. The report
    // must count 3 allocations and a leaked size of 40 + 24 = 64.
    void* older = TrackedAllocate(40, 1, owner, nullptr);
    void* newer = TrackedAllocate(24, 1, owner, nullptr);
    void* freed = TrackedAllocate(8, 1, owner, nullptr);
    TrackedRelease(&freed, 1);
    const uint32_t lastId = GetLastId();

    PlatformOnStack();  // loads the unwinder before anything is counted
    Counting = true;
    collector->~VQMemCollector();
    Counting = false;
    std::free(collector);
    Fact("afterTeardown", OpenState());
    Fact("tornDown", TornDown.load() ? "yes" : "no");

    // Sends the messages after teardown to a sink of their own, so that each phase can be compared
    // as a whole.
    setenv("PLATFORM_DEBUG_SINK", afterSink.c_str(), 1);
    Counting = true;
    TrackedRelease(&older, 1);
    // Kept as a plain pointer until counting is off: a Fact call with its strings could itself be
    // counted.
    const char* afterFirst = OpenState();
    TrackedRelease(&newer, 1);
    Counting = false;
    Fact("afterFirstRelease", afterFirst);
    Fact("afterLastRelease", OpenState());
    Fact("lastIdKept", GetLastId() == lastId ? "yes" : "no");
    Fact("ownNew", std::to_string(OwnCodeCalls()));
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.facts.at("afterTeardown"), "open");
  EXPECT_EQ(child.facts.at("tornDown"), "yes");
  EXPECT_EQ(child.facts.at("afterFirstRelease"), "open");
  EXPECT_EQ(child.facts.at("afterLastRelease"), "closed");
  EXPECT_EQ(child.facts.at("lastIdKept"), "yes") << "reporting made a tracked block";
  EXPECT_EQ(child.facts.at("ownNew"), "0") << "reporting allocated through operator new";

  const std::vector<std::string> files = FilesIn(places.tmp);
  ASSERT_EQ(files.size(), 2u);
  // files[0] is read as the binary images and files[1] as the text log, so the order of the
  // listing matters.
  const std::string logPath = places.tmp + files[1];
  // The address was taken in the child; resolving it here needs both processes to have the program
  // loaded at the same base.
  const Site site = AskAddr2Line(std::stoull(child.facts.at("owner")));
  ASSERT_FALSE(site.function.empty());

  std::vector<std::string> expected = Banner(" Starting memory allocation tracking reporting ");
  Append(&expected, {"Process Name: ", SelfPath(), "\r\n", "Current Module Name: ", SelfPath(),
                     "\r\n", "Logging memory leak information to:\r\n", logPath, "\r\n",
                     LeakRecord(1, 40, 0, site), LeakRecord(2, 24, 0, site),
                     "Total number of allocations tracked: 3\n", "Total leaked size: 64\n",
                     "\r\n********** Memory was leaked **********\r\n"});
  Append(&expected, Banner(" Completed memory allocation tracking reporting "));
  EXPECT_EQ(SinkMessages(places.sink), expected);

  // The teardown deleted the resolver, so later records carry no call site.
  const Site none{"", "", "0"};
  // The start banner comes before the first late release and the end banner after the last, when
  // no live block remains.
  std::vector<std::string> after =
      Banner(" Reporting releases after tear down of VQMemCollector Object ");
  Append(&after, {LeakRecord(1, 40, 1, none), LeakRecord(2, 24, 1, none)});
  Append(&after, Banner(" Completed reporting of releases after tear down of VQMemCollector Object "));
  EXPECT_EQ(SinkMessages(afterSink), after);

  EXPECT_EQ(ReadAll(logPath), "\r\n******* Leak Report *******\r\n" + LeakRecord(1, 40, 0, site) +
                                   LeakRecord(2, 24, 0, site) + LeakRecord(1, 40, 1, none) +
                                   LeakRecord(2, 24, 1, none));
  const std::string images = ReadAll(places.tmp + files[0]);
  // One header image for each record: two from the teardown and two from the releases after it,
  // giving the ids 1, 2, 1, 2.
  ASSERT_EQ(images.size(), 4 * kBlockHeaderSize);
  const int released[] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i) {
    BlockHeader image;
    std::memcpy(&image, images.data() + i * kBlockHeaderSize, kBlockHeaderSize);
    EXPECT_EQ(image.Id, i % 2 == 0 ? 1u : 2u);
    EXPECT_EQ(image.ReleasedAfterTeardown, released[i]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image.Owner), std::stoull(child.facts.at("owner")));
  }
  const LeakNote note = LeakNoteOf(places);
  EXPECT_EQ(note.type, static_cast<long>(REG_BINARY));
  EXPECT_EQ(note.data, logPath);
}

struct QuietCase {
  const char* name;
  bool tracking;
};

// Both cases allocate and release two blocks. With tracking on, the debugger still gets a full
// report that ends in Clean System, but without the lines that name a log file; with tracking off
// it gets nothing.
TEST(ReportsTeardown, CleanRunOrTrackingOffCreatesNoFileAndNoNote) {
  const QuietCase cases[] = {{"clean run", true}, {"tracking off", false}};
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildPlaces places;
    const ChildResult child = RunChild([&] {
      places.Enter();
      if (c.tracking && !ConfigureTracking(3)) return 3;
      auto* collector = new VQMemCollector();
      void* a = TrackedAllocate(40, 0, CallSite(), nullptr);
      void* b = TrackedAllocate(24, 0, CallSite(), nullptr);
      TrackedRelease(&b, 0);
      TrackedRelease(&a, 0);
      delete collector;
      Fact("state", OpenState());
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.facts.at("state"), "closed");
    EXPECT_TRUE(FilesIn(places.tmp).empty());
    EXPECT_EQ(LeakNoteOf(places).type, -1);
    std::vector<std::string> expected;
    if (c.tracking) {
      expected = Banner(" Starting memory allocation tracking reporting ");
      Append(&expected, {"Process Name: ", SelfPath(), "\r\n", "Current Module Name: ", SelfPath(),
                         "\r\n", "Total number of allocations tracked: 2\n",
                         "\r\n********** Clean System **********\r\n"});
      Append(&expected, Banner(" Completed memory allocation tracking reporting "));
    }
    EXPECT_EQ(SinkMessages(places.sink), expected);
  }
}

// The first teardown reports one leak and leaves the files open. The second collector sees that
// block released in the ordinary way and ends clean, which closes them.
TEST(ReportsTeardown, ConstructionAfterTeardownStartsANewActivePeriod) {
  ChildPlaces places;
  const ChildResult child = RunChild([&] {
    places.Enter();
    if (!ConfigureTracking(1)) return 3;
    auto* first = new VQMemCollector();
    void* leaked = TrackedAllocate(40, 0, CallSite(), nullptr);
    delete first;
    // Teardown sets TornDown and clears LockReady; the second constructor has to reverse both and
    // put itself into ActiveCollector.
    Fact("firstTornDown", TornDown.load() && !LockReady.load() ? "yes" : "no");
    auto* second = new VQMemCollector();
    Fact("secondActive", ActiveCollector.load() == second && !TornDown.load() && LockReady.load()
                             ? "yes" : "no");
    TrackedRelease(&leaked, 0);  // an ordinary release again: no report
    Fact("filesBetween", OpenState());
    delete second;
    Fact("filesAfter", OpenState());
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.facts.at("firstTornDown"), "yes");
  EXPECT_EQ(child.facts.at("secondActive"), "yes");
  EXPECT_EQ(child.facts.at("filesBetween"), "open");
  EXPECT_EQ(child.facts.at("filesAfter"), "closed");
  int starts = 0, leaks = 0, clean = 0, afterBanners = 0;
  for (const std::string& m : SinkMessages(places.sink)) {
    // Each comparison adds 0 or 1. Two reports start, the first with the one leak and the second
    // clean, and no banner for late releases appears, since the release came while a collector was
    // active.
    starts += m == " Starting memory allocation tracking reporting ";
    leaks += m.rfind("MemoryLeak ", 0) == 0;
    clean += m == "\r\n********** Clean System **********\r\n";
    afterBanners += m.find("after tear down") != std::string::npos;
  }
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(leaks, 1);
  EXPECT_EQ(clean, 1);
  EXPECT_EQ(afterBanners, 0);
}

struct DumpCase {
  const char* name;
  int blocks;
  bool debugger;
};

TEST(ReportsTeardown, InUseDumpListsLiveBlocksOnTheDebuggerOnly) {
  const DumpCase cases[] = {{"empty list", 0, false}, {"two blocks", 2, false},
                            {"debugger attached", 1, true}};
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildPlaces places;
    const ChildResult child = RunChild([&] {
      places.Enter();
      if (c.debugger) setenv("PLATFORM_DEBUGGER_SIMULATE", "1", 1);
      if (!ConfigureTracking(1)) return 3;
      auto* collector = new VQMemCollector();
      const void* owner = CallSite();
      Fact("owner", std::to_string(reinterpret_cast<uintptr_t>(owner)));
      const uint64_t sizes[] = {40, 24};
      std::vector<void*> blocks;
      for (int i = 0; i < c.blocks; ++i) {
        blocks.push_back(TrackedAllocate(sizes[i], 0, owner, nullptr));
        // The header begins 504 bytes before the user pointer. Its address and its RawBlock are
        // noted while the block is live, since the parent needs both for the expected record.
        Fact("header" + std::to_string(i), std::to_string(reinterpret_cast<uintptr_t>(blocks.back()) - 504));
        Fact("raw" + std::to_string(i), std::to_string(reinterpret_cast<uintptr_t>(
                                             reinterpret_cast<BlockHeader*>(
                                                 static_cast<char*>(blocks.back()) - 504)->RawBlock)));
      }
      const uint32_t lastId = GetLastId();
      PlatformOnStack();
      Counting = true;
      DumpLiveBlocks();
      Counting = false;
      Fact("ownNew", std::to_string(OwnCodeCalls()));
      Fact("lastIdKept", GetLastId() == lastId ? "yes" : "no");
      Fact("state", OpenState());
      for (void*& block : blocks) TrackedRelease(&block, 0);
      unsetenv("PLATFORM_DEBUG_SINK");  // the teardown report is not this case's subject
      delete collector;
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.facts.at("ownNew"), "0");
    EXPECT_EQ(child.facts.at("lastIdKept"), "yes");
    EXPECT_EQ(child.facts.at("state"), "closed") << "the dump wrote to the report files";
    EXPECT_TRUE(FilesIn(places.tmp).empty());
    std::vector<std::string> expected;
    // An attached debugger is entered first, before any record is written.
    if (c.debugger) expected.push_back("DebugBreak");
    const Site site = AskAddr2Line(std::stoull(child.facts.at("owner")));
    const uint64_t sizes[] = {40, 24};
    uint64_t total = 0;
    for (int i = 0; i < c.blocks; ++i) {
      char record[1024];
      // The dump prints pointers as 32-bit hexadecimal, so only the low half of an address is
      // compared: 0x7f12345678 appears as 0x12345678. Ids start at 1 in each child, hence i + 1.
      std::snprintf(record, sizeof record,
                    "MemoryInUse allocPtr=\"0x%X\" memHdrPtr=\"0x%X\" module=\"%s\" id=\"%d\" "
                    "size=\"%d\" function=\"%s\" file=\"%s\" line=\"%s\" overrun=\"0\" "
                    "underrun=\"0\"\r\n",
                    static_cast<unsigned>(std::stoull(child.facts.at("raw" + std::to_string(i)))),
                    static_cast<unsigned>(std::stoull(child.facts.at("header" + std::to_string(i)))),
                    SelfName().c_str(), i + 1, static_cast<int>(sizes[i]), site.function.c_str(),
                    site.file.c_str(), site.line.c_str());
      expected.push_back(record);
      total += sizes[i];
    }
    // The summary ends the dump even when the list is empty: two blocks give "2 allocations
    // active, consuming 64 bytes", none gives zeros.
    expected.push_back(std::to_string(c.blocks) + " allocations active, consuming " +
                       std::to_string(total) + " bytes\r\n");
    EXPECT_EQ(SinkMessages(places.sink), expected);
  }
}

}  // namespace
