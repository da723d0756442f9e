// The rarer ends of a tracked release, against real pages, a real debug
// sink and a real collector: guard pages that cannot be given back, a
// header naming no known Source, and a block that was allocated after the
// collector's teardown.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/errors.h"
#include "platform/memory.h"
#include "tracker/block_allocator.h"
#include "tracker/collector.h"
#include "tracker_test_support.h"

namespace {

using tracker_test::TrackerEnvironment;

void UseMode(int32_t mode) {
  SetMode(mode);
  TrackingEnabled();
}

uint8_t* Tracked(uint64_t size, uint32_t* id = nullptr) {
  uint32_t ignored = 0;
  return static_cast<uint8_t*>(
      TrackedAllocate(size, 1, __builtin_return_address(0), id != nullptr ? id : &ignored));
}

void Release(void* pointer) { TrackedRelease(&pointer, 1); }

std::string Quoted(const char* field, uint64_t value) {
  return std::string(field) + "=\"" + std::to_string(value) + "\"";
}

// Gives back pages that are still an allocation of their own; false (with
// ERROR_INVALID_ADDRESS) once they were given back.
bool StillAllocatedThenFreed(void* raw) {
  SetLastError(ERROR_SUCCESS);
  if (VirtualFree(raw, 0, MEM_RELEASE)) return true;
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  return false;
}

class TrackerReleasePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tracker_test::NoLiveBlocks()) << "a test before this one leaked a block";
  }
  void TearDown() override { EXPECT_TRUE(tracker_test::NoLiveBlocks()); }
  TrackerEnvironment environment;
};

// Pages of a guard-page block that cannot be given back run the in-use
// dump, at every such failure (not only the first, as for a failed
// allocation), and list the blocks still live; the released block has
// left the list already.
TEST_F(TrackerReleasePaths, GuardPagesThatCannotBeFreedDumpEveryTime) {
  UseMode(2);
  uint32_t keptId = 0;
  uint8_t* kept = Tracked(40, &keptId);
  ASSERT_NE(kept, nullptr);
  for (int round = 1; round <= 2; ++round) {
    uint8_t* doomed = Tracked(24);
    ASSERT_NE(doomed, nullptr);
    void* raw = HeaderOf(doomed)->RawBlock;
    const auto before = environment.Messages();
    ASSERT_TRUE(InjectFault("VirtualFree", 0, ERROR_INVALID_ADDRESS));
    Release(doomed);
    const auto after = environment.Messages();
    ASSERT_GT(after.size(), before.size()) << "round " << round;
    std::vector<std::string> added(after.begin() + static_cast<long>(before.size()), after.end());
    ASSERT_EQ(added.size(), 2u) << "round " << round << ": one record and the totals";
    EXPECT_EQ(added[0].rfind("MemoryInUse ", 0), 0u) << added[0];
    EXPECT_NE(added[0].find(Quoted("id", keptId)), std::string::npos) << added[0];
    EXPECT_EQ(added[1], "1 allocations active, consuming 40 bytes\r\n");
    EXPECT_EQ(tracker_test::WalkLiveList(), std::vector<BlockHeader*>{HeaderOf(kept)})
        << "the block left the list before its pages failed";
    EXPECT_TRUE(StillAllocatedThenFreed(raw)) << "the failed release kept the pages";
  }
  Release(kept);
}

// A header whose Source names no allocator: a breakpoint under a debugger
// and nothing given back; a known Source gives its memory back without one.
// The block leaves the list either way.
struct SourceCase {
  const char* name;
  uint32_t source;
  bool breaks;
  bool givenBack;
};

const SourceCase kSources[] = {
    {"PagesGoBack", SourcePages, false, true},
    {"ThreeIsUnknown", 3, true, false},
    {"HighBitIsUnknown", 0x80000000u, true, false},
};

class TrackerUnknownSource : public TrackerReleasePaths,
                             public ::testing::WithParamInterface<SourceCase> {};

TEST_P(TrackerUnknownSource, BreaksAndKeepsTheMemory) {
  const SourceCase& c = GetParam();
  setenv("PLATFORM_DEBUGGER_SIMULATE", "1", 1);
  UseMode(2);
  uint32_t id = 0;
  uint8_t* user = Tracked(40, &id);
  ASSERT_NE(user, nullptr);
  BlockHeader* header = HeaderOf(user);
  void* raw = header->RawBlock;
  ASSERT_EQ(header->Source, SourcePages);
  header->Source = c.source;
  const size_t breaks = TrackerEnvironment::CountContaining(environment.Messages(), "DebugBreak");
  Release(user);
  EXPECT_EQ(TrackerEnvironment::CountContaining(environment.Messages(), "DebugBreak"),
            breaks + (c.breaks ? 1 : 0));
  EXPECT_TRUE(IsIdFree(id)) << "unlinked before the memory is given back";
  EXPECT_EQ(StillAllocatedThenFreed(raw), !c.givenBack);
}

INSTANTIATE_TEST_SUITE_P(Sources, TrackerUnknownSource, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

// After the collector's teardown a new block is appended without a lock,
// and its release is reported like the release of a leaked one: the
// banner, the block marked as released after teardown, one MemoryLeak
// record, and, the list being empty again, the closing banner. Run in a
// fresh process, since the teardown is for good.
int AllocateAfterTeardownInChild() {
  UseMode(1);
  auto* collector = new VQMemCollector();
  delete collector;
  if (!TornDown.load()) return 2;
  uint32_t id = 0;
  uint8_t* user = Tracked(40, &id);
  if (user == nullptr) return 3;
  BlockHeader* header = HeaderOf(user);
  if (tracker_test::OwnHead() != header || tracker_test::OwnTail() != header ||
      header->Prev != nullptr) {
    return 4;
  }
  if (header->ReleasedAfterTeardown != 0) return 5;
  OutputDebugStringA(("id " + std::to_string(id)).c_str());
  Release(user);
  if (tracker_test::OwnHead() != nullptr || tracker_test::OwnTail() != nullptr) return 6;
  std::exit(0);
}

TEST(TrackerAfterTeardown, BlockAllocatedAfterTeardownIsReportedAtItsRelease) {
  TrackerEnvironment environment;
  // The report files go to the temporary directory: a private one.
  const std::string reports = environment.registryDir() + "/reports";
  if (std::getenv(TrackerEnvironment::kInheritVariable) == nullptr) {
    ASSERT_EQ(mkdir(reports.c_str(), 0700), 0);
    setenv("TMPDIR", reports.c_str(), 1);
  }
  {
    tracker_test::FreshChild child;
    EXPECT_EXIT(AllocateAfterTeardownInChild(), ::testing::ExitedWithCode(0), "");
  }
  unsetenv("TMPDIR");
  const auto messages = environment.Messages();
  size_t marker = messages.size();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].rfind("id ", 0) == 0) marker = i;
  }
  ASSERT_LT(marker, messages.size());
  const std::string id = messages[marker].substr(3);
  std::vector<std::string> after(messages.begin() + static_cast<long>(marker) + 1, messages.end());
  size_t openings = 0, closings = 0, records = 0;
  for (const std::string& message : after) {
    openings += message == " Reporting releases after tear down of VQMemCollector Object ";
    closings += message == " Completed reporting of releases after tear down of VQMemCollector Object ";
    if (message.rfind("MemoryLeak ", 0) == 0) {
      ++records;
      EXPECT_NE(message.find("id=\"" + id + "\" size=\"40\" release=\"1\""), std::string::npos)
          << message;
    }
  }
  EXPECT_EQ(openings, 1u);
  EXPECT_EQ(records, 1u);
  EXPECT_EQ(closings, 1u);
}

}  // namespace
