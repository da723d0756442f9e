// The report reader on report files that the real tracker wrote, as text
// and as JSON (checked by an independent JSON parser), and on bad input:
// a truncated file, a foreign file, wrong usage.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json_document.h"
#include "reports/report_test_support.h"
#include "tracker/collector.h"
#include "tracker/entry_points.h"
#include "tracker/tracker_settings.h"

namespace {

using namespace reports_test;

// The program under test is started through a shell, which is why the tests put this path in
// single quotes.
const std::string kReader = PORTSHIM_BIN_DIR "/report_reader";

// A report of three images: a guarded new[] block with an overrun (found
// at release), an unguarded new block leaked at teardown, and the same
// block again when it is released after teardown.
std::string WriteReport(const ScratchDir& scratch) {
  ChildPlaces places(scratch);
  const ChildResult child = RunChild([&] {
    places.Enter();
    if (!ConfigureTracking(3)) return 3;
    auto* collector = new VQMemCollector();
    auto* guarded = static_cast<uint8_t*>(TrackedAllocate(40, 1, collector, nullptr));
    // This is the first byte after the 40 user bytes, so the release below finds an overrun and
    // writes the first image.
    guarded[40] = 0;
    TrackedRelease(reinterpret_cast<void**>(&guarded), 1);
    // From here on blocks are laid out without guards. The guarded block is already released, so
    // the change touches only the next allocation.
    SetMode(1);
    void* plain = TrackedAllocate(24, 0, collector, nullptr);
    // Calling the destructor by hand runs the teardown but does not free the object's memory.
    // plain is still allocated at this point and is reported as a leak, and its release afterwards
    // adds the third image.
    collector->~VQMemCollector();
    TrackedRelease(&plain, 0);
    return 0;
  });
  const std::vector<std::string> files = ListDir(places.tmp);
  // An empty result stands for any failure, and the callers assert that it is not empty.
  if (child.status != 0 || files.size() != 2) return "";
  return places.tmp + files[0];
}

// The expected record lines are taken from the tracker's own text file, so the test checks that
// the reader pairs record n with image n.
TEST(ReportsReader, PrintsEveryBlockWithItsRecord) {
  ScratchDir scratch;
  const std::string report = WriteReport(scratch);
  ASSERT_FALSE(report.empty());
  int status = -1;
  const std::string text = CommandOutput("'" + kReader + "' '" + report + "'", &status);
  ASSERT_EQ(status, 0) << text;
  const std::string log = ReadFile(report + ".log");
  std::vector<std::string> records;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "Memory" begins both the violation and the leak records, while the banner and the blank line
    // are left out.
    if (line.rfind("Memory", 0) == 0) records.push_back(line);
  }
  ASSERT_EQ(records.size(), 3u);
  // The text is cut after "owner 0x", because the address and what follows it on that line vary.
  // The tail guard of 392 bytes is 384 plus 8 bytes of slack for a 40-byte block.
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
    // Each search starts where the last match ended, so the parts must appear in this order. That
    // matters because blocks 2 and 3 have the same id, size and form.
    const size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << part << "\n" << text;
    at = found + part.size();
  }
}

// The fields of each block are flattened into one line of text, and the three lines are compared
// in one go.
TEST(ReportsReader, JsonIsAnArrayOfBlockObjects) {
  ScratchDir scratch;
  const std::string report = WriteReport(scratch);
  ASSERT_FALSE(report.empty());
  const std::string json = scratch.Sub("out.json");
  int status = -1;
  CommandOutput("'" + kReader + "' --json '" + report + "' > '" + json + "'", &status);
  ASSERT_EQ(status, 0);
  // A strict parser written apart from the reader judges the JSON.
  testjson::Value blocks;
  std::string error;
  ASSERT_TRUE(testjson::Parse(ReadFile(json), &blocks, &error)) << error << "\n" << ReadFile(json);
  ASSERT_EQ(blocks.kind, testjson::Value::Array);
  std::string summary;
  for (const testjson::Value& block : blocks.items) {
    ASSERT_EQ(block.kind, testjson::Value::Object);
    // Each field with the JSON kind it must have, in the order printed.
    const std::pair<const char*, testjson::Value::Kind> fields[] = {
        {"id", testjson::Value::Number},          {"size", testjson::Value::Number},
        {"form", testjson::Value::String},        {"releasedAfterTeardown", testjson::Value::Bool},
        {"underrun", testjson::Value::Bool},      {"overrun", testjson::Value::Bool},
        {"headGuardSize", testjson::Value::Number}, {"tailGuardSize", testjson::Value::Number},
        {"headGuard", testjson::Value::String},   {"record", testjson::Value::String},
        {"owner", testjson::Value::String},
    };
    // The fields are looked up by name, so this loop does not check the order in which the reader
    // prints them.
    for (const auto& [name, kind] : fields) {
      const testjson::Value* field = block.Find(name);
      ASSERT_NE(field, nullptr) << name;
      ASSERT_EQ(field->kind, kind) << name;
      std::string shown = field->text;
      if (kind == testjson::Value::Bool) shown = field->boolean ? "true" : "false";
      // Values that vary between runs are cut down to their fixed part: the record to its first
      // word and the owner to "0x".
      if (std::string(name) == "record") shown = shown.substr(0, shown.find(' '));
      if (std::string(name) == "owner") shown = shown.substr(0, 2);
      summary += (std::string(name) == "id" ? "" : " ") + shown;
    }
    summary += "\n";
  }
  // The three booleans on a line are releasedAfterTeardown, underrun and overrun. Line one
  // therefore has only the overrun, and line three differs from line two only in the release after
  // teardown.
  EXPECT_EQ(summary,
            "1 40 new[] false false true 384 392 intact MemoryAccessViolation 0x\n"
            "2 24 new false false false 384 0 not written MemoryLeak 0x\n"
            "2 24 new true false false 384 0 not written MemoryLeak 0x\n");
}

// The judge above must refuse what is not JSON, or the test could pass on
// broken output: a table of texts it accepts and refuses.
TEST(ReportsReader, JsonJudgeAcceptsOnlyJson) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {R"([{"a": -0.5e+3, "b": [true, false, null], "c": "x\"\u00e9\ud83d\ude00"}])", true},
      {" [ ] ", true},
      {"", false},
      {"[1,]", false},
      {"[1 2]", false},
      {R"({"a" 1})", false},
      {R"({"a": 1,})", false},
      {"[01]", false},
      {"[1.]", false},
      {"[True]", false},
      {"[\"tab\there\"]", false},
      {R"(["\x"])", false},
      {R"(["\ud83d"])", false},
      {R"(["open)", false},
      {"[1] [2]", false},
  };
  for (const auto& c : cases) {
    testjson::Value value;
    std::string error;
    EXPECT_EQ(testjson::Parse(c.text, &value, &error), c.valid) << c.text << ": " << error;
  }
  testjson::Value value;
  ASSERT_TRUE(testjson::Parse(cases[0].text, &value, nullptr));
  const testjson::Value* c = value.items.at(0).Find("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->text, "x\"\xc3\xa9\xf0\x9f\x98\x80") << "escapes decode to UTF-8";
  // A number keeps its spelling from the source text, so the comparison needs no rounding.
  EXPECT_EQ(value.items.at(0).Find("a")->text, "-0.5e+3");
}

struct BadCase {
  const char* name;
  std::string arguments;  // %s: the damaged file
  std::string bytes;      // content of the damaged file
  int status;
  std::string message;
};

// Status 2 stands for a file that cannot be used and status 1 for wrong usage. Each run must also
// leave its input as it was.
TEST(ReportsReader, BadInputGetsAClearErrorAndStatus) {
  ScratchDir scratch;
  const std::string report = WriteReport(scratch);
  ASSERT_FALSE(report.empty());
  const std::string whole = ReadFile(report);
  std::string zeroed = whole;
  // An image is 504 bytes long and starts with its signature, so index 504 is the first byte of
  // image 2. Image 1 stays valid, which shows that the reader checks more than the start of the
  // file.
  zeroed[504] = 0;  // the second image's signature
  const BadCase cases[] = {
      {"truncated", "%s", whole.substr(0, 1000), 2,
       "truncated or foreign file: 1000 bytes is not a multiple of 504"},
      {"empty", "%s", "", 2, "truncated or foreign file: 0 bytes holds no block image"},
      {"foreign signature", "%s", zeroed, 2, "foreign file: image 2 has signature 0"},
      {"missing", scratch.Sub("none.mlk"), "", 2, "cannot read"},
      {"no file", "--json", "", 1, "usage: report_reader [--json] <file.mlk>"},
      {"unknown option", "--yaml %s", whole, 1, "usage: report_reader"},
      {"two files", "%s %s", whole, 1, "usage: report_reader"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = scratch.Sub("damaged.mlk");
    { std::ofstream(damaged, std::ios::binary) << c.bytes; }
    std::string arguments = c.arguments;
    // Each %s becomes the quoted path, so the case with two files names the same file twice. The
    // loop ends because the inserted path holds no %s.
    for (size_t at; (at = arguments.find("%s")) != std::string::npos;) {
      arguments.replace(at, 2, "'" + damaged + "'");
    }
    int status = -1;
    // Standard error is merged into the output, so the message is found on whichever stream it was
    // printed.
    const std::string output =
        CommandOutput("'" + kReader + "' " + arguments + " 2>&1", &status);
    EXPECT_EQ(status, c.status) << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_EQ(ReadFile(damaged), c.bytes) << "the reader changed its input";
  }
}

}  // namespace
