// Text output of the reader. Texts from the report files are printed as
// the files hold them, byte for byte.
#include "text_view.h"

#include <algorithm>
#include <string>

namespace report_reader {

namespace {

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

const char* Form(const BlockHeader& image) { return image.ArrayForm != 0 ? "new[]" : "new"; }

std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What a report holds beside its whole images: text records that no image
// has, and the bytes of an image cut short. They are shown as the files
// hold them, never as blocks.
void PrintLeftovers(const Report& report, std::FILE* out) {
  if (!report.unpairedRecords.empty()) {
    std::fprintf(out, "text records without an image: %zu\n", report.unpairedRecords.size());
    for (const size_t line : report.unpairedRecords) {
      std::fputs("  record: ", out);
      const std::string& text = report.text.lines[line];
      std::fwrite(text.data(), 1, text.size(), out);
      std::fputc('\n', out);
    }
  }
  if (report.cutImageBytes != 0) {
    std::fprintf(out, "cut image: %zu of %zu bytes, not read\n", report.cutImageBytes,
                 kBlockHeaderSize);
  }
}

void PrintImages(const Report& report, std::FILE* out) {
  for (size_t i = 0; i < report.images.size(); ++i) {
    const BlockHeader& b = report.images[i];
    std::fprintf(out, "block %zu: id %u, size %llu, form %s, owner %p\n", i + 1, b.Id,
                 static_cast<unsigned long long>(b.Size), Form(b), b.Owner);
    std::fprintf(out, "  flags: %s\n", Flags(b).c_str());
    std::fprintf(out, "  head guard: %llu bytes, %s; tail guard: %llu bytes\n",
                 static_cast<unsigned long long>(b.HeadGuardSize), HeadGuardText(HeadGuardOf(b)),
                 static_cast<unsigned long long>(b.TailGuardSize));
    const std::string* line = report.LineOf(i);
    std::fprintf(out, "  record: ");
    if (line != nullptr) {
      std::fwrite(line->data(), 1, line->size(), out);
    } else {
      std::fputs("(none)", out);
    }
    std::fputc('\n', out);
  }
}


// "function  file:line", with what the record left empty said so.
std::string Site(const CallSite& site) {
  if (site.kind.empty()) return "(no text record)";
  std::string text = site.function.empty() ? "(function unknown)" : site.function;
  if (!site.file.empty()) text += "  " + site.file + ":" + std::to_string(site.line);
  return text;
}

}  // namespace

const char* HeadGuardText(HeadGuardState state) {
  switch (state) {
    case HeadGuardState::Intact: return "intact";
    case HeadGuardState::Damaged: return "damaged";
    case HeadGuardState::NotWritten: return "not written";
  }
  return "?";
}

void PrintBlocks(const ReportSet& set, std::FILE* out) {
  bool first = true;
  for (const Report& report : set.reports) {
    if (!report.Read()) continue;
    if (set.named) std::fprintf(out, "%sreport: %s\n", first ? "" : "\n", report.path.c_str());
    first = false;
    PrintImages(report, out);
    PrintLeftovers(report, out);
  }
}

void PrintSummary(const ReportSet& set, std::FILE* out) {
  for (const Report& report : set.reports) {
    if (!report.Read()) continue;
    std::fprintf(out, "report: %s (%s%s)\n", report.path.c_str(),
                 Plural(report.images.size(), "record", "records").c_str(),
                 report.Complete() ? "" : ", incomplete");
  }
  const std::vector<CallSite> sites = GroupByCallSite(set);
  size_t bytesWidth = 0, countWidth = 0, kindWidth = 0, moduleWidth = 0;
  for (const CallSite& site : sites) {
    bytesWidth = std::max(bytesWidth, Plural(site.bytes, "byte", "bytes").size());
    countWidth = std::max(countWidth, Plural(site.count, "record", "records").size());
    kindWidth = std::max(kindWidth, site.kind.size());
    moduleWidth = std::max(moduleWidth, site.module.size());
  }
  if (!sites.empty()) std::fprintf(out, "\ncall sites, most bytes first:\n");
  for (const CallSite& site : sites) {
    const std::string bytes = Plural(site.bytes, "byte", "bytes");
    const std::string count = Plural(site.count, "record", "records");
    std::fprintf(out, "  %*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(bytesWidth), bytes.c_str(),
                 static_cast<int>(countWidth), count.c_str(), static_cast<int>(kindWidth),
                 site.kind.c_str(), static_cast<int>(moduleWidth), site.module.c_str(),
                 Site(site).c_str());
  }
  const Totals totals = CountTotals(set);
  std::fprintf(out, "\ntotal: %s, %s, %s, %s\n",
               Plural(totals.records, "record", "records").c_str(),
               Plural(totals.bytes, "byte", "bytes").c_str(),
               Plural(totals.guardViolations, "guard violation", "guard violations").c_str(),
               Plural(totals.releasedAfterTeardown, "released after teardown",
                      "released after teardown").c_str());
}

}  // namespace report_reader
