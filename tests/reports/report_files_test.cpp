// The report writer against real files, the real registry store and the
// debugger sink. Each case runs its tracker in a child process, because the
// report files, caches and handles are process-wide.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "reports/block_fixture.h"
#include "reports/report_test_support.h"
#include "tracker/collector.h"
#include "tracker/record_writer.h"
#include "tracker/report_block.h"
#include "tracker/report_files.h"
#include "tracker/tracker_settings.h"

namespace {

using namespace reports_test;
using test_support::FilesIn;
using test_support::ReadAll;
using test_support::WriteAll;

// Opens a text report once, ahead of the first record. It is an array and not a pointer so that
// sizeof kBanner - 1 gives its length without the NUL.
const char kBanner[] = "\r\n******* Leak Report *******\r\n";

// readlink writes no NUL, so one byte of the buffer is held back and the terminator is placed at
// the returned length. A failed call returns -1, which ends the text at index 0 and gives an empty
// name.
std::string ExeName() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  path[length > 0 ? length : 0] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The expected record, built from the formats of the contract.
std::string LeakRecord(uint32_t id, uint64_t size, int release, int overrun, int underrun) {
  char text[1024];
  // The cast keeps the low 32 bits of the size, as the record does: 0x100000010 prints as 16.
  std::snprintf(text, sizeof text,
                "MemoryLeak module=\"%s\" id=\"%u\" size=\"%d\" release=\"%d\" function=\"\" "
                "file=\"\" line=\"0\" overrun=\"%d\" underrun=\"%d\"\r\n",
                ExeName().c_str(), id, static_cast<int>(size), release, overrun, underrun);
  return text;
}

// The form for the two kinds that carry addresses. It has allocPtr and memHdrPtr where LeakRecord
// has release, and %X prints capitals without leading zeros, so the callers pass addresses already
// cut by Low32.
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

// Records print addresses with a 32-bit conversion, so the high half is dropped: 0x7F1234567890
// becomes 0x34567890.
unsigned Low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// "<exe>_<module>_<pid>_" : the name of this test's report files up to the stamp.
std::string NamePrefix(const std::string& pid) { return ExeName() + "_" + ExeName() + "_" + pid + "_"; }

// One report to make. The size is what the header will claim, not what is allocated, and overrun
// sets the header's flag without any bytes being damaged.
struct KindCase {
  int kind;
  uint32_t id;
  uint64_t size;
  bool overrun;
};

// The child sends back as facts what the parent cannot know: its pid, the header bytes and the
// addresses. The parent rebuilds the text file, the image file and the debugger messages from them
// and compares whole contents, so a missing, extra or reordered record fails.
TEST(ReportsFiles, OnePairHoldsEveryImageAndRecordInOrder) {
  ChildPlaces places;
  const KindCase cases[] = {
      {MemoryLeak, 7, 40, false},
      {MemoryAccessViolation, 8, 24, true},
      {MemoryInUse, 9, 1, false},
      {7, 10, 0x100000010ull, false},  // other kinds format as MemoryLeak; size keeps 32 bits
  };
  // Taken before the child starts, and paired with a reading after it ends, so that the stamp in
  // the file name must lie between the two, both ends included.
  const time_t before = time(nullptr);
  const ChildResult child = RunChild([&] {
    places.Enter();
    Fact("pid", std::to_string(getpid()));
    for (size_t i = 0; i < std::size(cases); ++i) {
      // The image carries the size as given; the memory behind it stays small.
      BlockHeader* header = MakeBlock(cases[i].id, 16, true);
      // Changed after MakeBlock, which was asked for 16 bytes; the report has to print and copy
      // the header's figure without touching that much memory.
      header->Size = cases[i].size;
      header->Overrun = cases[i].overrun ? 1 : 0;
      // The header is captured after its last change and before the report, so these are the bytes
      // the image file must hold.
      Fact("image" + std::to_string(i), Hex(header, kBlockHeaderSize));
      Fact("raw" + std::to_string(i), std::to_string(Low32(header->RawBlock)));
      Fact("header" + std::to_string(i), std::to_string(Low32(header)));
      ReportBlock(header, cases[i].kind);
    }
    // A null header must leave no trace: the expected text, images and messages below hold nothing
    // for it.
    ReportBlock(nullptr, MemoryLeak);
    // The length decides and not the NUL: three of the six characters reach the sink, as "abc". It
    // goes to the debugger alone and is absent from the expected text file.
    DebugOutput("abcdef", 3);
    return 0;
  });
  const time_t after = time(nullptr);
  ASSERT_EQ(child.status, 0);

  const std::vector<std::string> files = FilesIn(places.tmp);
  ASSERT_EQ(files.size(), 2u);
  // The image name is a prefix of the text file's name, so in sorted order it comes first.
  const std::string& image = files[0];
  EXPECT_EQ(files[1], image + ".log");
  const std::string prefix = NamePrefix(child.facts.at("pid"));
  ASSERT_EQ(image.compare(0, prefix.size(), prefix), 0) << image;
  // stol stops at the first character that is no digit, so "1700000000.mlk" gives 1700000000. The
  // comparison of the whole name further down then rules out a counter after the stamp.
  const long stamp = std::stol(image.substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(image.substr(image.size() - 4), ".mlk");
  EXPECT_EQ(image, prefix + std::to_string(stamp) + ".mlk");

  // The banner belongs to the file and not to the debugger, so it starts expectedText but is not
  // among expectedMessages.
  std::string expectedText = kBanner, expectedImages;
  std::vector<std::string> expectedMessages;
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
  EXPECT_EQ(ReadAll(places.tmp + image + ".log"), expectedText);
  const std::string images = ReadAll(places.tmp + image);
  // Images follow each other with no separator or file header, so the file is the plain
  // concatenation of the captured headers.
  EXPECT_EQ(Hex(images.data(), images.size()), expectedImages);
  EXPECT_EQ(SinkMessages(places.sink), expectedMessages);
  for (const std::string& name : files) {
    struct stat info;
    ASSERT_EQ(stat((places.tmp + name).c_str(), &info), 0);
    // Both files are readable and writable by their owner and closed to group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

// Unlike the first test, a collector exists while the block is reported. That adds the three
// announcement messages and the registry value; the record itself stays the same.
TEST(ReportsFiles, ActiveCollectorNotesTheTextReportInTheRegistry) {
  ChildPlaces places;
  const ChildResult child = RunChild([&] {
    places.Enter();
    std::string note;
    // ReadLeakNote answers -1 when there is no value. Checking this first shows that the value
    // read later came from this report.
    Fact("before", std::to_string(ReadLeakNote(&note)));
    auto* collector = new VQMemCollector();  // tracking is off: no settings key
    ReportBlock(MakeBlock(1, 40, false), MemoryLeak);
    // Read while the collector is still alive, so the result does not depend on what its
    // destructor does.
    const long type = ReadLeakNote(&note);
    Fact("type", std::to_string(type));
    Fact("note", Hex(note.data(), note.size()));
    delete collector;
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.facts.at("before"), "-1");
  const std::vector<std::string> files = FilesIn(places.tmp);
  ASSERT_EQ(files.size(), 2u);
  const std::string logPath = places.tmp + files[1];
  EXPECT_EQ(child.facts.at("type"), std::to_string(REG_BINARY));
  EXPECT_EQ(child.facts.at("note"), Hex(logPath.data(), logPath.size())) << "no NUL, whole path";
  // The path is a message of its own between the heading and the line end, and the announcement
  // comes before the first record.
  const std::vector<std::string> expected = {"Logging memory leak information to:\r\n", logPath,
                                             "\r\n", LeakRecord(1, 40, 0, 0, 0)};
  EXPECT_EQ(SinkMessages(places.sink), expected) << "a collector with tracking off adds nothing";
}

struct DirectoryCase {
  const char* name;
  bool configured;  // TrackMemoryLogLocation names a directory beside the places
};

// Each case counts the files in both directories, so a pair written to the wrong place, or to
// both, fails as well. The exit codes 3 and 4 tell a setting that could not be stored from one
// that did not turn tracking on.
TEST(ReportsFiles, ReportDirectorySettingOrTheTemporaryDirectory) {
  const DirectoryCase cases[] = {{"temporary", false}, {"configured", true}};
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildPlaces places;
    const std::string logs = places / "logs";
    const ChildResult child = RunChild([&] {
      places.Enter();
      // A null location leaves the directory unset, which is the case that must fall back to the
      // temporary directory.
      if (!ConfigureTracking(1, c.configured ? logs.c_str() : nullptr)) return 3;
      if (!TrackingEnabled()) return 4;
      ReportBlock(MakeBlock(1, 40, false), MemoryLeak);
      return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(FilesIn(places.tmp).size(), c.configured ? 0u : 2u);
    EXPECT_EQ(FilesIn(logs).size(), c.configured ? 2u : 0u);
  }
}

// What already occupies the first name the tracker would choose: its own earlier pair, or a
// regular file or symbolic link at either the .mlk or the .log name.
enum class Plant { CloseAndReopen, ImageFile, LogFile, ImageLink, LogLink };

struct TakenCase {
  const char* name;
  Plant plant;
};

// The seconds whose names a child plants, from one before now to five
// after, so that the tracker's first choice is taken whichever second it
// reads. They are told as facts: a child kept from running for longer
// (a busy machine) reads a later second, which no plant covers; such a run
// proves nothing and the case is run again.
constexpr long kPlantedSeconds = 7;

long PlantFirstStamp() {
  // With the clock at 1000 the planted seconds are 999 to 1005. Starting one early costs nothing,
  // and the later ones allow for a child that is slow to reach its report.
  const long first = time(nullptr) - 1;
  Fact("firstStamp", std::to_string(first));
  return first;
}

// Whether the report named `name` (a file name of the child's) used a
// second that the child planted.
bool StampWasPlanted(const ChildResult& child, const std::string& name) {
  // A name with another prefix, or a child that planted nothing, answers false before the facts
  // are parsed. The range is half open: with first 999, stamp 1005 counts and 1006 does not.
  const std::string prefix = NamePrefix(child.facts.at("pid"));
  if (name.compare(0, prefix.size(), prefix) != 0 || child.facts.count("firstStamp") == 0) return false;
  const long stamp = std::stol(name.substr(prefix.size()));
  const long first = std::stol(child.facts.at("firstStamp"));
  return stamp >= first && stamp < first + kPlantedSeconds;
}

// The names this process would use for the planted seconds.
std::vector<std::string> PlantedNames(const ChildPlaces& places, bool log) {
  std::vector<std::string> names;
  // This records the firstStamp fact and the names below use getpid, so the function has to run
  // inside the child; in the parent the names would carry the wrong pid.
  const long first = PlantFirstStamp();
  for (long stamp = first; stamp < first + kPlantedSeconds; ++stamp) {
    names.push_back(places.tmp + NamePrefix(std::to_string(getpid())) + std::to_string(stamp) +
                    ".mlk" + (log ? ".log" : ""));
  }
  return names;
}

// A taken name must make the tracker choose a fresh name for both files, never append to,
// overwrite or follow what is there. Each attempt gets new places and a new child, so nothing left
// by an earlier attempt can disturb the next.
TEST(ReportsFiles, TakenNamesMoveThePairToTheNextCounterAndLoseNothing) {
  const TakenCase cases[] = {
      {"same process, files closed", Plant::CloseAndReopen},
      {"stranger's binary file", Plant::ImageFile},
      {"stranger's text file", Plant::LogFile},
      {"link at the binary name", Plant::ImageLink},
      {"link at the text name", Plant::LogLink},
  };
  for (const TakenCase& c : cases) {
    // Run again only when the child read a second that no plant covers.
    for (int attempt = 1;; ++attempt) {
      SCOPED_TRACE(std::string(c.name) + ", attempt " + std::to_string(attempt));
      ChildPlaces places;
      const std::string target = places / "target";
      // Known contents in the links' target: if a report wrote through a link, the comparison
      // after the child ends would show it.
      ASSERT_TRUE(WriteAll(target, "target"));
      const ChildResult child = RunChild([&] {
        places.Enter();
        Fact("pid", std::to_string(getpid()));
        if (c.plant != Plant::CloseAndReopen) {
          // The five plants reduce to two questions: which of the two names is occupied, and
          // whether by a link or by a file.
          const bool log = c.plant == Plant::LogFile || c.plant == Plant::LogLink;
          const bool link = c.plant == Plant::ImageLink || c.plant == Plant::LogLink;
          for (const std::string& name : PlantedNames(places, log)) {
            if (link ? symlink(target.c_str(), name.c_str()) != 0
                     : !WriteAll(name, "stranger")) {
              return 3;
            }
          }
        }
        ReportBlock(MakeBlock(1, 40, false), MemoryLeak);
        // Closing ends the first pair, so the second report has to create files again and meets
        // the names the process itself used, unless the clock has moved on a second.
        if (c.plant == Plant::CloseAndReopen) {
          CloseReportFiles();
          ReportBlock(MakeBlock(2, 24, false), MemoryLeak);
        }
        return 0;
      });
      ASSERT_EQ(child.status, 0);
      EXPECT_EQ(ReadAll(target), "target") << "a planted link was followed";

      std::vector<std::string> pairs;
      for (const std::string& name : FilesIn(places.tmp)) {
        const std::string path = places.tmp + name;
        struct stat info;
        // lstat describes the link itself; stat would follow it to the target and the planted
        // links could not be told apart from reports.
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        if (S_ISLNK(info.st_mode)) continue;  // planted, and still a link
        // Planted files are recognised by their contents. One that had been overwritten or
        // appended to would no longer match, and would be taken for a report or upset the later
        // checks.
        if (ReadAll(path) == "stranger") continue;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".mlk") pairs.push_back(name);
      }
      const size_t expectedPairs = c.plant == Plant::CloseAndReopen ? 2 : 1;
      ASSERT_EQ(pairs.size(), expectedPairs);
      // This starts the next attempt. On the fifth the run is judged as it stands, so the loop
      // ends even if the child is late each time.
      if (c.plant != Plant::CloseAndReopen && !StampWasPlanted(child, pairs[0]) && attempt < 5) continue;
      for (size_t i = 0; i < pairs.size(); ++i) {
        const std::string& image = pairs[i];
        SCOPED_TRACE(image);
        EXPECT_EQ(ReadAll(places.tmp + image).size(), kBlockHeaderSize);
        const std::string text = ReadAll(places.tmp + image + ".log");
        EXPECT_EQ(text.compare(0, sizeof kBanner - 1, kBanner), 0);
        // One expected length serves both pairs: ids 1 and 2 have one digit, sizes 40 and 24 have
        // two. It also shows that each pair has its own banner and exactly one record.
        EXPECT_EQ(text.size(), sizeof kBanner - 1 + LeakRecord(1, 40, 0, 0, 0).size());
      }
      if (c.plant != Plant::CloseAndReopen) {
        EXPECT_NE(pairs[0].find(".mlk"), std::string::npos);
        EXPECT_EQ(pairs[0].substr(pairs[0].size() - 6), "_1.mlk") << "the counter moves both names";
        // No orphan of a half-made pair is left behind.
        EXPECT_EQ(FilesIn(places.tmp).size(), 7u + 2u);
      } else if (pairs[0].substr(0, pairs[0].size() - 4) == pairs[1].substr(0, pairs[1].size() - 6)) {
        EXPECT_EQ(pairs[1].substr(pairs[1].size() - 6), "_1.mlk");  // within the same second
      }
      break;
    }
  }
}

// Two kinds of failure are kept apart by the handles. When no file name can be built they stay
// null and the record is lost; when creation fails they become INVALID_HANDLE_VALUE and records go
// on to the debugger.
TEST(ReportsFiles, UnnameableFilesReportNowhereAndUncreatableOnesStillReachTheDebugger) {
  ChildPlaces places;
  const std::string tooLong = "/tmp/" + std::string(300, 'd') + "/";
  // The division binds tighter than the plus, so this is the path of "missing" with a slash added.
  const std::string missing = places / "missing" + "/";
  const ChildResult child = RunChild([&] {
    places.Enter();
    setenv("TMPDIR", tooLong.c_str(), 1);
    ReportBlock(MakeBlock(1, 40, false), MemoryLeak);  // no directory: nowhere
    // Null handles mean that creation has not been settled, which is why the next report, under
    // another TMPDIR, still gets its attempt.
    Fact("afterUnnamed", LeakImageFile == nullptr && LeakLogFile == nullptr ? "unset" : "set");
    setenv("TMPDIR", missing.c_str(), 1);
    ReportBlock(MakeBlock(2, 24, false), MemoryLeak);  // cannot create: debugger only
    ReportBlock(MakeBlock(3, 16, false), MemoryLeak);  // creation is not retried
    Fact("invalid", LeakImageFile == INVALID_HANDLE_VALUE && LeakLogFile == INVALID_HANDLE_VALUE
                        ? "yes" : "no");
    CloseReportFiles();
    // Closing does not reset the invalid mark, so a failed creation holds for the rest of the
    // process.
    Fact("keptInvalid", LeakImageFile == INVALID_HANDLE_VALUE ? "yes" : "no");
    return 0;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.facts.at("afterUnnamed"), "unset");
  EXPECT_EQ(child.facts.at("invalid"), "yes");
  EXPECT_EQ(child.facts.at("keptInvalid"), "yes");
  EXPECT_FALSE(Exists(missing));
  // The record with id 1 is absent because it had nowhere to go. No message about missing files
  // appears either, as this child has no collector.
  const std::vector<std::string> expected = {LeakRecord(2, 24, 0, 0, 0), LeakRecord(3, 16, 0, 0, 0)};
  EXPECT_EQ(SinkMessages(places.sink), expected);
}

// What stands in the way of the pair. The last two refuse one file and let the other be made, so
// they show that either half is used without its partner.
enum class Obstacle { None, DirectoryIsAFile, EveryNameLinked, TextRefused, ImageRefused };

// An obstacle with the files that must exist afterwards and the message that must explain the
// absent ones.
struct UncreatableCase {
  const char* name;
  Obstacle obstacle;
  bool imageMade, logMade;
  const char* message;  // the one message about missing files, up to the names; null: none
};

// The debugger's note and the registry value name only a text report that
// was really created; files that could not be created are said so, once,
// with the reason. Links planted at every counter's name are never followed.
TEST(ReportsFiles, NoteAndBannerNameOnlyFilesThatWereCreated) {
  const UncreatableCase cases[] = {
      {"both created", Obstacle::None, true, true, nullptr},
      {"directory is a regular file", Obstacle::DirectoryIsAFile, false, false,
       "No memory leak report file could be created in %s: the directory does not exist or is "
       "no directory\r\n"},
      {"every name taken by links", Obstacle::EveryNameLinked, false, false,
       "No memory leak report file could be created in %s: every name that was tried is "
       "taken\r\n"},
      {"text file refused", Obstacle::TextRefused, true, false,
       "No memory leak text report could be created in %s: access is denied; the header images "
       "go to %s\r\n"},
      {"binary file refused", Obstacle::ImageRefused, false, true,
       "No memory leak image file could be created in %s: the disk is full\r\n"},
  };
  for (const UncreatableCase& c : cases) {
    // Run again only when the child read a second that no plant covers.
    for (int attempt = 1;; ++attempt) {
      SCOPED_TRACE(std::string(c.name) + ", attempt " + std::to_string(attempt));
      ChildPlaces places;
      const std::string plain = places / "plain";
      const std::string target = places / "target";
      ASSERT_TRUE(WriteAll(plain, "plain"));
      ASSERT_TRUE(WriteAll(target, "target"));
      // The path of a regular file with a slash behind it: it exists, yet nothing can be created
      // below it.
      const std::string directory = c.obstacle == Obstacle::DirectoryIsAFile ? plain + "/" : places.tmp;
      const ChildResult child = RunChild([&] {
        places.Enter();
        setenv("TMPDIR", directory.c_str(), 1);
        Fact("pid", std::to_string(getpid()));
        auto* collector = new VQMemCollector();  // tracking is off: no settings key
        if (c.obstacle == Obstacle::EveryNameLinked) {
          const long first = PlantFirstStamp();
          for (long stamp = first; stamp < first + kPlantedSeconds; ++stamp) {
            // Counter 0 is the name without a suffix and 1 to 99 add "_1" to "_99", so seven
            // seconds take 700 links. Occupying the binary names is enough to prevent the text
            // file too, since the two are made as a pair.
            for (int counter = 0; counter < 100; ++counter) {
              const std::string name = places.tmp + NamePrefix(std::to_string(getpid())) +
                                       std::to_string(stamp) +
                                       (counter == 0 ? "" : "_" + std::to_string(counter)) + ".mlk";
              if (symlink(target.c_str(), name.c_str()) != 0) return 3;
            }
          }
        }
        // The number 1 makes the refusal fall on the text file and 0, below, on the image file,
        // which fits the image being created first.
        if (c.obstacle == Obstacle::TextRefused && !InjectFault("CreateFileA", 1, ERROR_ACCESS_DENIED)) {
          return 4;
        }
        if (c.obstacle == Obstacle::ImageRefused && !InjectFault("CreateFileA", 0, ERROR_DISK_FULL)) {
          return 4;
        }
        ReportBlock(MakeBlock(1, 40, false), MemoryLeak);
        delete collector;
        return 0;
      });
      ASSERT_EQ(child.status, 0);
      EXPECT_EQ(ReadAll(target), "target") << "a planted link was followed";

      std::string image, log;
      for (const std::string& name : FilesIn(places.tmp)) {
        struct stat info;
        ASSERT_EQ(lstat((places.tmp + name).c_str(), &info), 0);
        if (S_ISLNK(info.st_mode)) continue;
        (name.substr(name.size() - 4) == ".log" ? log : image) = places.tmp + name;
      }
      // In this case a report file is expected not to exist, so finding one may mean that the
      // child used a second without links. The directory is cut off because StampWasPlanted
      // compares bare file names.
      if (c.obstacle == Obstacle::EveryNameLinked && !image.empty() &&
          !StampWasPlanted(child, image.substr(places.tmp.size())) && attempt < 5) {
        continue;
      }
      EXPECT_EQ(!image.empty(), c.imageMade) << image;
      EXPECT_EQ(!log.empty(), c.logMade) << log;

      std::vector<std::string> expected;
      // The order matters: the announcement of a text file that exists, then the message about
      // what is missing, then the record.
      if (c.logMade) expected = {"Logging memory leak information to:\r\n", log, "\r\n"};
      if (c.message != nullptr) {
        char message[2048];
        // One format names the directory and then the image file, the others the directory alone;
        // printf ignores the argument left over.
        std::snprintf(message, sizeof message, c.message, directory.c_str(), image.c_str());
        expected.push_back(message);
      }
      expected.push_back(LeakRecord(1, 40, 0, 0, 0));
      EXPECT_EQ(SinkMessages(places.sink), expected);

      const LeakNote note = LeakNoteOf(places);
      // A registry value must appear exactly when the text file does. With the image file alone
      // there is no note, and the type reads -1.
      if (c.logMade) {
        EXPECT_EQ(note.type, static_cast<long>(REG_BINARY));
        EXPECT_EQ(note.data, log);
      } else {
        EXPECT_EQ(note.type, -1) << "the note names " << note.data;
      }
      if (c.imageMade) {
        EXPECT_EQ(ReadAll(image).size(), kBlockHeaderSize);
      }
      if (c.logMade) {
        EXPECT_EQ(ReadAll(log), kBanner + LeakRecord(1, 40, 0, 0, 0));
      }
      break;
    }
  }
}

// Values written straight into a header. raw is a number to be printed as an address and need not
// point to memory.
struct FieldCase {
  int kind;
  uint32_t id;
  uint64_t size;
  uint64_t raw;
  uint8_t release, overrun, underrun;
};

// What the record's format gives through the general formatter.
std::string Formatted(const std::string& module, const BlockHeader* header, const FieldCase& c) {
  // Here id goes through %d, so 0x80000000 prints as -2147483648, where LeakRecord with its small
  // ids can use %u. The module is expected without its directory.
  char text[4096];
  if (c.kind == MemoryAccessViolation || c.kind == MemoryInUse) {
    std::snprintf(text, sizeof text,
                  "%s allocPtr=\"0x%X\" memHdrPtr=\"0x%X\" module=\"%s\" id=\"%d\" size=\"%d\" "
                  "function=\"\" file=\"\" line=\"0\" overrun=\"%d\" underrun=\"%d\"\r\n",
                  c.kind == MemoryAccessViolation ? "MemoryAccessViolation" : "MemoryInUse",
                  static_cast<unsigned>(c.raw), Low32(header), module.c_str(),
                  static_cast<int>(c.id), static_cast<int>(static_cast<uint32_t>(c.size)),
                  c.overrun, c.underrun);
  } else {
    std::snprintf(text, sizeof text,
                  "MemoryLeak module=\"%s\" id=\"%d\" size=\"%d\" release=\"%d\" function=\"\" "
                  "file=\"\" line=\"0\" overrun=\"%d\" underrun=\"%d\"\r\n",
                  module.c_str(), static_cast<int>(c.id),
                  static_cast<int>(static_cast<uint32_t>(c.size)), c.release, c.overrun,
                  c.underrun);
  }
  return text;
}

// Every field at the edges of its conversion: ids and sizes that print
// negative, sizes beyond 32 bits, raw addresses with their high half set or
// zero low digits, the flags, every kind.
TEST(ReportsFiles, RecordsAreExactlyWhatTheirFormatsGive) {
  // Some results: size 0x1FFFFFFFF keeps 0xFFFFFFFF and prints -1; raw 0x123400000000 has a zero
  // low half and prints 0x0; size 0x100000010 prints 16. Pairs such as 9 and 10 or 99999 and
  // 100000 sit where a number gains a digit. Kinds -1 and 7 take the MemoryLeak form.
  const FieldCase cases[] = {
      {MemoryLeak, 0, 0, 0, 0, 0, 0},
      {MemoryLeak, 7, 40, 0x1000, 1, 0, 1},
      {MemoryLeak, 0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 1, 0},
      {MemoryLeak, 0x80000000u, 0x80000000u, 0, 1, 1, 1},
      {MemoryLeak, 0xFFFFFFFFu, 0x1FFFFFFFFull, 0, 0, 0, 0},
      {MemoryLeak, 9, 10, 0, 0, 0, 0},
      {MemoryLeak, 99999, 100000, 0, 0, 0, 0},
      {MemoryLeak, 999999999, 1000000000, 0, 0, 0, 0},
      {MemoryAccessViolation, 1, 24, 0xABCDEF12, 0, 1, 0},
      {MemoryAccessViolation, 0x80000001u, 0xFFFFFFFFull, 0x123400000000ull, 0, 0, 1},
      {MemoryInUse, 42, 1, 0xF, 0, 0, 0},
      {MemoryInUse, 9, 0x100000010ull, 0xFFFFFFFFull, 0, 1, 1},
      {-1, 3, 3, 0, 0, 0, 0},
      {7, 4, 4, 0, 1, 0, 0},
  };
  const std::string modules[] = {"/usr/lib/libportshim.so", "bare-name"};
  for (const FieldCase& c : cases) {
    for (const std::string& path : modules) {
      SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.id) + " " + path);
      BlockHeader* header = MakeBlock(c.id, 16, false);
      header->Size = c.size;
      // The formatter may print this value but must not read through it, as addresses like 0xF are
      // not mapped.
      header->RawBlock = reinterpret_cast<uint8_t*>(c.raw);
      header->ReleasedAfterTeardown = c.release;
      header->Overrun = c.overrun;
      header->Underrun = c.underrun;
      char* text = FormatRecord(path.c_str(), header, c.kind);
      ASSERT_NE(text, nullptr);
      // For a name without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is
      // kept.
      const std::string module = path.substr(path.rfind('/') + 1);
      EXPECT_EQ(std::string(text), Formatted(module, header, c));
      // FormatRecord hands over its text, which the caller releases with free.
      std::free(text);
      // The invented address is replaced before the block is freed; the test takes the raw block
      // to begin 8 bytes before the header.
      header->RawBlock = reinterpret_cast<uint8_t*>(header) - 8;
      FreeBlock(header);
    }
  }
}

// The record writer with a call site and a module given with their
// lengths, as a report names them from its caches: every kind, texts of no
// and of the longest length a resolver leaves (259), lines that print
// negative, against the general formatter. The record's length is its
// answer and a NUL follows it.
TEST(ReportsFiles, RecordsWithACallSiteAreExactlyWhatTheirFormatsGive) {
  struct SiteCase {
    std::string function, file;
    uint32_t line;
  };
  const SiteCase sites[] = {
      {"", "", 0},
      {"portshim::OpenPort(void*, char16_t*, void**)", "/src/shim/forwarded_operations.cpp", 42},
      {std::string(259, 'f'), std::string(259, 'x'), 0xFFFFFFFFu},
      {"f", std::string(200, '/'), 1000000000u},
  };
  // The long modules test the limit. 300 letters with both 259-letter texts still fit, while 700
  // with them do not. 700 with the fourth site make exactly 1023 characters in the MemoryLeak
  // form, the longest that is written.
  const std::string modules[] = {"libportshim.so", "", std::string(300, 'm'), std::string(700, 'm')};
  const int kinds[] = {MemoryLeak, MemoryAccessViolation, MemoryInUse, 9};
  BlockHeader* header = MakeBlock(123456789, 40, false);
  // The low 32 bits are 0xADBEEF00, the value the expected text names.
  header->RawBlock = reinterpret_cast<uint8_t*>(0xDEADBEEF00ull);
  header->Overrun = 1;
  for (const SiteCase& site : sites) {
    for (const std::string& module : modules) {
      for (int kind : kinds) {
        SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(site.function.size()) + " " +
                     std::to_string(module.size()));
        // Larger than a record may be, so the expected text is complete and its length tells
        // whether the writer must drop it.
        char expected[4096];
        const bool pointers = kind == MemoryAccessViolation || kind == MemoryInUse;
        if (pointers) {
          std::snprintf(expected, sizeof expected,
                        "%s allocPtr=\"0x%X\" memHdrPtr=\"0x%X\" module=\"%s\" id=\"%d\" size=\"%d\" "
                        "function=\"%s\" file=\"%s\" line=\"%d\" overrun=\"%d\" underrun=\"%d\"\r\n",
                        kind == MemoryAccessViolation ? "MemoryAccessViolation" : "MemoryInUse", 0xADBEEF00u,
                        Low32(header), module.c_str(), 123456789, 40, site.function.c_str(), site.file.c_str(),
                        static_cast<int>(site.line), 1, 0);
        } else {
          std::snprintf(expected, sizeof expected,
                        "MemoryLeak module=\"%s\" id=\"%d\" size=\"%d\" release=\"%d\" function=\"%s\" "
                        "file=\"%s\" line=\"%d\" overrun=\"%d\" underrun=\"%d\"\r\n",
                        module.c_str(), 123456789, 40, 0, site.function.c_str(), site.file.c_str(),
                        static_cast<int>(site.line), 1, 0);
        }
        // The extra byte lies just past the size the writer may use. After the fill it must still
        // be '#', and a missing NUL would show up as trailing '#' characters in the comparison.
        char text[kRecordSize + 1];
        std::memset(text, '#', sizeof text);
        const CallSiteText named{{site.function.c_str(), site.function.size()},
                                 {site.file.c_str(), site.file.size()},
                                 site.line};
        const int length = WriteRecordText(text, TextPiece{module.c_str(), module.size()}, header, kind, named);
        // The last byte of the buffer is needed for the NUL, so a text of kRecordSize characters
        // is already too long.
        if (std::strlen(expected) <= kRecordSize - 1) {
          ASSERT_EQ(length, static_cast<int>(std::strlen(expected)));
          EXPECT_EQ(std::string(text), expected);
        } else {
          // A record that does not fit is not shortened: the answer is -1 and the buffer holds an
          // empty string.
          EXPECT_EQ(length, -1);
          EXPECT_EQ(text[0], '\0');
        }
        EXPECT_EQ(text[kRecordSize], '#') << "written past the record's buffer";
      }
    }
  }
  header->RawBlock = reinterpret_cast<uint8_t*>(header) - 8;
  FreeBlock(header);
}

// A record fills at most 1023 characters: one that needs exactly that many
// is written, one more and the record is dropped, as the bounded formatter
// drops it.
TEST(ReportsFiles, RecordOfMoreThan1023CharactersIsDropped) {
  BlockHeader* header = MakeBlock(5, 16, false);
  const FieldCase fields{MemoryLeak, 5, 16, 0, 0, 0, 0};
  // The length of everything but the module name, 105 characters for these fields, so the two
  // modules tried are 918 and 919 letters long.
  const size_t fixed = Formatted("", header, fields).size();
  for (size_t moduleLength : {1023 - fixed, 1024 - fixed}) {
    SCOPED_TRACE(moduleLength);
    const std::string module(moduleLength, 'm');
    // The directory is removed before the length counts; if "/dir/" were included, the first of
    // the two records would be dropped as well.
    char* text = FormatRecord(("/dir/" + module).c_str(), header, MemoryLeak);
    if (fixed + moduleLength <= 1023) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::strlen(text), 1023u);
      EXPECT_EQ(std::string(text), Formatted(module, header, fields));
    } else {
      EXPECT_EQ(text, nullptr);
    }
    // For the dropped record text is null, which free accepts.
    std::free(text);
  }
  FreeBlock(header);
}

}  // namespace
