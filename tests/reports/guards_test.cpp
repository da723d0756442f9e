// Guard verification at release through the real tracker: one-byte
// overruns and underruns in every guarded mode, the unguarded mode, a
// restored byte, breakpoints only with a (simulated) debugger, and the
// silent queries. Each case runs in a child process: the debugger flags and
// the report files are process-wide.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "reports/report_test_support.h"
#include "tracker/block_allocator.h"
#include "tracker/collector.h"
#include "tracker/entry_points.h"
#include "tracker/guard_check.h"
#include "tracker/live_list.h"
#include "tracker/live_walk.h"
#include "tracker/report_files.h"
#include "tracker/tracker_settings.h"

namespace {

using namespace reports_test;
using test_support::FilesIn;
using test_support::ReadAll;
using test_support::SplitLines;

// Kinds of damage done to the two guards of a block. Restored harms a byte and puts it back before
// the release, which pins down that only the bytes as they stand at the check count, not the
// writes in between.
enum class Damage { None, Overrun, Underrun, Both, Restored };

// One release of a 40-byte block and what must come of it. The expected flags serve twice: as the
// values in the record and, when a debugger is simulated, added up as the number of breakpoints.
struct GuardCase {
  const char* name;
  uint32_t mode;
  Damage damage;
  bool debugger;
  int overrun, underrun;  // -1: no record expected
};

// Writes exactly one byte past either end of the user data, the smallest damage there is: for size
// 40 that is user[40] and user[-1]. The value 0x41 has to differ from kGuardByte, or the write
// would change nothing. The function's address also serves as an owner inside this program.
void Harm(uint8_t* user, uint64_t size, Damage damage) {
  if (damage == Damage::Overrun || damage == Damage::Both) user[size] = 0x41;
  if (damage == Damage::Underrun || damage == Damage::Both) user[-1] = 0x41;
  if (damage == Damage::Restored) {
    user[size] = 0x41;
    user[size] = kGuardByte;
  }
}

// Splits the sink's messages into violation records, kept in the order sent, and a count of
// breakpoints. The count starts from zero here, so the caller's old value does not matter.
std::vector<std::string> Violations(const std::vector<std::string>& messages, int* breaks) {
  std::vector<std::string> records;
  *breaks = 0;
  for (const std::string& m : messages) {
    if (m == "DebugBreak") ++*breaks;
    if (m.rfind("MemoryAccessViolation ", 0) == 0) records.push_back(m);
  }
  return records;
}

// Builds the end of a violation record including its line break, so callers compare it with the
// record's last characters. Flags(1, 0) gives overrun="1" underrun="0" and the line end.
std::string Flags(int overrun, int underrun) {
  return "overrun=\"" + std::to_string(overrun) + "\" underrun=\"" + std::to_string(underrun) +
         "\"\r\n";
}

TEST(ReportsGuards, DamagedGuardsAreFoundAtReleaseWithOneRecord) {
  const GuardCase cases[] = {
      {"mode 2 overrun", 2, Damage::Overrun, false, 1, 0},
      {"mode 2 underrun", 2, Damage::Underrun, false, 0, 1},
      {"mode 3 overrun", 3, Damage::Overrun, false, 1, 0},
      {"mode 3 underrun", 3, Damage::Underrun, false, 0, 1},
      {"mode 4 overrun", 4, Damage::Overrun, false, 1, 0},
      {"mode 4 underrun", 4, Damage::Underrun, false, 0, 1},
      {"mode 3 both, debugger", 3, Damage::Both, true, 1, 1},
      {"mode 4 overrun, debugger", 4, Damage::Overrun, true, 1, 0},
      {"mode 1 overrun unnoticed", 1, Damage::Overrun, true, -1, -1},
      {"mode 3 restored byte unnoticed", 3, Damage::Restored, true, -1, -1},
      {"mode 3 intact", 3, Damage::None, true, -1, -1},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildPlaces places;
    const ChildResult child = RunChild([&] {
      places.Enter();
      // Must be set before the release below, because the debugger is looked up at the first
      // release check and not again.
      if (c.debugger) setenv("PLATFORM_DEBUGGER_SIMULATE", "1", 1);
      if (!ConfigureTracking(c.mode)) return 3;
      auto* collector = new VQMemCollector();
      const uint64_t size = 40;
      void* block = TrackedAllocate(size, 1, reinterpret_cast<const void*>(&Harm), nullptr);
      if (block == nullptr) return 4;
      Harm(static_cast<uint8_t*>(block), size, c.damage);
      TrackedRelease(&block, 1);
      // A damaged block must still leave the live lists. The lambda keeps the walk open just while
      // the lists are read and ends it before the collector is deleted.
      const bool released = [] {
        LiveWalk walk;
        return AllListsEmpty();
      }();
      Fact("released", released ? "yes" : "no");
      // Taking the sink away here keeps the teardown report out of the messages the parent
      // examines.
      unsetenv("PLATFORM_DEBUG_SINK");
      delete collector;
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.facts.at("released"), "yes");
    int breaks = 0;
    const std::vector<std::string> records = Violations(SinkMessages(places.sink), &breaks);
    const std::vector<std::string> files = FilesIn(places.tmp);
    // A case without a record has -1 in both fields, so testing one is enough. Not even the report
    // files may exist then, and the checks below, which need a first record, are skipped.
    if (c.overrun < 0) {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(breaks, 0);
      EXPECT_TRUE(files.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    const std::string& record = records[0];
    const std::string flags = Flags(c.overrun, c.underrun);
    EXPECT_EQ(record.substr(record.size() - flags.size()), flags);
    EXPECT_NE(record.find(" id=\"1\" size=\"40\" "), std::string::npos) << record;
    // One breakpoint per damaged guard, not per record: the case with both guards hit expects 1 +
    // 1 = 2 breaks for its single record, and a case without a debugger expects 0.
    EXPECT_EQ(breaks, c.debugger ? c.overrun + c.underrun : 0);
    ASSERT_EQ(files.size(), 2u);
    const std::string image = ReadAll(places.tmp + files[0]);
    ASSERT_EQ(image.size(), kBlockHeaderSize);
    BlockHeader header;
    // The first file holds raw header images. The flags must already be set in the image, so the
    // header has to be checked before it is written out.
    std::memcpy(&header, image.data(), kBlockHeaderSize);
    EXPECT_EQ(header.Overrun, c.overrun);
    EXPECT_EQ(header.Underrun, c.underrun);
    // The text file is the banner followed by the very record sent to the debugger, byte for byte.
    EXPECT_EQ(ReadAll(places.tmp + files[1]), "\r\n******* Leak Report *******\r\n" + record);
  }
}

// The debugger is simulated from the start, yet the release at the end must not break: the silent
// checks before it have already used up the single lookup. The record itself is still written.
TEST(ReportsGuards, SilentQueriesSetFlagsAndSilenceLaterBreakpoints) {
  ChildPlaces places;
  const ChildResult child = RunChild([&] {
    places.Enter();
    setenv("PLATFORM_DEBUGGER_SIMULATE", "1", 1);
    if (!ConfigureTracking(3)) return 3;
    auto* collector = new VQMemCollector();
    auto* block = static_cast<uint8_t*>(TrackedAllocate(40, 1, collector, nullptr));
    // The header ends where the user data begins, so stepping back by its size reaches it.
    auto* header = reinterpret_cast<BlockHeader*>(block - kBlockHeaderSize);
    Fact("intact", HasGuardDamage(block) ? "damaged" : "intact");
    // Only the tail is harmed while the next two queries run, which shows that each answers for
    // its own side. The head follows afterwards, and then both flags must stand in the header.
    block[40] = 0;
    Fact("underrun", HasUnderrun(block) ? "yes" : "no");
    Fact("overrun", HasOverrun(block) ? "yes" : "no");
    block[-1] = 0;
    CheckBlockGuards(header, false);
    Fact("both", header->Underrun && header->Overrun ? "yes" : "no");
    // The lookup reads the word 432 bytes in front of any pointer it is
    // given, so the foreign pointer lies well inside a buffer of its own.
    static uint8_t foreign[1024] = {};
    // 512 - 432 = 80, so the word the lookup reads starts at offset 80, inside the buffer. A
    // pointer that is no tracked block must be reported as undamaged.
    Fact("unknown", HasGuardDamage(foreign + 512) ? "yes" : "no");
    TrackedRelease(reinterpret_cast<void**>(&block), 1);
    unsetenv("PLATFORM_DEBUG_SINK");
    delete collector;
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.facts.at("intact"), "intact");
  EXPECT_EQ(child.facts.at("underrun"), "no");
  EXPECT_EQ(child.facts.at("overrun"), "yes");
  EXPECT_EQ(child.facts.at("both"), "yes");
  EXPECT_EQ(child.facts.at("unknown"), "no");
  int breaks = 0;
  const std::vector<std::string> records = Violations(SinkMessages(places.sink), &breaks);
  ASSERT_EQ(records.size(), 1u) << "the release still records the damage";
  EXPECT_EQ(breaks, 0) << "a silent check forgets the debugger";
}

// The debugger is looked up once, at the first release check in a guarded
// mode, whatever block that check meets: one that fell back to the
// unguarded layout counts too. A debugger attached after it is not noticed.
struct FirstReleaseCase {
  const char* name;
  uint32_t mode;
  bool fallback;  // the first block lost its pages and fell back
};

TEST(ReportsGuards, DebuggerIsLookedUpAtTheFirstReleaseCheckOnly) {
  const FirstReleaseCase cases[] = {
      {"mode 3, intact block first", 3, false},
      {"mode 2, intact block first", 2, false},
      {"mode 2, fallback block first", 2, true},
  };
  for (const FirstReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildPlaces places;
    const ChildResult child = RunChild([&] {
      places.Enter();
      if (!ConfigureTracking(c.mode)) return 3;
      auto* collector = new VQMemCollector();
      // Injected after the collector is built, so that index 0 means the first block's page
      // request and not a call made during construction. The second block must get its pages
      // again, since its damage has to be found.
      if (c.fallback && !InjectFault("VirtualAlloc", 0, ERROR_NOT_ENOUGH_MEMORY)) return 4;
      void* first = TrackedAllocate(40, 1, collector, nullptr);
      if (first == nullptr) return 5;
      // Proves that the fallback really took place; otherwise the third case would just repeat the
      // second. It is read before the release, while the header still belongs to a live block.
      Fact("firstGuarded", HasGuards(*HeaderOf(first)) ? "yes" : "no");
      TrackedRelease(&first, 1);
      setenv("PLATFORM_DEBUGGER_SIMULATE", "1", 1);
      auto* damaged = static_cast<uint8_t*>(TrackedAllocate(40, 1, collector, nullptr));
      if (damaged == nullptr) return 6;
      // The damage must yield a record, so the expected zero breakpoints cannot come from a check
      // that did not run.
      damaged[40] = 0x41;
      TrackedRelease(reinterpret_cast<void**>(&damaged), 1);
      unsetenv("PLATFORM_DEBUG_SINK");
      delete collector;
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.facts.at("firstGuarded"), c.fallback ? "no" : "yes");
    int breaks = 0;
    const std::vector<std::string> records = Violations(SinkMessages(places.sink), &breaks);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(breaks, 0) << "the debugger was looked up again after the first release check";
  }
}

// Every byte of both guards counts, wherever it lies in the scan: a block
// with slack (tail guard 384 + slack bytes) is damaged at each position in
// turn and checked silently; only the guard that was hit is flagged.
TEST(ReportsGuards, EveryGuardByteIsChecked) {
  ChildPlaces places;
  const ChildResult child = RunChild([&] {
    places.Enter();
    if (!ConfigureTracking(3)) return 3;
    auto* collector = new VQMemCollector();
    int missed = 0;
    for (uint64_t size : {40u, 45u}) {
      auto* probe = static_cast<uint8_t*>(TrackedAllocate(size, 1, collector, nullptr));
      // The tail length is taken from a real block of this size, because the slack behind the user
      // data comes from the allocator's layout. The loop below relies on later blocks of the same
      // size having the same tail.
      const uint64_t tailLength = HeaderOf(probe)->TailGuardSize;
      TrackedRelease(reinterpret_cast<void**>(&probe), 1);
      for (int side = 0; side < 2; ++side) {
        const uint64_t length = side == 0 ? kGuardSize : tailLength;
        for (uint64_t at = 0; at < length; ++at) {
          // A fresh block for each position, so no flag set by an earlier position can be mistaken
          // for this one's.
          auto* block = static_cast<uint8_t*>(TrackedAllocate(size, 1, collector, nullptr));
          BlockHeader* header = HeaderOf(block);
          uint8_t* byte = side == 0 ? header->HeadGuard + at : header->TailGuard + at;
          *byte = 0x00;
          CheckBlockGuards(header, false);
          const bool rightFlags = side == 0 ? (header->Underrun == 1 && header->Overrun == 0)
                                            : (header->Underrun == 0 && header->Overrun == 1);
          // A flag on the wrong side counts as a miss too. Misses are added up and handed over as
          // a fact, since the parent does the asserting.
          if (!rightFlags) ++missed;
          *byte = kGuardByte;
          // The guard byte is back in place by now, so the scan at this release meets whole
          // guards.
          TrackedRelease(reinterpret_cast<void**>(&block), 1);
        }
      }
    }
    Fact("missed", std::to_string(missed));
    delete collector;
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.facts.at("missed"), "0");
}

TEST(ReportsGuards, ViolationsOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kBlocksEach = 40;
  ChildPlaces places;
  const ChildResult child = RunChild([&] {
    places.Enter();
    if (!ConfigureTracking(4)) return 3;
    auto* collector = new VQMemCollector();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kBlocksEach; ++i) {
          const uint64_t size = 16 + t;  // the size names the thread in its records
          auto* block = static_cast<uint8_t*>(
              TrackedAllocate(size, 0, reinterpret_cast<const void*>(&Harm), nullptr));
          // A failed allocation does not crash the thread; it shows up as a missing image and
          // record in the counts below, which expect 8 * 40 = 320.
          if (block == nullptr) continue;
          block[size] = 0;
          TrackedRelease(reinterpret_cast<void**>(&block), 0);
        }
      });
    }
    // All releases must be over before the collector they report through is deleted.
    for (std::thread& thread : threads) thread.join();
    unsetenv("PLATFORM_DEBUG_SINK");
    delete collector;
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  const std::vector<std::string> files = FilesIn(places.tmp);
  ASSERT_EQ(files.size(), 2u) << "racing first records made more than one pair";
  const std::string images = ReadAll(places.tmp + files[0]);
  ASSERT_EQ(images.size(), kThreads * kBlocksEach * kBlockHeaderSize);
  std::vector<std::string> records;
  for (const std::string& line : SplitLines(ReadAll(places.tmp + files[1]))) {
    // Splitting at the newline leaves a carriage return on each line, so the banner's empty first
    // line arrives as a lone "\r". It and the title line are not records.
    if (line == "\r" || line.rfind("*******", 0) == 0) continue;
    records.push_back(line);
  }
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kBlocksEach));
  // The n-th text line must describe the n-th image. If a thread could slip in between another's
  // image and text, the ids would disagree even though both files were complete.
  for (size_t i = 0; i < records.size(); ++i) {
    // Each record line is whole and agrees with the image at its place.
    BlockHeader header;
    std::memcpy(&header, images.data() + i * kBlockHeaderSize, kBlockHeaderSize);
    const std::string expectedPart = " id=\"" + std::to_string(header.Id) + "\" size=\"" +
                                     std::to_string(header.Size) + "\" ";
    ASSERT_EQ(records[i].rfind("MemoryAccessViolation allocPtr=", 0), 0u) << records[i];
    EXPECT_NE(records[i].find(expectedPart), std::string::npos) << records[i];
    const std::string tail = " overrun=\"1\" underrun=\"0\"\r";
    EXPECT_EQ(records[i].substr(records[i].size() - tail.size()), tail);
  }
}

}  // namespace
