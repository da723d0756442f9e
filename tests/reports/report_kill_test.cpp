// A teardown report cut by a kill: the child is killed with SIGKILL at a
// chosen write of the report files (a fault armed for the n-th WriteFile
// ends the process where it fires), and the files it leaves must agree on
// every record both hold: the binary file holds whole images only, the
// text file whole records only, the same blocks in the same order, and the
// binary file is at most one flush of records ahead. The report's flushes
// write images, then texts, kRecordsPerFlush records at a time, so each
// kill point leaves exactly known counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "reports/report_test_support.h"
#include "tracker/block_header.h"
#include "tracker/collector.h"
#include "tracker/entry_points.h"
#include "tracker/report_files.h"

namespace {

using namespace reports_test;
using test_support::FilesIn;
using test_support::ReadAll;

constexpr size_t kBlocks = 3 * kRecordsPerFlush + 100;

__attribute__((noinline)) const void* CallSite() { return __builtin_return_address(0); }

struct KillCase {
  const char* name;
  DWORD writesDone;  // WriteFile calls that complete before the kill
};

const KillCase kKillCases[] = {
    {"BeforeAnyWrite", 0},        {"AfterTheFirstImages", 1}, {"AfterTheFirstFlush", 2},
    {"InsideTheSecondFlush", 3},  {"AfterTheThirdFlush", 6},  {"InsideTheLastFlush", 7},
};

class ReportsKilled : public ::testing::TestWithParam<KillCase> {};

std::vector<uint32_t> ImageIds(const std::string& images) {
  std::vector<uint32_t> ids;
  for (size_t at = 0; at + kBlockHeaderSize <= images.size(); at += kBlockHeaderSize) {
    BlockHeader image;
    std::memcpy(&image, images.data() + at, kBlockHeaderSize);
    ids.push_back(image.Id);
  }
  return ids;
}

// The ids of the text file's records; false when a record is cut.
bool RecordIds(const std::string& log, std::vector<uint32_t>* ids) {
  const std::string banner = kReportBanner;
  if (log.empty()) return true;
  if (log.compare(0, banner.size(), banner) != 0) return false;
  size_t at = banner.size();
  while (at < log.size()) {
    const size_t end = log.find("\r\n", at);
    if (end == std::string::npos) return false;
    const std::string record = log.substr(at, end - at);
    const size_t id = record.find(" id=\"");
    if (record.rfind("MemoryLeak ", 0) != 0 || id == std::string::npos) return false;
    ids->push_back(static_cast<uint32_t>(std::stoul(record.substr(id + 5))));
    at = end + 2;
  }
  return true;
}

TEST_P(ReportsKilled, TheTwoFilesAgreeOnTheRecordsTheyHold) {
  const KillCase& c = GetParam();
  ChildPlaces places;
  const ChildResult child = RunChild([&] {
    places.Enter();
    unsetenv("PLATFORM_DEBUG_SINK");  // a large report: the files are this case's subject
    if (!ConfigureTracking(1)) return 3;
    auto* collector = new VQMemCollector();
    const void* owner = CallSite();
    for (size_t i = 0; i < kBlocks; ++i) {
      if (TrackedAllocate(40, 1, owner, nullptr) == nullptr) return 4;
    }
    if (!InjectFault("WriteFile", c.writesDone, FAULT_KILLS_PROCESS)) return 5;
    delete collector;
    return 6;  // the kill point was never reached
  });
  ASSERT_EQ(child.status, 128 + SIGKILL) << "the child was killed at its write";
  const std::vector<std::string> files = FilesIn(places.tmp);
  ASSERT_EQ(files.size(), 2u);
  const std::string images = ReadAll(places.tmp + files[0]);
  const std::string log = ReadAll(places.tmp + files[1]);

  // Whole writes only: every image whole, every record whole.
  EXPECT_EQ(images.size() % kBlockHeaderSize, 0u);
  std::vector<uint32_t> recordIds;
  EXPECT_TRUE(RecordIds(log, &recordIds)) << "a record of the text file is cut";
  const std::vector<uint32_t> imageIds = ImageIds(images);

  // Each flush writes the images, then the texts, of the same records; the
  // last holds the rest.
  const size_t flushesWithImages = (c.writesDone + 1) / 2;
  const size_t flushesWithTexts = c.writesDone / 2;
  EXPECT_EQ(imageIds.size(), std::min(flushesWithImages * kRecordsPerFlush, kBlocks));
  EXPECT_EQ(recordIds.size(), std::min(flushesWithTexts * kRecordsPerFlush, kBlocks));
  ASSERT_LE(recordIds.size(), imageIds.size());
  EXPECT_LE(imageIds.size() - recordIds.size(), kRecordsPerFlush) << "at most one flush ahead";
  for (size_t i = 0; i < recordIds.size(); ++i) {
    ASSERT_EQ(imageIds[i], recordIds[i]) << "record " << i << " of both files";
  }
  for (size_t i = 0; i < imageIds.size(); ++i) {
    ASSERT_EQ(imageIds[i], i + 1) << "every block of the report in id order";
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, ReportsKilled, ::testing::ValuesIn(kKillCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
