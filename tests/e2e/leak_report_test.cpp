// The tracker's teardown report through the real library under the real
// host: a run that drops its handles leaves the shim's records for them
// live at unload, and the debugger, the report files, the registry note and
// the report reader must all tell the same story. A run that closes
// everything is clean, and with tracking off the tracker says nothing.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr size_t kHandlesLeftOpen = 2;

// Reads the messages from `at` that are records, parsed; stops at the first
// message that is none.
std::vector<std::string> TakeRecords(const std::vector<std::string>& messages, size_t& at) {
  std::vector<std::string> records;
  Record parsed;
  while (at < messages.size() && ParseRecord(messages[at], parsed)) records.push_back(messages[at++]);
  return records;
}

// Expects `expected` at `at` in `messages` and moves past it.
void ExpectRun(const std::vector<std::string>& messages, size_t& at,
               const std::vector<std::string>& expected, const char* what) {
  for (const std::string& text : expected) {
    ASSERT_LT(at, messages.size()) << what << ": the sink ends before \"" << text << "\"";
    EXPECT_EQ(messages[at], text) << what << ", message " << at;
    ++at;
  }
}

// Expects a line "<prefix><number>\n" at `at`, moves past it and returns
// the number (or -1).
long TakeNumberLine(const std::vector<std::string>& messages, size_t& at, const std::string& prefix) {
  if (at >= messages.size()) {
    ADD_FAILURE() << "the sink ends before \"" << prefix << "\"";
    return -1;
  }
  const std::string& line = messages[at++];
  if (line.rfind(prefix, 0) != 0 || line.back() != '\n') {
    ADD_FAILURE() << "expected \"" << prefix << "N\\n\", got \"" << line << "\"";
    return -1;
  }
  return std::stol(line.substr(prefix.size()));
}

// A call site named by the tracker must be real: a source file of this
// tree's shim or tracker, and a line inside it.
void ExpectRealCallSite(const Record& record) {
  EXPECT_EQ(record.Module, "libportshim.so");
  EXPECT_FALSE(record.Function.empty()) << "record id " << record.Id;
  const std::string source = fs::canonical(PORTSHIM_SOURCE_DIR).string();
  const bool inShimOrTracker = record.File.rfind(source + "/src/shim/", 0) == 0 ||
                               record.File.rfind(source + "/src/tracker/", 0) == 0;
  EXPECT_TRUE(inShimOrTracker) << record.File;
  const long lines = LineCount(record.File);
  EXPECT_GT(lines, 0) << record.File << " cannot be read";
  EXPECT_GE(record.Line, 1);
  EXPECT_LE(record.Line, lines) << record.File;
}

// addr2line, asked about the owner address's place in the library file,
// agrees with the record. When the allocation was inlined into its caller,
// addr2line -i prints the chain of inlined frames, innermost first: the
// record's function is the outermost one (the symbol that holds the
// address) and its file and line are one of the chain's places.
void ExpectSameAnswerAsAddr2line(const Record& record, uint64_t owner) {
  const std::string offset = OwnerOffset(ShimPath(), record.Function, owner);
  ASSERT_FALSE(offset.empty()) << "no single place of " << record.Function << " fits owner 0x"
                               << std::hex << owner;
  ProcessResult answer =
      RunProgram({"/usr/bin/addr2line", "-f", "-i", "-C", "-e", ShimPath(), offset});
  ASSERT_EQ(answer.ExitStatus, 0) << answer.Output;
  const std::vector<std::string> lines = SplitLines(answer.Output);
  ASSERT_TRUE(!lines.empty() && lines.size() % 2 == 0) << answer.Output;
  EXPECT_TRUE(SameFunctionName(lines[lines.size() - 2], record.Function))
      << record.Function << " is not addr2line's outermost function:\n" << answer.Output;
  const std::string place = record.File + ":" + std::to_string(record.Line);
  bool found = false;
  for (size_t i = 1; i < lines.size(); i += 2) {
    // addr2line may add " (discriminator N)" after the line.
    found = found || lines[i] == place || lines[i].rfind(place + " ", 0) == 0;
  }
  EXPECT_TRUE(found) << place << " is none of addr2line's places:\n" << answer.Output;
}

class E2eLeakReport : public testing::TestWithParam<ModeCase> {};

TEST_P(E2eLeakReport, HandlesLeftOpenAtUnloadAreReportedEverywhere) {
  Sandbox box;
  ASSERT_TRUE(box.Ready());
  ASSERT_TRUE(box.ConfigureTracking(GetParam().Mode));
  ProcessResult run = box.RunHost(kTwoHandlesScript, {"--leave-open"});
  ASSERT_EQ(run.ExitStatus, 0) << run.Output;
  ASSERT_NE(run.Output.find("leaving 2 handle(s) open"), std::string::npos) << run.Output;

  // Exactly one pair of report files, named after this run.
  const std::vector<std::string> files = FilesIn(box.Reports());
  ASSERT_EQ(files.size(), 2u);
  ReportName image, text;
  ASSERT_TRUE(ParseReportName(files[0], image)) << files[0];
  ASSERT_TRUE(ParseReportName(files[1], text)) << files[1];
  EXPECT_FALSE(image.Log);
  EXPECT_TRUE(text.Log);
  EXPECT_EQ(files[1], files[0] + ".log");
  EXPECT_EQ(image.Exe, "spooler_host");
  EXPECT_EQ(image.Module, "libportshim.so");
  EXPECT_EQ(image.Pid, run.Pid);
  const std::string mlkPath = box.Reports() + "/" + files[0];
  const std::string logPath = box.Reports() + "/" + files[1];
  for (const std::string& path : {mlkPath, logPath}) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
  EXPECT_TRUE(FilesIn(box.Temp()).size() <= 1u) << "only the job directory belongs there";

  // The sink: the opening, the note of the files, one record per handle,
  // the totals, the leak banner and the closing, and nothing else.
  const std::vector<std::string> messages = box.DebugMessages();
  size_t at = 0;
  ExpectRun(messages, at, TeardownOpening(), "opening");
  ExpectRun(messages, at, ReportFilesNote(logPath), "report files");
  const std::vector<std::string> records = TakeRecords(messages, at);
  ASSERT_EQ(records.size(), kHandlesLeftOpen);
  const long allocations = TakeNumberLine(messages, at, "Total number of allocations tracked: ");
  EXPECT_GE(allocations, static_cast<long>(records.size()));
  const long leakedSize = TakeNumberLine(messages, at, "Total leaked size: ");
  ExpectRun(messages, at, {kLeakedBanner}, "leak banner");
  ExpectRun(messages, at, TeardownClosing(), "closing");
  EXPECT_EQ(at, messages.size()) << "messages after the closing banner";

  // The files hold the same records; the image file one header per record.
  std::string logText = "\r\n******* Leak Report *******\r\n";
  for (const std::string& record : records) logText += record;
  EXPECT_EQ(ReadAll(logPath), logText);
  const std::string mlk = ReadAll(mlkPath);
  ASSERT_EQ(mlk.size(), 504 * records.size());
  const std::vector<HeaderImage> images = ReadImages(mlk);

  long sizes = 0;
  std::vector<Record> parsed(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_TRUE(ParseRecord(records[i], parsed[i]));
    const Record& record = parsed[i];
    EXPECT_EQ(record.Kind, "MemoryLeak");
    EXPECT_EQ(record.Release, 0);
    EXPECT_EQ(record.Overrun, 0);
    EXPECT_EQ(record.Underrun, 0);
    EXPECT_EQ(record.Id, static_cast<long>(images[i].Id));
    EXPECT_EQ(record.Size, static_cast<long>(images[i].Size));
    EXPECT_EQ(images[i].Released, 0);
    if (i > 0) {
      EXPECT_GT(record.Id, parsed[i - 1].Id) << "older blocks first";
    }
    ExpectRealCallSite(record);
    sizes += record.Size;
  }
  EXPECT_EQ(leakedSize, sizes);
  ExpectSameAnswerAsAddr2line(parsed[0], images[0].Owner);

  // The registry note names the text report, as bytes without a NUL.
  std::string note;
  ASSERT_TRUE(box.LeakedModule(note));
  EXPECT_EQ(note, logPath);

  // The report reader reads the same blocks back, as text and as JSON.
  ProcessResult reader = RunProgram({ReportReaderPath(), mlkPath});
  ASSERT_EQ(reader.ExitStatus, 0) << reader.Output;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string block = "block " + std::to_string(i + 1) + ": id " + std::to_string(parsed[i].Id);
    EXPECT_NE(reader.Output.find(block), std::string::npos) << reader.Output;
    const std::string line = records[i].substr(0, records[i].size() - 2);
    EXPECT_NE(reader.Output.find("record: " + line), std::string::npos) << reader.Output;
  }
  EXPECT_EQ(reader.Output.find("block " + std::to_string(records.size() + 1) + ":"),
            std::string::npos);
  ProcessResult json = RunProgram({ReportReaderPath(), "--json", mlkPath});
  ASSERT_EQ(json.ExitStatus, 0) << json.Output;
  const nlohmann::json document = nlohmann::json::parse(json.Output, nullptr, false);
  ASSERT_TRUE(document.is_object()) << json.Output;
  const nlohmann::json& blocks = document.at("records");
  ASSERT_EQ(blocks.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(blocks[i].at("kind"), parsed[i].Kind);
    EXPECT_EQ(blocks[i].at("module"), parsed[i].Module);
    EXPECT_EQ(blocks[i].at("function"), parsed[i].Function);
    EXPECT_EQ(blocks[i].at("file"), parsed[i].File);
    EXPECT_EQ(blocks[i].at("line"), parsed[i].Line);
    EXPECT_EQ(blocks[i].at("id"), images[i].Id);
    EXPECT_EQ(blocks[i].at("size"), images[i].Size);
  }
  EXPECT_EQ(document.at("totals").at("records"), records.size());
  EXPECT_EQ(document.at("totals").at("bytes"), sizes);
  EXPECT_EQ(document.at("totals").at("guardViolations"), 0);
  // One group per call site: as many as the records name different sites.
  std::set<std::string> sites;
  for (const Record& record : parsed) {
    sites.insert(record.Function + "|" + record.File + "|" + std::to_string(record.Line));
  }
  EXPECT_EQ(document.at("groups").size(), sites.size()) << json.Output;

  // The summary of the report directory names the one report and counts
  // what the records say.
  ProcessResult summary = RunProgram({ReportReaderPath(), "--summary", box.Reports()});
  ASSERT_EQ(summary.ExitStatus, 0) << summary.Output;
  EXPECT_EQ(summary.Output.rfind("report: " + box.Reports() + "/" + fs::path(mlkPath).filename().string() +
                                     " (" + std::to_string(records.size()) + " records)\n",
                                 0),
            0u)
      << summary.Output;
  EXPECT_NE(summary.Output.find("\ntotal: " + std::to_string(records.size()) + " records, " +
                                std::to_string(sizes) + " bytes, 0 guard violations, 0 released "
                                "after teardown\n"),
            std::string::npos)
      << summary.Output;
}

TEST_P(E2eLeakReport, RunThatClosesEverythingIsClean) {
  Sandbox box;
  ASSERT_TRUE(box.Ready());
  ASSERT_TRUE(box.ConfigureTracking(GetParam().Mode));
  ProcessResult run = box.RunHost(kTwoHandlesScript, {});
  ASSERT_EQ(run.ExitStatus, 0) << run.Output;

  const std::vector<std::string> messages = box.DebugMessages();
  size_t at = 0;
  ExpectRun(messages, at, TeardownOpening(), "opening");
  EXPECT_GT(TakeNumberLine(messages, at, "Total number of allocations tracked: "), 0);
  ExpectRun(messages, at, {kCleanBanner}, "clean banner");
  ExpectRun(messages, at, TeardownClosing(), "closing");
  EXPECT_EQ(at, messages.size()) << "messages after the closing banner";

  EXPECT_TRUE(FilesIn(box.Reports()).empty());
  for (const std::string& name : FilesIn(box.Temp())) {
    EXPECT_EQ(name.find(".mlk"), std::string::npos) << name;
  }
  std::string note;
  EXPECT_FALSE(box.LeakedModule(note)) << note;
}

INSTANTIATE_TEST_SUITE_P(Modes, E2eLeakReport, testing::ValuesIn(kTrackingModes), ModeName);

class E2eTrackingOff : public testing::TestWithParam<ModeCase> {};

// Off means silent: handles left open leak nothing the tracker would see.
TEST_P(E2eTrackingOff, TrackerSendsNothingAndWritesNothing) {
  Sandbox box;
  ASSERT_TRUE(box.Ready());
  ASSERT_TRUE(box.ConfigureTracking(GetParam().Mode));
  ProcessResult run = box.RunHost(kTwoHandlesScript, {"--leave-open"});
  ASSERT_EQ(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(box.DebugMessages().empty()) << ReadAll(box.Sink());
  EXPECT_TRUE(FilesIn(box.Reports()).empty());
  std::string note;
  EXPECT_FALSE(box.LeakedModule(note)) << note;
}

const ModeCase kOffCases[] = {{"KeyAbsent", -1}, {"ModeZero", 0}};
INSTANTIATE_TEST_SUITE_P(Settings, E2eTrackingOff, testing::ValuesIn(kOffCases), ModeName);

}  // namespace
}  // namespace e2e
