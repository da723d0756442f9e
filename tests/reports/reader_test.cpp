// The report reader through the real program: on report files that the
// real tracker wrote, as text and as JSON; on hand-laid reports with
// several call sites, several files, a directory and bytes that are not
// UTF-8, as a summary and as JSON (judged by nlohmann-json's parser and
// against the reader's JSON Schema); its options, exit codes and the split
// between standard output and error; bad input among good; reports cut
// at chosen offsets of either file, read from standard input, and named by
// their text report's path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "portshim_version.h"
#include "reports/json_schema_judge.h"
#include "reports/report_test_support.h"
#include "support/child_process.h"
#include "support/files.h"
#include "platform/faults.h"
#include "tracker/collector.h"
#include "tracker/entry_points.h"
#include "tracker/tracker_settings.h"

namespace {

using namespace reports_test;
using Json = nlohmann::json;
using test_support::FilesIn;
using test_support::ReadAll;
using test_support::TempDir;
using test_support::WriteAll;

// The program under test is started through a shell, which is why the tests put this path in
// single quotes.
const std::string kReader = PORTSHIM_BIN_DIR "/report_reader";

struct ReaderRun {
  int status = -1;
  std::string out, err;
};

// The reader with `arguments`, its two streams kept apart.
ReaderRun RunReader(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {kReader};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  test_support::RunOptions options;
  options.SplitStreams = true;
  const test_support::ProcessResult result = test_support::RunProgram(argv, options);
  return ReaderRun{result.ExitStatus, result.Output, result.Errors};
}

// The document, or a failure naming what nlohmann-json refused. Its parser
// refuses invalid UTF-8 in strings as well as broken syntax.
Json ParseJson(const std::string& text) {
  Json document = Json::parse(text, nullptr, false);
  EXPECT_FALSE(document.is_discarded()) << "not JSON:\n" << text;
  return document;
}

// A report of three images: a guarded new[] block with an overrun (found
// at release), an unguarded new block leaked at teardown, and the same
// block again when it is released after teardown.
std::string WriteReport(const ChildPlaces& places) {
  const ChildResult child = RunChild([&] {
    places.Enter();
    if (!ConfigureTracking(3)) return 3;
    auto* collector = new VQMemCollector();
    auto* guarded = static_cast<uint8_t*>(TrackedAllocate(40, 1, collector, nullptr));
    guarded[40] = 0;
    TrackedRelease(reinterpret_cast<void**>(&guarded), 1);
    SetMode(1);
    void* plain = TrackedAllocate(24, 0, collector, nullptr);
    collector->~VQMemCollector();
    TrackedRelease(&plain, 0);
    return 0;
  });
  const std::vector<std::string> files = FilesIn(places.tmp);
  if (child.status != 0 || files.size() != 2) return "";
  return places.tmp + files[0];
}

std::vector<std::string> RecordLines(const std::string& logPath) {
  std::vector<std::string> records;
  for (std::string line : test_support::ReadLines(logPath)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Memory", 0) == 0) records.push_back(line);
  }
  return records;
}

TEST(ReportsReader, PrintsEveryBlockWithItsRecord) {
  ChildPlaces places;
  const std::string report = WriteReport(places);
  ASSERT_FALSE(report.empty());
  const ReaderRun run = RunReader({report});
  const std::string& text = run.out;
  ASSERT_EQ(run.status, 0) << text;
  const std::vector<std::string> records = RecordLines(report + ".log");
  ASSERT_EQ(records.size(), 3u);
  const std::vector<std::string> expected = {
      "block 1: id 1, size 40, form new[], owner 0x",
      "  flags: overrun\n  head guard: 384 bytes, intact; tail guard: 392 bytes\n  record: " +
          records[0] + "\n",
      "block 2: id 2, size 24, form new, owner 0x",
      "  flags: none\n  head guard: 384 bytes, not written; tail guard: 0 bytes\n  record: " +
          records[1] + "\n",
      "block 3: id 2, size 24, form new, owner 0x",
      "  flags: released after teardown\n  head guard: 384 bytes, not written; tail guard: 0 "
      "bytes\n  record: " + records[2] + "\n",
  };
  size_t at = 0;
  for (const std::string& part : expected) {
    const size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << part << "\n" << text;
    at = found + part.size();
  }
  EXPECT_EQ(text.find("report: "), std::string::npos) << "one file is not named\n" << text;
}

// Each record of the tracker's own report with its fields where the JSON
// document's schema puts them.
TEST(ReportsReader, JsonOfARealReportHasStructuredRecords) {
  ChildPlaces places;
  const std::string report = WriteReport(places);
  ASSERT_FALSE(report.empty());
  const ReaderRun run = RunReader({"--json", report});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Json document = ParseJson(run.out);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document.at("schemaVersion"), 2);
  ASSERT_EQ(document.at("files").size(), 1u);
  const Json& file = document["files"][0];
  EXPECT_EQ(file.at("path"), report);
  EXPECT_EQ(file.at("read"), true);
  EXPECT_TRUE(file.at("error").is_null());
  EXPECT_EQ(file.at("records"), 3);
  EXPECT_EQ(file.at("textReport").at("path"), report + ".log");
  EXPECT_EQ(file.at("textReport").at("found"), true);

  const std::vector<std::string> lines = RecordLines(report + ".log");
  ASSERT_EQ(lines.size(), 3u);
  const Json& records = document.at("records");
  ASSERT_EQ(records.size(), 3u);
  // kind, id, size, form, head guard state, underrun, tail guard state,
  // overrun, released after teardown.
  const std::vector<std::string> expected = {
      "MemoryAccessViolation 1 40 new[] intact false damaged true false",
      "MemoryLeak 2 24 new not written false none false false",
      "MemoryLeak 2 24 new not written false none false true",
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& record = records[i];
    EXPECT_EQ(record.at("report"), 0);
    EXPECT_EQ(record.at("image"), i + 1);
    const Json& head = record.at("headGuard");
    const Json& tail = record.at("tailGuard");
    const std::string shown =
        record.at("kind").get<std::string>() + " " + record.at("id").dump() + " " +
        record.at("size").dump() + " " + record.at("form").get<std::string>() + " " +
        head.at("state").get<std::string>() + " " + head.at("underrun").dump() + " " +
        tail.at("state").get<std::string>() + " " + tail.at("overrun").dump() + " " +
        record.at("releasedAfterTeardown").dump();
    EXPECT_EQ(shown, expected[i]);
    EXPECT_EQ(record.at("text"), lines[i]);
    EXPECT_EQ(head.at("size"), 384);
    EXPECT_EQ(record.at("module"), "reports_reader_test") << "the test program owns the calls";
    EXPECT_TRUE(record.at("function").is_string());
    EXPECT_TRUE(record.at("file").is_string());
    EXPECT_TRUE(record.at("line").is_number_integer());
    for (const char* address : {"owner", "userAddress", "rawAddress"}) {
      const std::string text = record.at(address).get<std::string>();
      EXPECT_EQ(text.rfind("0x", 0), 0u) << address << " " << text;
      EXPECT_NE(std::stoull(text, nullptr, 16), 0u) << address;
    }
  }
  EXPECT_EQ(records[0].at("tailGuard").at("size"), 392);
  // The violation record prints the raw block's low 32 bits: the same
  // address as the structured field.
  const std::string raw = records[0].at("rawAddress").get<std::string>();
  char low[16];
  std::snprintf(low, sizeof low, "0x%X",
                static_cast<unsigned>(std::stoull(raw, nullptr, 16) & 0xFFFFFFFFu));
  EXPECT_NE(lines[0].find(std::string("allocPtr=\"") + low + "\""), std::string::npos) << lines[0];
  const Json& totals = document.at("totals");
  EXPECT_EQ(totals.at("records"), 3);
  EXPECT_EQ(totals.at("bytes"), 88);
  EXPECT_EQ(totals.at("guardViolations"), 1);
  EXPECT_EQ(totals.at("releasedAfterTeardown"), 1);
}

// Hand-laid reports: images the way the tracker lays them, records in its
// exact formats, for call sites chosen by the test.
struct LaidBlock {
  uint32_t id;
  uint64_t size;
  const char* kind;  // nullptr: the image has no text record
  const char* function;
  const char* file;
  int line;
  bool overrun;
};

BlockHeader Image(const LaidBlock& block) {
  BlockHeader image{};
  image.Signature = kHeaderSignature;
  image.Id = block.id;
  image.Size = block.size;
  image.Owner = reinterpret_cast<const void*>(0x7f0000401000ull + block.id);
  image.RawBlock = reinterpret_cast<void*>(0x5500000010ull * block.id);
  image.UserData = static_cast<uint8_t*>(image.RawBlock) + 512;
  image.TailGuard = image.UserData + block.size;
  image.TailGuardSize = kGuardSize;
  image.HeadGuardSize = kGuardSize;
  image.Overrun = block.overrun ? 1 : 0;
  std::memset(image.HeadGuard, kGuardByte, kGuardSize);
  return image;
}

std::string RecordLine(const BlockHeader& image, const LaidBlock& block) {
  char text[1024];
  if (std::string(block.kind) == "MemoryAccessViolation") {
    std::snprintf(text, sizeof text,
                  "MemoryAccessViolation allocPtr=\"0x%X\" memHdrPtr=\"0x%X\" module=\"%s\" "
                  "id=\"%d\" size=\"%d\" function=\"%s\" file=\"%s\" line=\"%d\" overrun=\"%d\" "
                  "underrun=\"%d\"\r\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(image.RawBlock)),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(image.UserData) - 504),
                  "libportshim.so", static_cast<int>(image.Id), static_cast<int>(image.Size),
                  block.function, block.file, block.line, image.Overrun, image.Underrun);
  } else {
    std::snprintf(text, sizeof text,
                  "MemoryLeak module=\"%s\" id=\"%d\" size=\"%d\" release=\"%d\" function=\"%s\" "
                  "file=\"%s\" line=\"%d\" overrun=\"%d\" underrun=\"%d\"\r\n",
                  "libportshim.so", static_cast<int>(image.Id), static_cast<int>(image.Size),
                  image.ReleasedAfterTeardown, block.function, block.file, block.line,
                  image.Overrun, image.Underrun);
  }
  return text;
}

void LayReport(const std::string& path, const std::vector<LaidBlock>& blocks) {
  std::string images;
  std::string log = "\r\n******* Leak Report *******\r\n";
  for (const LaidBlock& block : blocks) {
    const BlockHeader image = Image(block);
    images.append(reinterpret_cast<const char*>(&image), sizeof image);
    if (block.kind != nullptr) log += RecordLine(image, block);
  }
  WriteAll(path, images);
  WriteAll(path + ".log", log);
}

// Two reports of one directory. Call sites: OpenPort in both (400 bytes),
// Many (2 x 150), OpenXcv and "Tie" (300 each: equal bytes and count, so
// ordered by function), a guard violation whose function and file hold
// bytes that are not UTF-8, and an image without a record.
const char kBadFunction[] = "Scribble\xff\xfe";
const char kBadFile[] = "scr\xc3(.cpp";
const std::vector<LaidBlock> kFirstReport = {
    {1, 100, "MemoryLeak", "OpenPort", "ports.cpp", 10, false},
    {2, 100, "MemoryLeak", "OpenPort", "ports.cpp", 10, false},
    {3, 300, "MemoryLeak", "OpenXcv", "xcv.cpp", 20, false},
    {4, 50, "MemoryAccessViolation", kBadFunction, kBadFile, 30, true},
};
const std::vector<LaidBlock> kSecondReport = {
    {1, 200, "MemoryLeak", "OpenPort", "ports.cpp", 10, false},
    {2, 300, "MemoryLeak", "Tie", "tie.cpp", 5, false},
    {3, 7, nullptr, nullptr, nullptr, 0, false},
    {4, 150, "MemoryLeak", "Many", "many.cpp", 7, false},
    {5, 150, "MemoryLeak", "Many", "many.cpp", 7, false},
};

struct LaidReports {
  std::string directory, first, second;
  // The second report's image without a record makes it incomplete.
  std::string SecondIncomplete() const {
    return "report_reader: " + second +
           ": report incomplete: 5 whole images; 4 text records, 4 of them with their image, 1 "
           "image without a record\n";
  }
};

// The second report's name is not UTF-8 either; it sorts after the first.
LaidReports LayReports(const TempDir& scratch) {
  LaidReports laid;
  laid.directory = scratch / "reports";
  mkdir(laid.directory.c_str(), 0700);
  laid.first = laid.directory + "/a.mlk";
  laid.second = laid.directory + "/b\xe9.mlk";
  LayReport(laid.first, kFirstReport);
  LayReport(laid.second, kSecondReport);
  // Neither is a report the directory stands for.
  WriteAll(laid.directory + "/notes.txt", "not a report");
  mkdir((laid.directory + "/nested.mlk").c_str(), 0700);
  return laid;
}

const char kExpectedGroups[] =
    "\ncall sites, most bytes first:\n"
    "  400 bytes  3 records  MemoryLeak             libportshim.so  OpenPort  ports.cpp:10\n"
    "  300 bytes  2 records  MemoryLeak             libportshim.so  Many  many.cpp:7\n"
    "  300 bytes  1 record   MemoryLeak             libportshim.so  OpenXcv  xcv.cpp:20\n"
    "  300 bytes  1 record   MemoryLeak             libportshim.so  Tie  tie.cpp:5\n"
    "   50 bytes  1 record   MemoryAccessViolation  libportshim.so  Scribble\xff\xfe  "
    "scr\xc3(.cpp:30\n"
    "    7 bytes  1 record                                          (no text record)\n"
    "\ntotal: 9 records, 1357 bytes, 1 guard violation, 0 released after teardown\n";

TEST(ReportsReader, SummaryGroupsByCallSiteAcrossReports) {
  TempDir scratch;
  const LaidReports laid = LayReports(scratch);
  const ReaderRun run = RunReader({"--summary", laid.directory});
  ASSERT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err, laid.SecondIncomplete());
  EXPECT_EQ(run.out, "report: " + laid.first + " (4 records)\n" + "report: " + laid.second +
                         " (5 records, incomplete)\n" + kExpectedGroups);
  // The same reports named one by one give the same summary.
  const ReaderRun named = RunReader({"--summary", laid.first, laid.second});
  EXPECT_EQ(named.status, 3);
  EXPECT_EQ(named.out, run.out);
}

TEST(ReportsReader, JsonOfSeveralReportsIsValidUtf8WithGroupsAndTotals) {
  TempDir scratch;
  const LaidReports laid = LayReports(scratch);
  const ReaderRun run = RunReader({"--json", laid.directory});
  ASSERT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err, laid.SecondIncomplete());
  const Json document = ParseJson(run.out);
  ASSERT_TRUE(document.is_object());
  const std::string replacement = "\xef\xbf\xbd";  // U+FFFD
  ASSERT_EQ(document.at("files").size(), 2u);
  EXPECT_EQ(document["files"][0].at("path"), laid.first);
  EXPECT_EQ(document["files"][1].at("path"), laid.directory + "/b" + replacement + ".mlk");

  const Json& records = document.at("records");
  ASSERT_EQ(records.size(), 9u);
  const Json& bad = records[3];
  EXPECT_EQ(bad.at("kind"), "MemoryAccessViolation");
  EXPECT_EQ(bad.at("function"), "Scribble" + replacement + replacement);
  EXPECT_EQ(bad.at("file"), "scr" + replacement + "(.cpp");
  EXPECT_EQ(bad.at("line"), 30);
  EXPECT_EQ(bad.at("tailGuard").at("state"), "damaged");
  EXPECT_EQ(bad.at("tailGuard").at("overrun"), true);
  EXPECT_EQ(bad.at("headGuard").at("state"), "intact");
  EXPECT_EQ(records[0].at("tailGuard").at("state"), "not flagged");
  const Json& unrecorded = records[6];
  EXPECT_EQ(unrecorded.at("report"), 1);
  EXPECT_EQ(unrecorded.at("image"), 3);
  EXPECT_EQ(unrecorded.at("size"), 7);
  for (const char* field : {"kind", "module", "function", "file", "line", "text"}) {
    EXPECT_TRUE(unrecorded.at(field).is_null()) << field;
  }
  // Every image's addresses as the image holds them.
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t report = records[i].at("report");
    const size_t image = records[i].at("image");
    const LaidBlock& block = (report == 0 ? kFirstReport : kSecondReport).at(image - 1);
    const BlockHeader laidImage = Image(block);
    char raw[32], user[32];
    std::snprintf(raw, sizeof raw, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(laidImage.RawBlock)));
    std::snprintf(user, sizeof user, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(laidImage.UserData)));
    EXPECT_EQ(records[i].at("id"), block.id);
    EXPECT_EQ(records[i].at("rawAddress"), raw);
    EXPECT_EQ(records[i].at("userAddress"), user);
  }

  // The groups in the summary's order, each "function bytes count".
  std::string groups;
  for (const Json& group : document.at("groups")) {
    groups += (group.at("function").is_null() ? "null" : group.at("function").get<std::string>()) +
              " " + group.at("bytes").dump() + " " + group.at("count").dump() + "\n";
  }
  EXPECT_EQ(groups, "OpenPort 400 3\nMany 300 2\nOpenXcv 300 1\nTie 300 1\nScribble" +
                        replacement + replacement + " 50 1\nnull 7 1\n");
  EXPECT_EQ(document["groups"][0].at("file"), "ports.cpp");
  EXPECT_EQ(document["groups"][0].at("line"), 10);
  EXPECT_EQ(document["groups"][0].at("kind"), "MemoryLeak");
  EXPECT_EQ(document["groups"][0].at("module"), "libportshim.so");
  EXPECT_EQ(document.at("totals"),
            Json::parse(R"({"files": 2, "unreadableFiles": 0, "incompleteFiles": 1, "records": 9,
                            "bytes": 1357, "guardViolations": 1, "releasedAfterTeardown": 0,
                            "recordsWithoutImage": 0})"));
}

// The judge must refuse what the reader must never print: a string that is
// not UTF-8, and broken syntax.
TEST(ReportsReader, JsonJudgeRefusesInvalidUtf8) {
  for (const char* text : {"[\"Scribble\xff\"]", "[\"scr\xc3(\"]", "[1,]", "{\"a\" 1}"}) {
    EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded()) << text;
  }
  EXPECT_FALSE(Json::parse("[\"\xc3\xa9\"]", nullptr, false).is_discarded());
}

TEST(ReportsReader, SeveralReportsAreEachNamedInTheTextView) {
  TempDir scratch;
  const LaidReports laid = LayReports(scratch);
  const ReaderRun both = RunReader({laid.first, laid.second});
  ASSERT_EQ(both.status, 3) << both.err;
  const ReaderRun first = RunReader({laid.first});
  const ReaderRun second = RunReader({laid.second});
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(second.status, 3);
  // Each report's own view, under its name, one empty line between.
  EXPECT_EQ(both.out, "report: " + laid.first + "\n" + first.out + "\nreport: " + laid.second +
                          "\n" + second.out);
  const ReaderRun directory = RunReader({laid.directory});
  EXPECT_EQ(directory.status, 3);
  EXPECT_EQ(directory.out, both.out) << "a directory reads its .mlk files in name order";
  EXPECT_NE(second.out.find("block 3: id 3, size 7, form new, owner 0x7f0000401003\n"
                            "  flags: none\n"
                            "  head guard: 384 bytes, intact; tail guard: 384 bytes\n"
                            "  record: (none)\n"),
            std::string::npos)
      << second.out;
}

// Record values are not escaped: a function or file with quotes and
// spaces still splits at the next key. Lines that belong to no image (a
// record whose image write failed, a line that is no record) and an image
// without a record leave the other pairs as they are.
TEST(ReportsReader, RecordsPairWithTheirImagesAcrossGapsAndQuotes) {
  TempDir scratch;
  const LaidBlock blocks[] = {
      {1, 16, "MemoryLeak", "operator\"\" _w(char const*)", "my dir/a \"b\".cpp", 3, false},
      {2, 32, nullptr, nullptr, nullptr, 0, false},
      {3, 48, "MemoryLeak", "Third", "third.cpp", 9, false},
      {4, 64, "MemoryLeak", "Fourth", "fourth.cpp", 4, false},
  };
  const LaidBlock orphan = {99, 8, "MemoryLeak", "Orphan", "orphan.cpp", 1, false};
  std::string images;
  for (const LaidBlock& block : blocks) {
    const BlockHeader image = Image(block);
    images.append(reinterpret_cast<const char*>(&image), sizeof image);
  }
  const std::string report = scratch / "gaps.mlk";
  WriteAll(report, images);
  WriteAll(report + ".log", "\r\n******* Leak Report *******\r\n" +
                                RecordLine(Image(blocks[0]), blocks[0]) + "no record at all\r\n" +
                                RecordLine(Image(orphan), orphan) +
                                RecordLine(Image(blocks[2]), blocks[2]) +
                                "MemoryLeak module=\"cut short\r\n" +
                                RecordLine(Image(blocks[3]), blocks[3]));
  const ReaderRun run = RunReader({"--json", report});
  // The two files disagree on two blocks: the report is said to be
  // incomplete, the others still pair.
  ASSERT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err, "report_reader: " + report +
                         ": report incomplete: 4 whole images; 4 text records, 3 of them with "
                         "their image, 1 image without a record, 1 record without an image\n");
  const Json document = ParseJson(run.out);
  EXPECT_EQ(document["files"][0].at("recordsWithoutImage"),
            Json::array({RecordLine(Image(orphan), orphan).substr(
                0, RecordLine(Image(orphan), orphan).size() - 2)}));
  const Json& records = document.at("records");
  ASSERT_EQ(records.size(), 4u);
  std::string shown;
  for (const Json& record : records) {
    shown += record.at("id").dump() + " " + record.at("function").dump() + " " +
             record.at("file").dump() + " " + record.at("line").dump() + "\n";
  }
  EXPECT_EQ(shown,
            "1 \"operator\\\"\\\" _w(char const*)\" \"my dir/a \\\"b\\\".cpp\" 3\n"
            "2 null null null\n"
            "3 \"Third\" \"third.cpp\" 9\n"
            "4 \"Fourth\" \"fourth.cpp\" 4\n");
  EXPECT_EQ(document["files"][0].at("textReport").at("lines"), 6);
}

// Files that cannot be read are named on standard error with their reason;
// the good ones around them are still reported, and the status says 2.
TEST(ReportsReader, UnreadableFilesAmongGoodOnesAreNamedAndTheRestReported) {
  TempDir scratch;
  const LaidReports laid = LayReports(scratch);
  const std::string missing = scratch / "missing.mlk";
  // A cut report is read up to its cut (CutReports... below); bytes that
  // are no report at all are refused.
  const std::string foreign = scratch / "foreign.mlk";
  WriteAll(foreign, std::string(700, 'x'));
  const std::string empty = scratch / "empty";
  mkdir(empty.c_str(), 0700);
  const std::vector<std::string> arguments = {laid.first, missing, foreign, empty, laid.second};
  auto after = [&](const char* option) {
    std::vector<std::string> withOption = {option};
    withOption.insert(withOption.end(), arguments.begin(), arguments.end());
    return withOption;
  };
  const std::string errors =
      "report_reader: " + missing + ": cannot read: No such file or directory\n" +
      "report_reader: " + foreign + ": foreign file: image 1 has signature 120\n" +
      "report_reader: " + empty + ": directory holds no .mlk file\n" + laid.SecondIncomplete();

  const ReaderRun text = RunReader(arguments);
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.err, errors);
  const ReaderRun good = RunReader({laid.first, laid.second});
  EXPECT_EQ(text.out, good.out) << "the good reports, as without the bad ones";

  const ReaderRun summary = RunReader(after("--summary"));
  EXPECT_EQ(summary.status, 2);
  EXPECT_EQ(summary.err, errors);
  EXPECT_NE(summary.out.find(kExpectedGroups), std::string::npos) << summary.out;

  const ReaderRun json = RunReader(after("--json"));
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.err, errors);
  const Json document = ParseJson(json.out);
  ASSERT_EQ(document.at("files").size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {laid.first, ""},
      {missing, "cannot read: No such file or directory"},
      {foreign, "foreign file: image 1 has signature 120"},
      {empty, "directory holds no .mlk file"},
      {laid.directory + "/b\xef\xbf\xbd.mlk", ""},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json& file = document["files"][i];
    EXPECT_EQ(file.at("path"), expected[i].first);
    EXPECT_EQ(file.at("read"), expected[i].second.empty());
    EXPECT_EQ(file.at("error").is_null() ? "" : file.at("error").get<std::string>(),
              expected[i].second);
  }
  EXPECT_EQ(document.at("records").size(), 9u);
  EXPECT_EQ(document.at("records")[4].at("report"), 4) << "records point at their own file";
  EXPECT_EQ(document.at("totals").at("unreadableFiles"), 3);
  // Every entry of files counts, the unreadable ones with their errors too.
  EXPECT_EQ(document.at("totals").at("files"), document.at("files").size());
  EXPECT_EQ(document.at("totals").at("files"), 5);
  EXPECT_EQ(ReadAll(foreign), std::string(700, 'x')) << "the reader changed its input";
}

struct OptionCase {
  const char* name;
  std::vector<std::string> arguments;  // "%s": a laid report
  int status;
  std::string outStart;  // what standard output begins with
  std::string errPart;   // what standard error holds; empty: nothing at all
};

TEST(ReportsReader, OptionsExitCodesAndStreams) {
  TempDir scratch;
  const LaidReports laid = LayReports(scratch);
  const OptionCase cases[] = {
      {"help", {"--help"}, 0, "Reads the tracker's leak reports", ""},
      {"short help", {"-h"}, 0, "Reads the tracker's leak reports", ""},
      {"help among others", {"--json", "%s", "--help"}, 0, "Reads the tracker's leak reports", ""},
      {"version", {"--version"}, 0, "report_reader " PORTSHIM_VERSION_STRING "\n", ""},
      {"no path", {}, 2, "", "report_reader: PATH is required\ntry 'report_reader --help'\n"},
      {"no path with an option", {"--json"}, 2, "", "report_reader: PATH is required\n"},
      {"unknown option", {"--yaml", "%s"}, 2, "", "report_reader: unknown option '--yaml'\n"},
      {"unknown option before a missing path", {"--yaml"}, 2, "",
       "report_reader: unknown option '--yaml'\ntry 'report_reader --help'\n"},
      {"json and summary", {"--json", "--summary", "%s"}, 2, "", "excludes"},
      {"standard input twice", {"-", "-"}, 2, "",
       "report_reader: standard input ('-') can be read once\ntry 'report_reader --help'\n"},
      {"value form", {"--json=true", "%s"}, 0, "{\n  \"schemaVersion\": 2,", ""},
      {"value form off", {"--summary=false", "%s"}, 0, "block 1: id 1, size 100", ""},
      {"after the end of options", {"--", "%s"}, 0, "block 1: id 1, size 100", ""},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
      if (argument == "%s") argument = laid.first;
    }
    const ReaderRun run = RunReader(arguments);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart) << run.out;
    if (c.outStart.empty()) {
      EXPECT_EQ(run.out, "");
    }
    if (c.errPart.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.errPart), std::string::npos) << run.err;
    }
  }
  // Help lists every option and the exit codes, and states the JSON rule
  // for bytes that are not UTF-8.
  const std::string help = RunReader({"--help"}).out;
  for (const char* part :
       {"--summary", "--json", "--fail-on-leaks", "--version", "--help", "Exit status",
        "2  usage error", "3  a report is incomplete", "1  --fail-on-leaks", "0  every path",
        "U+FFFD", "schemaVersion 2", "report.schema.json", "- for one report on standard",
        "PATH.mlk.log"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
}

struct BadCase {
  const char* name;
  std::string bytes;  // content of the damaged file
  std::string message;
};

TEST(ReportsReader, BadInputGetsAClearErrorAndStatus) {
  ChildPlaces places;
  const std::string report = WriteReport(places);
  ASSERT_FALSE(report.empty());
  const std::string whole = ReadAll(report);
  std::string zeroed = whole;
  zeroed[504] = 0;  // the second image's signature
  std::string guardless = whole;
  guardless[504 + 112] = 0;  // the low byte of the second image's head guard size: 384 -> 256
  // A cut image is judged by the fields its bytes hold: a report cut after
  // a foreign start is no report.
  const std::string cutForeign = whole.substr(0, 504) + std::string(200, '\0');
  std::string cutGuardless = whole.substr(0, 504 + 200);
  cutGuardless[504 + 112] = 0;
  const BadCase cases[] = {
      {"foreign signature", zeroed, "foreign file: image 2 has signature 0"},
      {"foreign head guard size", guardless, "foreign file: image 2 has head guard size 256"},
      {"cut image with a foreign signature", cutForeign, "foreign file: image 2 has signature 0"},
      {"cut image with a foreign head guard size", cutGuardless,
       "foreign file: image 2 has head guard size 256"},
      {"text bytes", "\r\n******* Leak Report *******\r\n", "foreign file: image 1 has signature 13"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = places / "damaged.mlk";
    WriteAll(damaged, c.bytes);
    for (const char* option : {"", "--json", "--summary"}) {
      std::vector<std::string> arguments = {damaged};
      if (*option != '\0') arguments.insert(arguments.begin(), option);
      const ReaderRun run = RunReader(arguments);
      EXPECT_EQ(run.status, 2) << option;
      EXPECT_EQ(run.err, "report_reader: " + damaged + ": " + c.message + "\n") << option;
    }
    EXPECT_EQ(ReadAll(damaged), c.bytes) << "the reader changed its input";
  }
  // A FIFO (no writer ever comes) and a device are refused at once, not
  // waited on or read without end; a FIFO beside a report as its text
  // report is no text report.
  const std::string fifo = places / "fifo.mlk";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    const ReaderRun special = RunReader({path});
    EXPECT_EQ(special.status, 2);
    EXPECT_EQ(special.err, "report_reader: " + path + ": cannot read: not a regular file\n");
  }
  const std::string besideFifo = places / "beside.mlk";
  WriteAll(besideFifo, whole);
  ASSERT_EQ(0, mkfifo((besideFifo + ".log").c_str(), 0600));
  const ReaderRun beside = RunReader({besideFifo});
  EXPECT_EQ(beside.status, 0);
  EXPECT_EQ(beside.err, "report_reader: " + besideFifo + ".log: no text report; records shown as none\n");
  const ReaderRun missing = RunReader({places / "none.mlk"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("none.mlk: cannot read: No such file or directory"),
            std::string::npos)
      << missing.err;
  // A report without its text report is still read; standard error says
  // that the records are missing.
  std::remove((report + ".log").c_str());
  const ReaderRun alone = RunReader({report});
  EXPECT_EQ(alone.status, 0);
  EXPECT_NE(alone.out.find("block 3: id 2"), std::string::npos) << alone.out;
  EXPECT_NE(alone.out.find("record: (none)\n"), std::string::npos) << alone.out;
  EXPECT_EQ(alone.err, "report_reader: " + report + ".log: no text report; records shown as none\n");
}


// A report of `count` leaked blocks (sizes 8, 16, ...), written by the real
// tracker at teardown; its .mlk path, or "" when the child failed.
std::string WriteLeaks(const ChildPlaces& places, int count) {
  const ChildResult child = RunChild([&] {
    places.Enter();
    if (!ConfigureTracking(1)) return 3;
    auto* collector = new VQMemCollector();
    for (int i = 1; i <= count; ++i) TrackedAllocate(8 * i, 0, collector, nullptr);
    collector->~VQMemCollector();
    return 0;
  });
  const std::vector<std::string> files = FilesIn(places.tmp);
  if (child.status != 0 || files.size() != 2) return "";
  return places.tmp + files[0];
}

// The text report's banner and its record lines, each with its "\r\n".
struct LogParts {
  std::string banner;
  std::vector<std::string> lines;
};

LogParts SplitLog(const std::string& log) {
  LogParts parts;
  const std::string banner = "\r\n******* Leak Report *******\r\n";
  if (log.rfind(banner, 0) != 0) return parts;
  parts.banner = banner;
  for (size_t at = banner.size(); at < log.size();) {
    const size_t end = log.find("\r\n", at);
    if (end == std::string::npos) break;
    parts.lines.push_back(log.substr(at, end + 2 - at));
    at = end + 2;
  }
  return parts;
}

std::string WithoutLineEnd(const std::string& line) { return line.substr(0, line.size() - 2); }

struct CutCase {
  const char* name;
  size_t mlkBytes;      // the .mlk's first bytes kept
  size_t logLines;      // whole record lines of the .log kept
  size_t logExtra;      // then this many bytes of the next line
  int status;
  std::string message;  // after "report incomplete: "; empty for none
};

// A real report of 8 blocks cut at chosen offsets of either file, as a
// kill during the teardown report leaves it. Every whole image before the
// cut is read with its record; the cut image's bytes are counted, never
// shown as a block; records beyond the last image are listed as what they
// are; images beyond the last record have none; the status says 3 and the
// counts are on standard error. The files are left as they were.
TEST(ReportsReader, CutReportsReadEveryWholeImageBeforeTheCut) {
  ChildPlaces places;
  const std::string report = WriteLeaks(places, 8);
  ASSERT_FALSE(report.empty());
  const std::string mlk = ReadAll(report);
  const std::string log = ReadAll(report + ".log");
  ASSERT_EQ(mlk.size(), 8 * kBlockHeaderSize);
  const LogParts parts = SplitLog(log);
  ASSERT_EQ(parts.lines.size(), 8u) << log;
  const ReaderRun whole = RunReader({"--json", report});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const Json wholeRecords = ParseJson(whole.out).at("records");

  const size_t image = kBlockHeaderSize;
  const CutCase cases[] = {
      {"mlk cut inside an image", 5 * image + 100, 8, 0, 3,
       "5 whole images, then a cut image of 100 bytes; 8 text records, 5 of them with their "
       "image, 3 records without an image"},
      {"mlk cut between images", 5 * image, 8, 0, 3,
       "5 whole images; 8 text records, 5 of them with their image, 3 records without an image"},
      {"mlk cut inside its first image", 300, 8, 0, 3,
       "0 whole images, then a cut image of 300 bytes; 8 text records, 0 of them with their "
       "image, 8 records without an image"},
      {"mlk empty", 0, 8, 0, 3,
       "0 whole images; 8 text records, 0 of them with their image, 8 records without an image"},
      {"log cut between lines", 8 * image, 5, 0, 3,
       "8 whole images; 5 text records, 5 of them with their image, 3 images without a record"},
      {"log cut inside a line", 8 * image, 5, 40, 3,
       "8 whole images; 5 text records, 5 of them with their image, 3 images without a record, "
       "the text report ends inside a line"},
      {"log cut inside the last line end", 8 * image, 7, parts.lines[7].size() - 1, 3,
       "8 whole images; 7 text records, 7 of them with their image, 1 image without a record, "
       "the text report ends inside a line"},
      {"log holds only its banner", 8 * image, 0, 0, 3,
       "8 whole images; 0 text records, 0 of them with their image, 8 images without a record"},
      {"both cut inside", 5 * image + 17, 4, 10, 3,
       "5 whole images, then a cut image of 17 bytes; 4 text records, 4 of them with their "
       "image, 1 image without a record, the text report ends inside a line"},
      // Cut in step at a record's end, the two files are a whole report of
      // fewer blocks: nothing in either tells the cut.
      {"both cut in step", 5 * image, 5, 0, 0, ""},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = places / "cut.mlk";
    std::string cutLog = parts.banner;
    for (size_t i = 0; i < c.logLines; ++i) cutLog += parts.lines[i];
    if (c.logExtra != 0) cutLog += parts.lines[c.logLines].substr(0, c.logExtra);
    ASSERT_TRUE(WriteAll(cut, mlk.substr(0, c.mlkBytes)));
    ASSERT_TRUE(WriteAll(cut + ".log", cutLog));
    const std::string expectedErr =
        c.message.empty() ? "" : "report_reader: " + cut + ": report incomplete: " + c.message + "\n";
    const size_t images = c.mlkBytes / image;
    const size_t cutBytes = c.mlkBytes % image;
    const size_t paired = std::min(images, c.logLines);

    const ReaderRun json = RunReader({"--json", cut});
    EXPECT_EQ(json.status, c.status) << json.err;
    EXPECT_EQ(json.err, expectedErr);
    const Json document = ParseJson(json.out);
    const Json& file = document.at("files").at(0);
    EXPECT_EQ(file.at("read"), true);
    EXPECT_EQ(file.at("complete"), c.status == 0);
    EXPECT_EQ(file.at("incomplete"), c.message.empty() ? Json(nullptr) : Json(c.message));
    EXPECT_EQ(file.at("records"), images);
    EXPECT_EQ(file.at("cutImageBytes"), cutBytes);
    EXPECT_EQ(file.at("textReport").at("records"), c.logLines);
    EXPECT_EQ(file.at("textReport").at("paired"), paired);
    EXPECT_EQ(file.at("textReport").at("cut"), c.logExtra != 0);
    Json beyond = Json::array();
    for (size_t i = images; i < c.logLines; ++i) beyond.push_back(WithoutLineEnd(parts.lines[i]));
    EXPECT_EQ(file.at("recordsWithoutImage"), beyond);
    EXPECT_EQ(document.at("totals").at("incompleteFiles"), c.status == 0 ? 0 : 1);
    EXPECT_EQ(document.at("totals").at("recordsWithoutImage"), beyond.size());
    // No record is invented: one per whole image, each the whole report's
    // own, with its text only while the text report still holds it.
    const Json& records = document.at("records");
    ASSERT_EQ(records.size(), images);
    for (size_t i = 0; i < images; ++i) {
      EXPECT_EQ(records[i].at("id"), wholeRecords[i].at("id")) << i;
      EXPECT_EQ(records[i].at("size"), wholeRecords[i].at("size")) << i;
      EXPECT_EQ(records[i].at("text"), i < paired ? wholeRecords[i].at("text") : Json(nullptr)) << i;
      EXPECT_EQ(records[i].at("kind"), i < paired ? Json("MemoryLeak") : Json(nullptr)) << i;
    }

    const ReaderRun text = RunReader({cut});
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(text.err, expectedErr);
    EXPECT_EQ(text.out.find("block " + std::to_string(images + 1) + ":"), std::string::npos);
    if (images != 0) {
      EXPECT_NE(text.out.find("block " + std::to_string(images) + ":"), std::string::npos);
    }
    const std::string cutLine =
        "cut image: " + std::to_string(cutBytes) + " of 504 bytes, not read\n";
    EXPECT_EQ(text.out.find(cutLine) != std::string::npos, cutBytes != 0) << text.out;
    EXPECT_EQ(text.out.find("text records without an image: " + std::to_string(beyond.size())) !=
                  std::string::npos,
              !beyond.empty())
        << text.out;
    const ReaderRun summary = RunReader({"--summary", cut});
    EXPECT_EQ(summary.status, c.status);
    EXPECT_EQ(summary.out.rfind("report: " + cut + " (" + std::to_string(images) +
                                    (images == 1 ? " record" : " records") +
                                    (c.status == 0 ? ")" : ", incomplete)"),
                                0),
              0u)
        << summary.out;

    EXPECT_EQ(ReadAll(cut), mlk.substr(0, c.mlkBytes)) << "the reader changed its input";
    EXPECT_EQ(ReadAll(cut + ".log"), cutLog) << "the reader changed its input";
  }
}

// What a report's two files hold, counted from their bytes.
struct FileCounts {
  size_t images = 0, cutBytes = 0;
  std::vector<std::string> records;  // whole record lines, without "\r\n"
  bool logCut = false;               // the .log ends inside a line
};

FileCounts CountFiles(const std::string& mlkPath) {
  FileCounts counts;
  const std::string mlk = ReadAll(mlkPath);
  counts.images = mlk.size() / kBlockHeaderSize;
  counts.cutBytes = mlk.size() % kBlockHeaderSize;
  const std::string log = ReadAll(mlkPath + ".log");
  size_t at = 0;
  for (size_t end = log.find("\r\n"); end != std::string::npos; end = log.find("\r\n", at)) {
    const std::string line = log.substr(at, end - at);
    if (line.rfind("Memory", 0) == 0) counts.records.push_back(line);
    at = end + 2;
  }
  counts.logCut = at < log.size();
  return counts;
}

// The tracker killed (SIGKILL, through a fault armed on its Nth file
// write) while it writes a teardown report of several thousand blocks,
// more than one write holds: whatever the two files hold then, the reader
// reads every whole image, shows a record only as the .log holds it, never
// makes one up, and says "incomplete" (3) unless the two files are a whole
// report in step. The kill falls on each write in turn, until the first
// run that writes its report to the end unkilled: later writes would be
// as whole, and sanitizer builds pay dearly for each run.
TEST(ReportsReader, AReportKilledWhileItIsWrittenIsReadAsFarAsItGot) {
  constexpr int kBlocks = 3000;
  int killedWithFiles = 0;
  bool ranWhole = false;
  for (DWORD writes = 0; !ranWhole; ++writes) {
    SCOPED_TRACE("killed at file write " + std::to_string(writes + 1));
    ChildPlaces places;
    const ChildResult child = RunChild([&] {
      places.Enter();
      if (!ConfigureTracking(1)) return 3;
      auto* collector = new VQMemCollector();
      for (int i = 1; i <= kBlocks; ++i) TrackedAllocate(8 * i, 0, collector, nullptr);
      if (!InjectFault("WriteFile", writes, FAULT_KILLS_PROCESS)) return 4;
      collector->~VQMemCollector();
      return 0;
    });
    ASSERT_TRUE(child.status == 0 || child.status == 128 + SIGKILL) << child.status;
    ranWhole = child.status == 0;
    const std::vector<std::string> files = FilesIn(places.tmp);
    if (files.empty()) continue;  // killed before the files were made
    ASSERT_EQ(files.size(), 2u);
    const std::string report = places.tmp + files[0];
    const std::string mlkBefore = ReadAll(report), logBefore = ReadAll(report + ".log");
    if (child.status != 0) ++killedWithFiles;
    const FileCounts counts = CountFiles(report);

    const ReaderRun run = RunReader({"--json", report});
    const Json document = ParseJson(run.out);
    const Json& file = document.at("files").at(0);
    EXPECT_EQ(file.at("records"), counts.images);
    EXPECT_EQ(file.at("cutImageBytes"), counts.cutBytes);
    EXPECT_EQ(file.at("textReport").at("records"), counts.records.size());
    EXPECT_EQ(file.at("textReport").at("cut"), counts.logCut);
    const Json& records = document.at("records");
    ASSERT_EQ(records.size(), counts.images);
    const std::set<std::string> held(counts.records.begin(), counts.records.end());
    size_t shown = 0;
    for (const Json& record : records) {
      if (record.at("text").is_null()) continue;
      ++shown;
      const std::string text = record.at("text");
      EXPECT_EQ(held.count(text), 1u) << "a record the .log does not hold: " << text;
      EXPECT_NE(std::string::npos, text.find(" id=\"" + record.at("id").dump() + "\""))
          << "paired with another block's record: " << text;
    }
    EXPECT_EQ(file.at("textReport").at("paired"), shown);
    const bool whole = counts.cutBytes == 0 && counts.images != 0 && !counts.logCut &&
                       shown == counts.images && shown == counts.records.size();
    EXPECT_EQ(file.at("complete"), whole);
    if (ranWhole) {
      EXPECT_TRUE(whole) << "a report written to its end unkilled is not whole";
    }
    EXPECT_EQ(run.status, whole ? 0 : 3) << run.err;
    EXPECT_EQ(run.err.find("report incomplete: ") != std::string::npos, !whole) << run.err;
    EXPECT_EQ(ReadAll(report), mlkBefore);
    EXPECT_EQ(ReadAll(report + ".log"), logBefore);
  }
  EXPECT_GT(killedWithFiles, 0) << "no kill fell inside the report";
}

// "-" reads one report's .mlk stream from standard input; its text report
// cannot be beside it, so its records are shown as none and standard error
// says so once. A cut stream is read up to its cut.
TEST(ReportsReader, StandardInputReadsOneReportWithoutItsRecords) {
  ChildPlaces places;
  const std::string report = WriteReport(places);
  ASSERT_FALSE(report.empty());
  const std::string mlk = ReadAll(report);
  auto runWithInput = [](const std::vector<std::string>& arguments, const std::string& input) {
    std::vector<std::string> argv = {kReader};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test_support::RunOptions options;
    options.SplitStreams = true;
    options.Input = input;
    const test_support::ProcessResult result = test_support::RunProgram(argv, options);
    return ReaderRun{result.ExitStatus, result.Output, result.Errors};
  };
  const std::string note = "report_reader: -: standard input has no text report; records shown as none\n";

  const ReaderRun piped = runWithInput({"-"}, mlk);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, note);
  // The file's own view, with every record as none.
  std::remove((report + ".log").c_str());
  const ReaderRun alone = RunReader({report});
  EXPECT_EQ(piped.out, alone.out);
  EXPECT_NE(piped.out.find("block 3: id 2, size 24"), std::string::npos) << piped.out;

  const ReaderRun json = runWithInput({"--json", "-"}, mlk);
  EXPECT_EQ(json.status, 0);
  const Json document = ParseJson(json.out);
  const Json& file = document.at("files").at(0);
  EXPECT_EQ(file.at("path"), "-");
  EXPECT_EQ(file.at("complete"), true);
  EXPECT_TRUE(file.at("textReport").at("path").is_null());
  EXPECT_EQ(file.at("textReport").at("found"), false);
  ASSERT_EQ(document.at("records").size(), 3u);
  for (const Json& record : document.at("records")) EXPECT_TRUE(record.at("text").is_null());

  // Beside a file, standard input is one more report, named "-".
  const ReaderRun both = runWithInput({report, "-"}, mlk);
  EXPECT_EQ(both.status, 0);
  EXPECT_NE(both.out.find("\nreport: -\nblock 1: id 1"), std::string::npos) << both.out;

  const ReaderRun cut = runWithInput({"--fail-on-leaks", "-"}, mlk.substr(0, 600));
  EXPECT_EQ(cut.status, 3) << "a cut comes before the leaks";
  EXPECT_EQ(cut.err, "report_reader: -: report incomplete: 1 whole image, then a cut image of 96 "
                     "bytes; no text report\n");
  const ReaderRun nothing = runWithInput({"-"}, "");
  EXPECT_EQ(nothing.status, 3);
  EXPECT_EQ(nothing.err, "report_reader: -: report incomplete: 0 whole images; no text report\n");
  const ReaderRun foreign = runWithInput({"-"}, "not a report");
  EXPECT_EQ(foreign.status, 2);
  EXPECT_EQ(foreign.err, "report_reader: -: foreign file: image 1 has signature 110\n");
}

// A text report's path stands for the binary report it belongs to.
TEST(ReportsReader, ALogPathIsAcceptedWhereTheMlkIsExpected) {
  ChildPlaces places;
  const std::string report = WriteReport(places);
  ASSERT_FALSE(report.empty());
  for (const char* option : {"", "--json", "--summary"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> byMlk = {report}, byLog = {report + ".log"};
    if (*option != '\0') {
      byMlk.insert(byMlk.begin(), option);
      byLog.insert(byLog.begin(), option);
    }
    const ReaderRun mlk = RunReader(byMlk);
    const ReaderRun log = RunReader(byLog);
    EXPECT_EQ(log.status, 0) << log.err;
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(log.out, mlk.out);
  }
  // The binary report it names is what is missing; a .log of no .mlk name
  // is read as what it is.
  const std::string orphan = places / "orphan.mlk.log";
  WriteAll(orphan, ReadAll(report + ".log"));
  const ReaderRun missing = RunReader({orphan});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "report_reader: " + places / "orphan.mlk" +
                             ": cannot read: No such file or directory\n");
  const std::string other = places / "other.log";
  WriteAll(other, ReadAll(report + ".log"));
  const ReaderRun plain = RunReader({other});
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.err, "report_reader: " + other + ": foreign file: image 1 has signature 13\n");
}

struct LeakStatusCase {
  const char* name;
  std::vector<std::string> arguments;  // "%r" a report, "%c" a cut one, "%e" an empty directory,
                                       // "%m" a missing file
  int status;
  std::string err;  // "%e" stands for the empty directory
};

// --fail-on-leaks turns "a leak or guard record was read" into status 1,
// after the statuses that say the reading failed (2) or a report is cut
// (3); without it, a report with leaks exits 0. An empty report directory
// is what a clean run leaves, so with the option it is no error.
TEST(ReportsReader, FailOnLeaksGivesItsOwnStatusAfterTroubleAndCuts) {
  ChildPlaces places;
  const std::string report = WriteReport(places);
  ASSERT_FALSE(report.empty());
  const std::string cut = places / "cut.mlk";
  WriteAll(cut, ReadAll(report).substr(0, 700));
  const std::string empty = places / "empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  const std::string missing = places / "missing.mlk";
  const std::string emptyNote = "report_reader: " + empty + ": no report in the directory\n";
  const std::string cutNote = "report_reader: " + cut +
                              ": report incomplete: 1 whole image, then a cut image of 196 bytes; "
                              "no text report\n";
  const std::string missingNote =
      "report_reader: " + missing + ": cannot read: No such file or directory\n";
  const LeakStatusCase cases[] = {
      {"leaks", {"--fail-on-leaks", "%r"}, 1, ""},
      {"leaks as JSON", {"--json", "--fail-on-leaks", "%r"}, 1, ""},
      {"leaks as a summary", {"--summary", "--fail-on-leaks", "%r"}, 1, ""},
      {"leaks without the option", {"%r"}, 0, ""},
      {"an empty directory", {"--fail-on-leaks", "%e"}, 0, emptyNote},
      {"an empty directory without the option", {"%e"}, 2,
       "report_reader: " + empty + ": directory holds no .mlk file\n"},
      {"leaks in an empty directory's company", {"--fail-on-leaks", "%e", "%r"}, 1, emptyNote},
      {"a cut report", {"--fail-on-leaks", "%r", "%c"}, 3, cutNote},
      {"a missing file", {"--fail-on-leaks", "%r", "%c", "%m"}, 2, cutNote + missingNote},
  };
  for (const LeakStatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
      if (argument == "%r") arguments.push_back(report);
      else if (argument == "%c") arguments.push_back(cut);
      else if (argument == "%e") arguments.push_back(empty);
      else if (argument == "%m") arguments.push_back(missing);
      else arguments.push_back(argument);
    }
    const ReaderRun run = RunReader(arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    if (arguments.front() == "--json") {
      const Json document = ParseJson(run.out);
      EXPECT_EQ(document.at("totals").at("records"), 3);
    }
  }
  // A directory that holds no report adds no entry to files.
  const ReaderRun json = RunReader({"--json", "--fail-on-leaks", empty});
  EXPECT_EQ(json.status, 0);
  const Json document = ParseJson(json.out);
  EXPECT_EQ(document.at("files"), Json::array());
  EXPECT_EQ(document.at("totals").at("files"), 0);
}

Json LoadSchema() {
  return Json::parse(ReadAll(PORTSHIM_SOURCE_DIR "/tools/report_reader/report.schema.json"),
                     nullptr, false);
}

std::string Joined(const std::vector<std::string>& errors) {
  std::string text;
  for (const std::string& error : errors) text += error + "\n";
  return text;
}

// Every document the reader prints, for the kinds of input it meets,
// holds to the schema in report.schema.json.
TEST(ReportsReader, JsonHoldsToItsSchema) {
  const Json schema = LoadSchema();
  ASSERT_TRUE(schema.is_object()) << "report.schema.json is no JSON object";
  const SchemaJudge judge(schema);
  ChildPlaces places;
  const std::string report = WriteReport(places);
  ASSERT_FALSE(report.empty());
  TempDir scratch;
  const LaidReports laid = LayReports(scratch);
  const std::string cut = scratch / "cut.mlk";
  WriteAll(cut, ReadAll(report).substr(0, 1100));
  WriteAll(cut + ".log", ReadAll(report + ".log"));
  const std::string logCut = scratch / "logcut.mlk";
  WriteAll(logCut, ReadAll(report));
  WriteAll(logCut + ".log", ReadAll(report + ".log").substr(0, 100));
  const std::vector<std::vector<std::string>> runs = {
      {"--json", report},
      {"--json", laid.directory},
      {"--json", laid.first, scratch / "missing.mlk", scratch.Path(), laid.second},
      {"--json", cut, logCut},
      {"--json", "--fail-on-leaks", report, cut},
  };
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const ReaderRun run = RunReader(arguments);
    const Json document = ParseJson(run.out);
    EXPECT_EQ(Joined(judge.Judge(document)), "");
  }
}

// The judge holds documents to every rule the schema states: each
// mutation of a valid document breaks one rule and is refused.
TEST(ReportsReader, SchemaJudgeRefusesWhatTheSchemaForbids) {
  const Json schema = LoadSchema();
  ASSERT_TRUE(schema.is_object());
  const SchemaJudge judge(schema);
  TempDir scratch;
  const LaidReports laid = LayReports(scratch);
  const ReaderRun run = RunReader({"--json", laid.first, scratch / "missing.mlk"});
  const Json valid = ParseJson(run.out);
  ASSERT_EQ(Joined(judge.Judge(valid)), "");
  struct Mutation {
    const char* rule;
    std::function<void(Json&)> apply;
  };
  const Mutation mutations[] = {
      {"required", [](Json& d) { d["totals"].erase("files"); }},
      {"additionalProperties", [](Json& d) { d["records"][0]["extra"] = 1; }},
      {"const", [](Json& d) { d["schemaVersion"] = 1; }},
      {"type", [](Json& d) { d["files"][0]["read"] = "yes"; }},
      {"type list", [](Json& d) { d["records"][0]["line"] = "10"; }},
      {"enum", [](Json& d) { d["records"][0]["form"] = "malloc"; }},
      {"enum of a guard", [](Json& d) { d["records"][0]["tailGuard"]["state"] = "intact"; }},
      {"pattern", [](Json& d) { d["records"][0]["owner"] = "7f0000401001"; }},
      {"minimum", [](Json& d) { d["totals"]["records"] = -1; }},
      {"minimum of an image", [](Json& d) { d["records"][0]["image"] = 0; }},
      {"maximum", [](Json& d) { d["files"][0]["cutImageBytes"] = 504; }},
      {"items", [](Json& d) { d["files"][0]["recordsWithoutImage"] = Json::array({1}); }},
      {"object or null", [](Json& d) { d["files"][1]["textReport"] = Json::array(); }},
  };
  for (const Mutation& mutation : mutations) {
    SCOPED_TRACE(mutation.rule);
    Json document = valid;
    mutation.apply(document);
    EXPECT_FALSE(judge.Judge(document).empty()) << document.dump(2);
  }
  // A schema keyword the judge does not know is refused, not skipped.
  Json widened = schema;
  widened["$defs"]["count"]["multipleOf"] = 1;
  EXPECT_NE(Joined(SchemaJudge(widened).Judge(valid)).find("multipleOf"), std::string::npos);
}

}  // namespace
