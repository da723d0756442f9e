// The report writer against real files, the real registry store and the
// debugger sink. Each case runs its tracker in a child process, because the
// report files, caches and handles are process-wide.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "reports/block_fixture.h"
#include "reports/report_test_support.h"
#include "tracker/collector.h"
#include "tracker/report_block.h"
#include "tracker/report_files.h"
#include "tracker/tracker_settings.h"

namespace {

using namespace reports_test;

// sizeof counts the closing NUL as well, hence the "- 1" where the length of the banner is needed.
const char kBanner[] = "\r\n******* Leak Report *******\r\n";

// Returns the last part of this program's path, which the tracker uses as the module name in
// records and file names.
std::string ExeName() {
  char path[4096];
  // readlink writes no NUL, so one byte is kept free for it. On failure the length is -1 and the
  // name becomes empty.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  path[length > 0 ? length : 0] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The expected record, built from the formats of the contract.
std::string LeakRecord(uint32_t id, uint64_t size, int release, int overrun, int underrun) {
  char text[1024];
  // The size is printed as an int, so only its low 32 bits show: 0x100000010 appears as 16.
  std::snprintf(text, sizeof text,
                "MemoryLeak module=\"%s\" id=\"%u\" size=\"%d\" release=\"%d\" function=\"\" "
                "file=\"\" line=\"0\" overrun=\"%d\" underrun=\"%d\"\r\n",
                ExeName().c_str(), id, static_cast<int>(size), release, overrun, underrun);
  return text;
}

// Builds the two kinds of record that carry addresses. Unlike a leak record they have no release
// field.
std::string PointerRecord(const char* kind, unsigned raw, unsigned header, uint32_t id,
                          uint64_t size, int overrun, int underrun) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "%s allocPtr=\"0x%X\" memHdrPtr=\"0x%X\" module=\"%s\" id=\"%u\" size=\"%d\" "
                "function=\"\" file=\"\" line=\"0\" overrun=\"%d\" underrun=\"%d\"\r\n",
                kind, raw, header, ExeName().c_str(), id, static_cast<int>(size), overrun,
                underrun);
  return text;
}

// Records show only the low half of an address: 0x7F0012345678 appears as 0x12345678.
unsigned Low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// "<exe>_<module>_<pid>_" : the name of this test's report files up to the stamp.
std::string NamePrefix(const std::string& pid) { return ExeName() + "_" + ExeName() + "_" + pid + "_"; }

struct KindCase {
  int kind;
  uint32_t id;
  uint64_t size;
  bool overrun;
};

// The child notes the bytes and addresses of each header before reporting it. The parent rebuilds
// both files and the sink content from those facts and compares them byte for byte.
TEST(ReportsFiles, OnePairHoldsEveryImageAndRecordInOrder) {
  ScratchDir scratch;
  ChildPlaces places(scratch);
  const KindCase cases[] = {
      {MemoryLeak, 7, 40, false},
      {MemoryAccessViolation, 8, 24, true},
      {MemoryInUse, 9, 1, false},
      {7, 10, 0x100000010ull, false},  // other kinds format as MemoryLeak; size keeps 32 bits
  };
  // The two clock readings around the child bound the time stamp in the file name.
  const time_t before = time(nullptr);
  const ChildResult child = RunChild([&] {
    places.Enter();
    Fact("pid", std::to_string(getpid()));
    for (size_t i = 0; i < std::size(cases); ++i) {
      // The image carries the size as given; the memory behind it stays small.
      BlockHeader* header = MakeBlock(cases[i].id, 16, true);
      // Only the header field changes here. The block and its tail guard were laid out for 16
      // bytes, so a size above 4 GiB needs no such memory.
      header->Size = cases[i].size;
      header->Overrun = cases[i].overrun ? 1 : 0;
      // The facts are taken after the last change to the header and before the report, so the
      // image file must hold exactly these bytes.
      Fact("image" + std::to_string(i), Hex(header, kBlockHeaderSize));
      Fact("raw" + std::to_string(i), std::to_string(Low32(header->RawBlock)));
      Fact("header" + std::to_string(i), std::to_string(Low32(header)));
      ReportBlock(header, cases[i].kind);
    }
    // A null block must leave no trace, as no image, record or message is expected for it below.
    ReportBlock(nullptr, MemoryLeak);
    // The length of 3 counts and not the NUL, so the sink receives "abc".
    DebugOutput("abcdef", 3);
    return 0;
  });
  const time_t after = time(nullptr);
  ASSERT_EQ(child.status, 0);

  const std::vector<std::string> files = ListDir(places.tmp);
  ASSERT_EQ(files.size(), 2u);
  const std::string& image = files[0];
  EXPECT_EQ(files[1], image + ".log");
  const std::string prefix = NamePrefix(child.facts.at("pid"));
  ASSERT_EQ(image.compare(0, prefix.size(), prefix), 0) << image;
  // stol stops at the first character that is not a digit, which is the dot of ".mlk" here.
  const long stamp = std::stol(image.substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(image.substr(image.size() - 4), ".mlk");
  // Rebuilding the whole name shows that no counter was added when the first choice was free.
  EXPECT_EQ(image, prefix + std::to_string(stamp) + ".mlk");

  std::string expectedText = kBanner, expectedImages;
  std::vector<std::string> expectedMessages;
  // Files and sink are expected in the order of the cases, and the sink gets each record as a
  // message of its own without the banner.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const KindCase& c = cases[i];
    const unsigned raw = std::stoul(child.facts.at("raw" + std::to_string(i)));
    const unsigned header = std::stoul(child.facts.at("header" + std::to_string(i)));
    std::string record;
    if (c.kind == MemoryAccessViolation) {
      record = PointerRecord("MemoryAccessViolation", raw, header, c.id, c.size, c.overrun, 0);
    } else if (c.kind == MemoryInUse) {
      record = PointerRecord("MemoryInUse", raw, header, c.id, c.size, c.overrun, 0);
    } else {
      record = LeakRecord(c.id, c.size, 0, c.overrun, 0);
    }
    expectedText += record;
    expectedMessages.push_back(record);
    expectedImages += child.facts.at("image" + std::to_string(i));
  }
  expectedMessages.push_back("abc");
  EXPECT_EQ(ReadFile(places.tmp + image + ".log"), expectedText);
  const std::string images = ReadFile(places.tmp + image);
  EXPECT_EQ(Hex(images.data(), images.size()), expectedImages);
  EXPECT_EQ(SinkMessages(places.sink), expectedMessages);
  for (const std::string& name : files) {
    struct stat info;
    ASSERT_EQ(stat((places.tmp + name).c_str(), &info), 0);
    // The files must be readable and writable by their owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

// With a collector present, the first report also stores the path of the text file in the registry
// and announces it on the debugger sink before the record.
TEST(ReportsFiles, ActiveCollectorNotesTheTextReportInTheRegistry) {
  ScratchDir scratch;
  ChildPlaces places(scratch);
  const ChildResult child = RunChild([&] {
    places.Enter();
    std::string note;
    // The parent expects -1 here, which shows that the note read later was made by the report and
    // not left from before.
    Fact("before", std::to_string(ReadLeakNote(&note)));
    auto* collector = new VQMemCollector();  // tracking is off: no settings key
    ReportBlock(MakeBlock(1, 40, false), MemoryLeak);
    const long type = ReadLeakNote(&note);
    Fact("type", std::to_string(type));
    Fact("note", Hex(note.data(), note.size()));
    delete collector;
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.facts.at("before"), "-1");
  const std::vector<std::string> files = ListDir(places.tmp);
  ASSERT_EQ(files.size(), 2u);
  const std::string logPath = places.tmp + files[1];
  EXPECT_EQ(child.facts.at("type"), std::to_string(REG_BINARY));
  EXPECT_EQ(child.facts.at("note"), Hex(logPath.data(), logPath.size())) << "no NUL, whole path";
  const std::vector<std::string> expected = {"Logging memory leak information to:\r\n", logPath,
                                             "\r\n", LeakRecord(1, 40, 0, 0, 0)};
  // The sink is still on while the collector is deleted, so the exact comparison also covers its
  // teardown.
  EXPECT_EQ(SinkMessages(places.sink), expected) << "a collector with tracking off adds nothing";
}

struct DirectoryCase {
  const char* name;
  bool configured;  // TrackMemoryLogLocation names <scratch>/logs
};

// The pair must land as a whole in one directory: two files in the configured one and none in the
// temporary one, or the reverse.
TEST(ReportsFiles, ReportDirectorySettingOrTheTemporaryDirectory) {
  const DirectoryCase cases[] = {{"temporary", false}, {"configured", true}};
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    ChildPlaces places(scratch);
    const std::string logs = scratch.Sub("logs");
    const ChildResult child = RunChild([&] {
      places.Enter();
      // A null location leaves the setting out, which is the case that falls back to the temporary
      // directory.
      if (!ConfigureTracking(1, c.configured ? logs.c_str() : nullptr)) return 3;
      if (!TrackingEnabled()) return 4;
      ReportBlock(MakeBlock(1, 40, false), MemoryLeak);
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(ListDir(places.tmp).size(), c.configured ? 0u : 2u);
    EXPECT_EQ(ListDir(logs).size(), c.configured ? 2u : 0u);
  }
}

// The ways in which the first file name can be taken: by the process's own earlier pair, or by a
// file or symbolic link at either of the two names.
enum class Plant { CloseAndReopen, ImageFile, LogFile, ImageLink, LogLink };

struct TakenCase {
  const char* name;
  Plant plant;
};

// The names this process would use for stamps around now, so that the
// tracker's first choice is taken whichever second it reads.
std::vector<std::string> PlantedNames(const ChildPlaces& places, bool log) {
  std::vector<std::string> names;
  const long now = time(nullptr);
  // Seven stamps are covered, from one second before now to five after. The report must be made
  // within that time to meet a planted name.
  for (long stamp = now - 1; stamp <= now + 5; ++stamp) {
    names.push_back(places.tmp + NamePrefix(std::to_string(getpid())) + std::to_string(stamp) +
                    ".mlk" + (log ? ".log" : ""));
  }
  return names;
}

// Whichever of the two names is taken, both files must move on together, existing files must stay
// as they are, and links must not be followed.
TEST(ReportsFiles, TakenNamesMoveThePairToTheNextCounterAndLoseNothing) {
  const TakenCase cases[] = {
      {"same process, files closed", Plant::CloseAndReopen},
      {"stranger's binary file", Plant::ImageFile},
      {"stranger's text file", Plant::LogFile},
      {"link at the binary name", Plant::ImageLink},
      {"link at the text name", Plant::LogLink},
  };
  for (const TakenCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    ChildPlaces places(scratch);
    const std::string target = scratch.Sub("target");
    { std::ofstream(target) << "target"; }
    const ChildResult child = RunChild([&] {
      places.Enter();
      Fact("pid", std::to_string(getpid()));
      if (c.plant != Plant::CloseAndReopen) {
        const bool log = c.plant == Plant::LogFile || c.plant == Plant::LogLink;
        const bool link = c.plant == Plant::ImageLink || c.plant == Plant::LogLink;
        // The names contain the process id, so the planting has to happen in the child, before its
        // first report.
        for (const std::string& name : PlantedNames(places, log)) {
          if (link ? symlink(target.c_str(), name.c_str()) != 0
                   : !(std::ofstream(name) << "stranger")) {
            return 3;
          }
        }
      }
      ReportBlock(MakeBlock(1, 40, false), MemoryLeak);
      if (c.plant == Plant::CloseAndReopen) {
        // Closing makes the next report open a new pair. Within the same second its first choice
        // is the name of the pair just closed.
        CloseReportFiles();
        ReportBlock(MakeBlock(2, 24, false), MemoryLeak);
      }
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(ReadFile(target), "target") << "a planted link was followed";

    std::vector<std::string> pairs;
    for (const std::string& name : ListDir(places.tmp)) {
      const std::string path = places.tmp + name;
      struct stat info;
      // lstat looks at the link itself, where stat would describe the target and hide that the
      // entry is a link.
      ASSERT_EQ(lstat(path.c_str(), &info), 0);
      if (S_ISLNK(info.st_mode)) continue;  // planted, and still a link
      if (ReadFile(path) == "stranger") continue;
      // The text files end in ".log", so only the binary file of each pair is collected.
      if (name.size() > 4 && name.substr(name.size() - 4) == ".mlk") pairs.push_back(name);
    }
    const size_t expectedPairs = c.plant == Plant::CloseAndReopen ? 2 : 1;
    ASSERT_EQ(pairs.size(), expectedPairs);
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string& image = pairs[i];
      SCOPED_TRACE(image);
      // One image in each pair shows that a second pair neither overwrites nor extends the first.
      EXPECT_EQ(ReadFile(places.tmp + image).size(), kBlockHeaderSize);
      const std::string text = ReadFile(places.tmp + image + ".log");
      EXPECT_EQ(text.compare(0, sizeof kBanner - 1, kBanner), 0);
      // One expected length fits both records, because ids 1 and 2 and sizes 40 and 24 have the
      // same number of digits.
      EXPECT_EQ(text.size(), sizeof kBanner - 1 + LeakRecord(1, 40, 0, 0, 0).size());
    }
    if (c.plant != Plant::CloseAndReopen) {
      EXPECT_NE(pairs[0].find(".mlk"), std::string::npos);
      EXPECT_EQ(pairs[0].substr(pairs[0].size() - 6), "_1.mlk") << "the counter moves both names";
      // No orphan of a half-made pair is left behind.
      EXPECT_EQ(ListDir(places.tmp).size(), 7u + 2u);
    } else if (pairs[0].substr(0, pairs[0].size() - 4) == pairs[1].substr(0, pairs[1].size() - 6)) {
      // The names are compared without ".mlk" and without "_1.mlk". For example, "x_100.mlk" and
      // "x_100_1.mlk" both leave "x_100". With different stamps no counter is needed and nothing
      // is checked here.
      EXPECT_EQ(pairs[1].substr(pairs[1].size() - 6), "_1.mlk");  // within the same second
    }
  }
}

// Three reports in one child walk through two kinds of failure. Without a usable directory name a
// report is dropped and the handles stay unset, so the next one tries again. After a failed
// creation the handles stay invalid, and records go to the debugger only.
TEST(ReportsFiles, UnnameableFilesReportNowhereAndUncreatableOnesStillReachTheDebugger) {
  ScratchDir scratch;
  ChildPlaces places(scratch);
  // A single path component of 300 characters is longer than the 255 that common Linux file
  // systems allow.
  const std::string tooLong = "/tmp/" + std::string(300, 'd') + "/";
  const std::string missing = scratch.Sub("missing") + "/";
  const ChildResult child = RunChild([&] {
    places.Enter();
    setenv("TMPDIR", tooLong.c_str(), 1);
    ReportBlock(MakeBlock(1, 40, false), MemoryLeak);  // no directory: nowhere
    Fact("afterUnnamed", LeakImageFile == nullptr && LeakLogFile == nullptr ? "unset" : "set");
    // The new value takes effect only because the first report left the handles unset.
    setenv("TMPDIR", missing.c_str(), 1);
    ReportBlock(MakeBlock(2, 24, false), MemoryLeak);  // cannot create: debugger only
    ReportBlock(MakeBlock(3, 16, false), MemoryLeak);  // creation is not retried
    Fact("invalid", LeakImageFile == INVALID_HANDLE_VALUE && LeakLogFile == INVALID_HANDLE_VALUE
                        ? "yes" : "no");
    CloseReportFiles();
    // Closing must keep the invalid mark, otherwise a later report would try to create the files
    // again.
    Fact("keptInvalid", LeakImageFile == INVALID_HANDLE_VALUE ? "yes" : "no");
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.facts.at("afterUnnamed"), "unset");
  EXPECT_EQ(child.facts.at("invalid"), "yes");
  EXPECT_EQ(child.facts.at("keptInvalid"), "yes");
  // The tracker must not create a missing temporary directory by itself.
  EXPECT_FALSE(Exists(missing));
  // Record 1 is absent because the report without a directory reached neither files nor debugger.
  const std::vector<std::string> expected = {LeakRecord(2, 24, 0, 0, 0), LeakRecord(3, 16, 0, 0, 0)};
  EXPECT_EQ(SinkMessages(places.sink), expected);
}

}  // namespace
