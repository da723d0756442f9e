// The tracker's settings against a real registry store: the mode mapping,
// the report directory's conversion, separator and folder rules, the fail
// size, and the set-and-get interface.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/memory.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "tracker/collector.h"
#include "tracker_test_support.h"

namespace {

using tracker_test::TrackerEnvironment;
using tracker_test::TrackerKey;

// Puts registry values into a private store and checks what the tracker makes of them. A table
// covers single readings: its rows pair a writer of values with the settings expected, and one
// parameterised test runs them. The later tests walk through sequences of calls that one row
// cannot express. A TrackerEnvironment comes first in the tests, because it names the store and
// resets the process-wide Settings before a TrackerKey writes anything. Writing the registry
// changes no setting by itself: the next TrackingEnabled call does the reading, so GetMode and the
// fields of Settings are compared after it.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The buffer starts zeroed, so the result is an empty string if the call writes nothing.
std::string TempPath() {
  char buffer[MAX_PATH] = {};
  GetTempPathA(sizeof buffer, buffer);
  return buffer;
}

// A missing path and an ordinary file both give false. Doubled separators do not matter to stat,
// so an expected "<dir>/logs//" is found as the folder "<dir>/logs".
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One registry content and what the settings must read from it. `dir` is
// the test's own scratch folder; `expectDirectory` computes the answer.
struct SettingsCase {
  const char* name;
  std::function<void(TrackerKey&, const std::string& dir)> write;
  bool enabled;
  int32_t mode;
  bool processHeap;
  uint64_t failSize;
  std::function<std::string(const std::string& dir)> expectDirectory;
  // The temporary directory while the settings are read, when set.
  const char* tempDir = nullptr;
};

std::string Empty(const std::string&) { return ""; }

const std::string kLongTempDir = "/" + std::string(300, 't');

const SettingsCase kCases[] = {
    {"Mode1", [](TrackerKey& k, const std::string&) { k.SetNumber(u"TrackMemoryAllocation", 1); },
     true, 1, true, 0, Empty},
    {"Mode5ReadsAs1", [](TrackerKey& k, const std::string&) { k.SetNumber(u"TrackMemoryAllocation", 5); },
     true, 1, true, 0, Empty},
    {"Mode255ReadsAs1",
     [](TrackerKey& k, const std::string&) { k.SetNumber(u"TrackMemoryAllocation", 255); }, true, 1,
     true, 0, Empty},
    {"Mode2NoHeap", [](TrackerKey& k, const std::string&) { k.SetNumber(u"TrackMemoryAllocation", 2); },
     true, 2, false, 0, Empty},
    {"Mode3Heap", [](TrackerKey& k, const std::string&) { k.SetNumber(u"TrackMemoryAllocation", 3); },
     true, 3, true, 0, Empty},
    {"Mode4NoHeap", [](TrackerKey& k, const std::string&) { k.SetNumber(u"TrackMemoryAllocation", 4); },
     true, 4, false, 0, Empty},
    // Off: neither the directory nor the fail size is read, and no folder
    // is created.
    {"Mode0ReadsNothingElse",
     [](TrackerKey& k, const std::string& dir) {
       k.SetNumber(u"TrackMemoryAllocation", 0);
       k.SetText(u"TrackMemoryLogLocation", Wide(dir + "/off"));
       k.SetNumber(u"TrackMemoryFailSize", 4096);
     },
     false, 0, false, 0, Empty},
    {"ModeValueMissing",
     [](TrackerKey& k, const std::string& dir) { k.SetText(u"TrackMemoryLogLocation", Wide(dir)); },
     false, 0, false, 0, Empty},
    // A string "3" is the four bytes '3',0,0,0: the number 51, so mode 1.
    {"ModeStoredAsString", [](TrackerKey& k, const std::string&) { k.SetText(u"TrackMemoryAllocation", u"3"); },
     true, 1, true, 0, Empty},
    {"ModeLongerThanFourBytes",
     [](TrackerKey& k, const std::string&) {
       uint64_t value = 3;
       k.Set(u"TrackMemoryAllocation", REG_QWORD, &value, sizeof value);
     },
     false, 0, false, 0, Empty},
    {"FailSize",
     [](TrackerKey& k, const std::string&) {
       k.SetNumber(u"TrackMemoryAllocation", 3);
       k.SetNumber(u"TrackMemoryFailSize", 4096);
     },
     true, 3, true, 4096, Empty},
    {"DirectoryGetsSeparatorAndIsCreated",
     [](TrackerKey& k, const std::string& dir) {
       k.SetNumber(u"TrackMemoryAllocation", 1);
       k.SetText(u"TrackMemoryLogLocation", Wide(dir + "/logs"));
     },
     true, 1, true, 0, [](const std::string& dir) { return dir + "/logs/"; }},
    {"DirectoryEndingInSeparatorGetsAnother",
     [](TrackerKey& k, const std::string& dir) {
       k.SetNumber(u"TrackMemoryAllocation", 1);
       k.SetText(u"TrackMemoryLogLocation", Wide(dir + "/logs/"));
     },
     true, 1, true, 0, [](const std::string& dir) { return dir + "/logs//"; }},
    {"MissingParentFallsBackToTemp",
     [](TrackerKey& k, const std::string& dir) {
       k.SetNumber(u"TrackMemoryAllocation", 3);
       k.SetText(u"TrackMemoryLogLocation", Wide(dir + "/missing/logs"));
     },
     true, 3, true, 0, [](const std::string&) { return TempPath(); }},
    // Creating "/" fails with "already exists", which keeps the text.
    {"EmptyDirectoryIsTheRoot",
     [](TrackerKey& k, const std::string&) {
       k.SetNumber(u"TrackMemoryAllocation", 1);
       k.SetText(u"TrackMemoryLogLocation", u"");
     },
     true, 1, true, 0, [](const std::string&) { return std::string("/"); }},
    // UTF-16 data with characters beyond ASCII converts to 8-bit (UTF-8).
    {"Utf16DataIsConverted",
     [](TrackerKey& k, const std::string& dir) {
       k.SetNumber(u"TrackMemoryAllocation", 1);
       k.SetText(u"TrackMemoryLogLocation", Wide(dir) + u"/caf\u00e9");
     },
     true, 1, true, 0, [](const std::string& dir) { return dir + "/caf\xc3\xa9/"; }},
    // Data whose first two bytes are not zero is taken as 8-bit text.
    {"EightBitDataIsTakenAsIs",
     [](TrackerKey& k, const std::string& dir) {
       k.SetNumber(u"TrackMemoryAllocation", 1);
       std::string text = dir + "/bytes";
       k.Set(u"TrackMemoryLogLocation", REG_BINARY, text.c_str(), static_cast<DWORD>(text.size() + 1));
     },
     true, 1, true, 0, [](const std::string& dir) { return dir + "/bytes/"; }},
    // 300 bytes do not fit the 260-byte read: no directory.
    {"DirectoryTooLongToRead",
     [](TrackerKey& k, const std::string& dir) {
       k.SetNumber(u"TrackMemoryAllocation", 1);
       k.SetText(u"TrackMemoryLogLocation", Wide("/" + std::string(148, 'a')));
     },
     true, 1, true, 0, Empty},
    // 121 characters read fine but need 361 bytes as UTF-8: dropped.
    {"ConversionThatDoesNotFitIsDropped",
     [](TrackerKey& k, const std::string&) {
       k.SetNumber(u"TrackMemoryAllocation", 1);
       k.SetText(u"TrackMemoryLogLocation", u"/" + std::u16string(120, u'\u20ac'));
     },
     true, 1, true, 0, Empty},
    // 259 bytes of 8-bit text leave no room for the separator: dropped.
    {"NoRoomForSeparatorIsDropped",
     [](TrackerKey& k, const std::string&) {
       k.SetNumber(u"TrackMemoryAllocation", 1);
       std::string text = "/" + std::string(258, 'b');
       k.Set(u"TrackMemoryLogLocation", REG_BINARY, text.c_str(), static_cast<DWORD>(text.size() + 1));
     },
     true, 1, true, 0, Empty},
    // The temporary directory does not fit the 259 bytes it is given:
    // GetTempPathA answers the size it needs, which is no failure, so the
    // configured text stays (with its separator, its folder not created).
    {"TempPathTooLongKeepsTheText",
     [](TrackerKey& k, const std::string& dir) {
       k.SetNumber(u"TrackMemoryAllocation", 1);
       k.SetText(u"TrackMemoryLogLocation", Wide(dir + "/missing/logs"));
     },
     true, 1, true, 0, [](const std::string& dir) { return dir + "/missing/logs/"; },
     kLongTempDir.c_str()},
    // GetTempPathA fails (answers 0): the text is emptied.
    {"TempPathFailureEmptiesTheText",
     [](TrackerKey& k, const std::string& dir) {
       k.SetNumber(u"TrackMemoryAllocation", 1);
       k.SetText(u"TrackMemoryLogLocation", Wide(dir + "/missing/logs"));
       InjectFault("GetTempPathA", 0, ERROR_ACCESS_DENIED);
     },
     true, 1, true, 0, Empty},
};

class TrackerSettingsTable : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(TrackerSettingsTable, RegistryContentGivesSettings) {
  TrackerEnvironment environment;
  test_support::TempDir scratch("tracker-test");
  const SettingsCase& c = GetParam();
  TrackerKey key;
  ASSERT_EQ(key.Create(), ERROR_SUCCESS);
  c.write(key, scratch.Path());

  const char* savedTemp = std::getenv("TMPDIR");
  const std::string saved = savedTemp != nullptr ? savedTemp : "";
  if (c.tempDir != nullptr) setenv("TMPDIR", c.tempDir, 1);
  EXPECT_EQ(TrackingEnabled(), c.enabled);
  if (c.tempDir != nullptr) {
    if (savedTemp != nullptr) {
      setenv("TMPDIR", saved.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  EXPECT_EQ(GetMode(), c.mode);
  EXPECT_EQ(Settings.Heap.load(), c.processHeap ? GetProcessHeap() : nullptr);
  EXPECT_EQ(Settings.FailSize.load(), c.failSize);
  const std::string expected = c.expectDirectory(scratch.Path());
  EXPECT_EQ(std::string(Settings.ReportDirectory), expected);
  if (!expected.empty() && expected != "/" && c.tempDir == nullptr) {
    EXPECT_TRUE(IsDirectory(expected)) << expected;
  }
  if (c.mode == 0) {
    EXPECT_FALSE(IsDirectory(scratch.Path() + "/off"));
  }
  if (std::string(c.name) == "MissingParentFallsBackToTemp" || c.tempDir != nullptr) {
    EXPECT_FALSE(IsDirectory(scratch.Path() + "/missing"));
  }
}

INSTANTIATE_TEST_SUITE_P(Registry, TrackerSettingsTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the key every call answers false and reads again; the key that
// appears later is read by the next call, and then the settings stay.
TEST(TrackerSettings, MissingKeyIsRetriedUntilItAppears) {
  TrackerEnvironment environment;
  EXPECT_FALSE(TrackingEnabled());
  EXPECT_EQ(GetMode(), kModeNotRead);
  EXPECT_FALSE(TrackingEnabled());
  EXPECT_EQ(GetMode(), kModeNotRead);

  TrackerKey key;
  // SetNumber creates the key when it is absent, so no separate Create is needed.
  ASSERT_EQ(key.SetNumber(u"TrackMemoryAllocation", 3), ERROR_SUCCESS);
  EXPECT_TRUE(TrackingEnabled());
  EXPECT_EQ(GetMode(), kModeGuardedHeap);

  // The stored mode is now 0, yet the answer stays true because the mode 3 read before is kept.
  ASSERT_EQ(key.SetNumber(u"TrackMemoryAllocation", 0), ERROR_SUCCESS);
  EXPECT_TRUE(TrackingEnabled()) << "settings are read once";
}

// A fail size of 0 in the registry leaves the one set before.
TEST(TrackerSettings, ZeroFailSizeKeepsEarlierLimit) {
  TrackerEnvironment environment;
  // Set before the first reading, so the later reading meets a limit of 777 and a registry value
  // of 0.
  SetFailSize(777);
  TrackerKey key;
  key.SetNumber(u"TrackMemoryAllocation", 1);
  key.SetNumber(u"TrackMemoryFailSize", 0);
  EXPECT_TRUE(TrackingEnabled());
  EXPECT_EQ(Settings.FailSize.load(), 777u);
}

TEST(TrackerSettings, SetModeClearsHeapAndFailSizeOutsideHeapModes) {
  TrackerEnvironment environment;
  TrackerKey key;
  // Starts with a heap and a fail size both present, so that a later null or 0 shows that SetMode
  // cleared it.
  key.SetNumber(u"TrackMemoryAllocation", 3);
  key.SetNumber(u"TrackMemoryFailSize", 100);
  ASSERT_TRUE(TrackingEnabled());
  ASSERT_EQ(Settings.Heap.load(), GetProcessHeap());

  SetMode(2);
  EXPECT_EQ(Settings.Heap.load(), nullptr);
  EXPECT_EQ(Settings.FailSize.load(), 0u);
  EXPECT_TRUE(IsPageGuardMode());

  // Mode 2 left Heap null and SetMode does not fetch it again, so between this call and the next
  // TrackingEnabled the mode is 3 without a heap.
  SetMode(3);
  EXPECT_EQ(Settings.Heap.load(), nullptr) << "SetMode(3) leaves Heap as it was";
  EXPECT_FALSE(IsPageGuardMode());
  EXPECT_TRUE(TrackingEnabled());
  EXPECT_EQ(Settings.Heap.load(), GetProcessHeap()) << "the next call fetches the process heap";

  // Mode 2 cleared the earlier limit, so a new one is needed to show that mode 1 keeps the heap
  // but drops the fail size.
  SetFailSize(50);
  SetMode(1);
  EXPECT_EQ(Settings.Heap.load(), GetProcessHeap());
  EXPECT_EQ(Settings.FailSize.load(), 0u);
  SetMode(0);
  EXPECT_FALSE(TrackingEnabled());
  EXPECT_EQ(Settings.Heap.load(), nullptr);
}

TEST(TrackerSettings, SmallInterface) {
  TrackerEnvironment environment;
  // SetMode stores numbers outside 0 to 4 unchanged, unlike the registry path, where 5 reads as 1.
  for (int32_t mode : {-1, 0, 1, 2, 3, 4, 7}) {
    SetMode(mode);
    EXPECT_EQ(GetMode(), mode);
    EXPECT_EQ(IsPageGuardMode(), mode == 2) << mode;
  }
  // Both setters write the same BreakId field, so the later 23 replaces 17.
  SetBreakId(17);
  EXPECT_EQ(Settings.BreakId.load(), 17u);
  SetBreakAllocationId(23);
  EXPECT_EQ(Settings.BreakId.load(), 23u);
  EXPECT_EQ(GetGuardPattern(), GuardPattern);

  // PageSize holds 1 after a reset. QueryPageSize puts the system's page size both in the caller's
  // variable and in Settings.
  EXPECT_EQ(Settings.PageSize.load(), 1u);
  uint64_t pageSize = 0;
  EXPECT_TRUE(QueryPageSize(&pageSize));
  EXPECT_EQ(pageSize, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(Settings.PageSize.load(), pageSize);
}

// Read afresh at every call, off unless a non-zero number is there.
TEST(TrackerSettings, SymbolServerSettingIsReadEveryTime) {
  TrackerEnvironment environment;
  EXPECT_FALSE(ReadAppendSymbolServerPath()) << "no key";
  TrackerKey key;
  // An empty key tells the "no value" answer apart from the "no key" answer above.
  key.Create();
  EXPECT_FALSE(ReadAppendSymbolServerPath()) << "no value";
  key.SetNumber(u"AppendQRTSymbolServerPath", 1);
  EXPECT_TRUE(ReadAppendSymbolServerPath());
  // Changing 1 to 0 would go unnoticed if the first answer were kept, as the mode is.
  key.SetNumber(u"AppendQRTSymbolServerPath", 0);
  EXPECT_FALSE(ReadAppendSymbolServerPath());
  EXPECT_EQ(GetMode(), kModeNotRead) << "the symbol setting reads nothing else";
}

// A damaged store is "cannot open": tracking off, nothing lost, retried.
TEST(TrackerSettings, DamagedStoreLeavesTrackingOff) {
  TrackerEnvironment environment;
  const std::string hive = environment.registryDir() + "/HKLM.reg";
  test_support::WriteAll(hive, "this is not a registry file\n");
  EXPECT_FALSE(TrackingEnabled());
  EXPECT_EQ(GetMode(), kModeNotRead);
  const std::vector<std::string> lines = test_support::ReadLines(hive);
  const std::string line = lines.empty() ? std::string() : lines.front();
  EXPECT_EQ(line, "this is not a registry file") << "the damaged file is not overwritten";
}

}  // namespace
