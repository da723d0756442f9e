// report_reader: prints the blocks of a ".mlk" leak report, one per image,
// with the matching record of the text report beside it; --json prints a
// JSON array instead. Exit status: 0 done, 1 usage error, 2 unreadable,
// truncated or foreign file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mlk_file.h"

namespace {

using report_reader::HeadGuardState;

// Turns a report's block images into text or JSON. main reads the arguments, loads the images and
// then the text records, and passes both lists to one of the two printers. Images and records are
// paired by position alone, so the third record is shown with the third block without comparing
// their contents. Nothing goes to standard output until the images have loaded, and errors go to
// standard error, so a failed run leaves no partial output.
const char* HeadGuardText(HeadGuardState state) {
  switch (state) {
    case HeadGuardState::Intact: return "intact";
    case HeadGuardState::Damaged: return "damaged";
    case HeadGuardState::NotWritten: return "not written";
  }
  return "?";
}

// Joins the names of the set flags with commas: Underrun and Overrun together give "underrun,
// overrun".
std::string Flags(const BlockHeader& image) {
  std::string flags;
  auto add = [&](bool set, const char* name) {
    if (!set) return;
    if (!flags.empty()) flags += ", ";
    flags += name;
  };
  add(image.ReleasedAfterTeardown != 0, "released after teardown");
  add(image.Underrun != 0, "underrun");
  add(image.Overrun != 0, "overrun");
  return flags.empty() ? "none" : flags;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // The escape takes six characters and a NUL, so eight bytes are enough.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* Form(const BlockHeader& image) { return image.ArrayForm != 0 ? "new[]" : "new"; }

void PrintText(const std::vector<BlockHeader>& images, const std::vector<std::string>& records) {
  for (std::size_t i = 0; i < images.size(); ++i) {
    const BlockHeader& b = images[i];
    std::printf("block %zu: id %u, size %llu, form %s, owner %p\n", i + 1, b.Id,
                static_cast<unsigned long long>(b.Size), Form(b), b.Owner);
    std::printf("  flags: %s\n", Flags(b).c_str());
    std::printf("  head guard: %llu bytes, %s; tail guard: %llu bytes\n",
                static_cast<unsigned long long>(b.HeadGuardSize), HeadGuardText(report_reader::HeadGuardOf(b)),
                static_cast<unsigned long long>(b.TailGuardSize));
    // Fewer records than images is no error: the remaining blocks show "(none)". Surplus records
    // are not printed.
    std::printf("  record: %s\n", i < records.size() ? records[i].c_str() : "(none)");
  }
}

void PrintJson(const std::vector<BlockHeader>& images, const std::vector<std::string>& records) {
  std::printf("[");
  for (std::size_t i = 0; i < images.size(); ++i) {
    const BlockHeader& b = images[i];
    // The address is printed as text and quoted, because JSON has no hexadecimal numbers.
    char owner[32];
    std::snprintf(owner, sizeof owner, "%p", b.Owner);
    std::printf("%s\n  {\"id\": %u, \"size\": %llu, \"form\": \"%s\", \"owner\": \"%s\", "
                "\"releasedAfterTeardown\": %s, \"underrun\": %s, \"overrun\": %s, "
                "\"headGuardSize\": %llu, \"tailGuardSize\": %llu, \"headGuard\": \"%s\", "
                "\"record\": %s}",
                i == 0 ? "" : ",", b.Id, static_cast<unsigned long long>(b.Size), Form(b), owner,
                b.ReleasedAfterTeardown ? "true" : "false", b.Underrun ? "true" : "false",
                b.Overrun ? "true" : "false", static_cast<unsigned long long>(b.HeadGuardSize),
                static_cast<unsigned long long>(b.TailGuardSize),
                HeadGuardText(report_reader::HeadGuardOf(b)),
                i < records.size() ? JsonString(records[i]).c_str() : "null");
  }
  // Commas are written before each object but the first, so none trails here. With no images the
  // output is "[]".
  std::printf("%s]\n", images.empty() ? "" : "\n");
}

int Usage() {
  std::fprintf(stderr, "usage: report_reader [--json] <file.mlk>\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    // A second --json fails this test and, starting with a dash, ends in the usage error below, as
    // does a second path.
    if (std::strcmp(argv[i], "--json") == 0 && !json) {
      json = true;
    } else if (argv[i][0] == '-' || path != nullptr) {
      return Usage();
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return Usage();

  const report_reader::LoadResult loaded = report_reader::LoadImages(path);
  if (!loaded.error.empty()) {
    std::fprintf(stderr, "report_reader: %s: %s\n", path, loaded.error.c_str());
    return 2;
  }
  // The suffix is appended, not exchanged: "a.mlk" goes with "a.mlk.log". If that file is missing
  // the list is empty and the images are still printed.
  const std::vector<std::string> records = report_reader::LoadRecords(std::string(path) + ".log");
  if (json) {
    PrintJson(loaded.images, records);
  } else {
    PrintText(loaded.images, records);
  }
  return 0;
}
