// A leak record names the open that leaked it: the real host drives the
// real shim with one port and one configuration handle left open, and the
// two MemoryLeak records of the teardown report name two different
// functions, the port open and the Xcv open, with a file and line inside
// each (the place where that open asks for its record), as addr2line reads
// the shim's own debugging information for the owner address.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace e2e {
namespace {

// The outermost frame addr2line gives for an owner address: the function
// that the code at the address belongs to after every inlined helper, and
// the place in it. Empty when addr2line cannot say.
struct Frame {
  std::string Function;
  std::string Place;
};
Frame OutermostFrame(const Record& record, uint64_t owner) {
  const std::string offset = OwnerOffset(ShimPath(), record.Function, owner);
  if (offset.empty()) return {};
  ProcessResult answer =
      RunProgram({"/usr/bin/addr2line", "-f", "-i", "-C", "-e", ShimPath(), offset});
  if (answer.ExitStatus != 0) return {};
  const std::vector<std::string> lines = SplitLines(answer.Output);
  if (lines.size() < 2 || lines.size() % 2 != 0) return {};
  return Frame{lines[lines.size() - 2], lines.back().substr(0, lines.back().find(" (discriminator"))};
}

class E2eCallerNames : public testing::TestWithParam<ModeCase> {};

TEST_P(E2eCallerNames, LeakedPortAndXcvHandlesNameTheirOwnOpens) {
  Sandbox box;
  ASSERT_TRUE(box.Ready());
  ASSERT_TRUE(box.ConfigureTracking(GetParam().Mode));
  ProcessResult run = box.RunHost(kTwoHandlesScript, {"--leave-open"});
  ASSERT_EQ(run.ExitStatus, 0) << run.Output;

  std::vector<Record> records;
  for (const std::string& message : box.DebugMessages()) {
    Record record;
    if (ParseRecord(message, record) && record.Kind == "MemoryLeak") records.push_back(record);
  }
  ASSERT_EQ(records.size(), 2u) << "one record per handle left open";

  const std::vector<std::string> files = FilesIn(box.Reports());
  ASSERT_EQ(files.size(), 2u);
  const std::vector<HeaderImage> images = ReadImages(ReadAll(box.Reports() + "/" + files[0]));
  ASSERT_EQ(images.size(), records.size());

  std::set<std::string> functions;
  int portOpens = 0, xcvOpens = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    SCOPED_TRACE(record.Function);
    functions.insert(record.Function);
    // The open itself or the helper of its own that asks for the record.
    const bool opens = record.Function.find("Open") != std::string::npos;
    const bool xcv = opens && record.Function.find("Xcv") != std::string::npos;
    const bool port = opens && !xcv && record.Function.find("Port") != std::string::npos;
    xcvOpens += xcv;
    portOpens += port;
    EXPECT_TRUE(xcv || port) << "the record names no open";
    EXPECT_EQ(record.Function.find("Allocate"), std::string::npos) << "the allocation helper";
    EXPECT_EQ(record.File.find("allocation.h"), std::string::npos) << record.File;
    EXPECT_GT(record.Line, 0);
    // Function, file and line are one place: the open's own call.
    const Frame frame = OutermostFrame(record, images[i].Owner);
    EXPECT_TRUE(SameFunctionName(frame.Function, record.Function)) << frame.Function;
    EXPECT_EQ(frame.Place, record.File + ":" + std::to_string(record.Line));
  }
  EXPECT_EQ(functions.size(), 2u) << "both records name the same function";
  EXPECT_EQ(portOpens, 1);
  EXPECT_EQ(xcvOpens, 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, E2eCallerNames, testing::ValuesIn(kTrackingModes), ModeName);

}  // namespace
}  // namespace e2e
