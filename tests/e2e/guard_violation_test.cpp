// A guard violation from a real monitor: after a live replacement the new
// monitor is initialised from the shim's saved initialisation record and
// writes one byte past it. The damage shows when the shim releases the
// record at unload: in a guarded mode one MemoryAccessViolation record in
// the sink and the report files, then a clean teardown report; unguarded,
// nothing but the clean report.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "platform/spooler.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const char kMonitorKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Shim Port Monitor";

struct GuardCase {
  const char* Name;
  int Mode;
  bool Detected;
};

const GuardCase kGuardCases[] = {
    {"GuardAreasProcessHeap", 3, true},
    {"GuardAreasRuntimeHeap", 4, true},
    {"HeadersOnly", 1, false},
};

class E2eGuardViolation : public testing::TestWithParam<GuardCase> {
 protected:
  // The version 1 monitor runs from a copy in the sandbox, named by PM
  // with its full path, so the replacement overwrites the copy.
  void SetUp() override {
    ASSERT_TRUE(box_.Ready());
    ASSERT_TRUE(box_.ConfigureTracking(GetParam().Mode));
    fs::create_directory(box_.Path("monitor"));
    running_ = box_.Path("monitor/scribbler.so");
    fs::copy_file(FixturePath("e2e_scribbling_monitor_v1.so"), running_);
    ASSERT_EQ(box_.Reg({"set", kMonitorKey, "PM", "sz", running_}).ExitStatus, 0);
  }

  ProcessResult RunUpgrade() {
    const std::string script =
        "xcvopen admin - admin\n"
        "expect success\n"
        "upgrade admin " + FixturePath("e2e_scribbling_monitor_v2.so") + "\n"
        "expect success\n"
        "xcvclose admin\n"
        "expect success\n";
    return box_.RunHost(script, {});
  }

  Sandbox box_;
  std::string running_;
};

TEST_P(E2eGuardViolation, OverrunOfTheSavedRecordIsFoundAtItsRelease) {
#if defined(__SANITIZE_ADDRESS__)
  // Without guard areas the scribbled byte lies past the block's raw
  // memory: the address sanitizer stops the host there, as it should.
  if (GetParam().Mode == 1) GTEST_SKIP() << "the unguarded overrun is a real heap overflow";
#endif
  ProcessResult run = RunUpgrade();
  ASSERT_EQ(run.ExitStatus, 0) << run.Output;
  // The replacement ran: the running copy is now version 2, the scribbler.
  ASSERT_EQ(ReadAll(running_), ReadAll(FixturePath("e2e_scribbling_monitor_v2.so")));

  const std::vector<std::string> messages = box_.DebugMessages();
  const std::vector<std::string> files = FilesIn(box_.Reports());
  size_t at = 0;
  auto expectRun = [&](const std::vector<std::string>& expected, const char* what) {
    for (const std::string& text : expected) {
      ASSERT_LT(at, messages.size()) << what << ": the sink ends before \"" << text << "\"";
      EXPECT_EQ(messages[at], text) << what << ", message " << at;
      ++at;
    }
  };

  if (GetParam().Detected) {
    ASSERT_EQ(files.size(), 2u);
    ReportName name;
    ASSERT_TRUE(ParseReportName(files[0], name)) << files[0];
    EXPECT_EQ(name.Pid, run.Pid);
    EXPECT_EQ(files[1], files[0] + ".log");
    const std::string mlkPath = box_.Reports() + "/" + files[0];
    const std::string logPath = box_.Reports() + "/" + files[1];

    // The violation comes first, at the release; then the teardown report,
    // clean, since the damaged block was released all the same.
    expectRun(ReportFilesNote(logPath), "report files");
    ASSERT_LT(at, messages.size());
    const std::string violation = messages[at++];
    Record record;
    ASSERT_TRUE(ParseRecord(violation, record)) << violation;
    EXPECT_EQ(record.Kind, "MemoryAccessViolation");
    EXPECT_EQ(record.Module, "libportshim.so");
    EXPECT_EQ(record.Size, static_cast<long>(sizeof(MONITORINIT)));
    EXPECT_EQ(record.Overrun, 1);
    EXPECT_EQ(record.Underrun, 0);
    EXPECT_FALSE(record.Function.empty());
    EXPECT_GT(record.Line, 0);
    expectRun(TeardownOpening(), "opening");
    ASSERT_LT(at, messages.size());
    EXPECT_EQ(messages[at++].rfind("Total number of allocations tracked: ", 0), 0u);
    expectRun({kCleanBanner}, "clean banner");
    expectRun(TeardownClosing(), "closing");
    EXPECT_EQ(at, messages.size());

    // The files: that one record, and the header image it came from.
    EXPECT_EQ(ReadAll(logPath), "\r\n******* Leak Report *******\r\n" + violation);
    const std::vector<HeaderImage> images = ReadImages(ReadAll(mlkPath));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(ReadAll(mlkPath).size(), 504u);
    EXPECT_EQ(images[0].Overrun, 1);
    EXPECT_EQ(images[0].Underrun, 0);
    EXPECT_EQ(images[0].Size, sizeof(MONITORINIT));
    EXPECT_EQ(static_cast<long>(images[0].Id), record.Id);
    EXPECT_EQ(static_cast<uint32_t>(images[0].RawBlock), record.AllocPtr);
    EXPECT_EQ(static_cast<uint32_t>(images[0].UserData - 504), record.MemHdrPtr);
    std::string note;
    ASSERT_TRUE(box_.LeakedModule(note));
    EXPECT_EQ(note, logPath);

    // The reader shows the flag, as text and as JSON.
    ProcessResult text = RunProgram({ReportReaderPath(), mlkPath});
    ASSERT_EQ(text.ExitStatus, 0) << text.Output;
    EXPECT_NE(text.Output.find("flags: overrun\n"), std::string::npos) << text.Output;
    EXPECT_NE(text.Output.find("overrun=\"1\""), std::string::npos) << text.Output;
    ProcessResult json = RunProgram({ReportReaderPath(), "--json", mlkPath});
    ASSERT_EQ(json.ExitStatus, 0) << json.Output;
    const nlohmann::json document = nlohmann::json::parse(json.Output, nullptr, false);
    ASSERT_TRUE(document.is_object()) << json.Output;
    ASSERT_EQ(document.at("records").size(), 1u);
    const nlohmann::json& block = document["records"][0];
    EXPECT_EQ(block.at("kind"), "MemoryAccessViolation");
    EXPECT_EQ(block.at("function"), record.Function);
    EXPECT_EQ(block.at("line"), record.Line);
    EXPECT_EQ(block.at("tailGuard").at("overrun"), true);
    EXPECT_EQ(block.at("tailGuard").at("state"), "damaged");
    EXPECT_EQ(block.at("headGuard").at("underrun"), false);
    EXPECT_EQ(block.at("headGuard").at("state"), "intact");
    EXPECT_EQ(document.at("totals").at("guardViolations"), 1);
  } else {
    // Unguarded: the byte lands where nobody looks, and the run is clean.
    EXPECT_TRUE(files.empty());
    expectRun(TeardownOpening(), "opening");
    ASSERT_LT(at, messages.size());
    EXPECT_EQ(messages[at++].rfind("Total number of allocations tracked: ", 0), 0u);
    expectRun({kCleanBanner}, "clean banner");
    expectRun(TeardownClosing(), "closing");
    EXPECT_EQ(at, messages.size());
    std::string note;
    EXPECT_FALSE(box_.LeakedModule(note)) << note;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, E2eGuardViolation, testing::ValuesIn(kGuardCases),
                         [](const testing::TestParamInfo<GuardCase>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace e2e
