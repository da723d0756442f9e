// report_reader: prints the blocks of ".mlk" leak reports, one per image,
// with the matching record of the text report beside it; --summary groups
// the records by call site, --json prints one JSON document instead.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "json_view.h"
#include "portshim_version.h"
#include "reports.h"
#include "text_view.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitUsage = 1;
constexpr int kExitUnreadable = 2;

const char kFooter[] = R"(Each PATH is a .mlk report (its text records are read from PATH.log) or a
directory, whose .mlk files are read in name order (byte order). With more
than one report, or a directory, each report is named in the output.

--summary groups the records of all reports by call site (kind, module,
function, file, line): one line per site with its bytes and its count, most
bytes first; equal bytes by count (more first), then by kind, module,
function, file and line in byte order. A totals line follows: records,
bytes, guard violations (MemoryAccessViolation records), records of blocks
released after teardown.

--json prints one object (schemaVersion 1):
  files    [{path, read, error, records, textReport {path, found, lines}}]
  records  [{report (index into files), image (1-based), kind, module,
             function, file, line, id, size, form, owner, userAddress,
             rawAddress, headGuard {size, state, underrun},
             tailGuard {size, state, overrun}, releasedAfterTeardown, text}]
  groups   [{kind, module, function, file, line, count, bytes}], sorted as
           --summary sorts them
  totals   {files, unreadableFiles, records, bytes, guardViolations,
            releasedAfterTeardown}
Record fields taken from the text record are null when an image has none.
Addresses are hexadecimal strings. headGuard.state: intact, damaged or not
written (from the image's bytes); tailGuard.state: damaged, not flagged or
none (the tail guard's bytes are not in the image). Every string is UTF-8:
bytes of the reports or paths that are not become U+FFFD, one for each
invalid sequence.

Exit status: 0 every path was read; 1 usage error (nothing is read);
2 at least one path could not be read, is no report (truncated or foreign)
or is a directory without .mlk files: each is named on standard error and
the others are still reported.)";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Reads the tracker's leak reports (.mlk files) back.", "report_reader");
  app.set_version_flag("--version", "report_reader " PORTSHIM_VERSION_STRING);
  app.footer(kFooter);
  bool summary = false;
  bool json = false;
  std::vector<std::string> paths;
  CLI::Option* summaryFlag =
      app.add_flag("--summary", summary, "records grouped by call site, then the totals");
  app.add_flag("--json", json, "one JSON document: files, records, groups, totals")
      ->excludes(summaryFlag);
  app.add_option("PATH", paths, ".mlk report files or directories of them")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version go to standard output with status 0; a usage error
    // goes to standard error.
    const int code = app.exit(e, std::cout, std::cerr);
    return code == 0 ? kExitDone : kExitUsage;
  }

  const report_reader::ReportSet set = report_reader::LoadReports(paths);
  for (const report_reader::Report& report : set.reports) {
    if (!report.Read()) {
      std::fprintf(stderr, "report_reader: %s: %s\n", report.path.c_str(), report.error.c_str());
    } else if (!report.text.found) {
      std::fprintf(stderr, "report_reader: %s: no text report; records shown as none\n",
                   report.textPath.c_str());
    }
  }
  if (json) {
    const std::string document = report_reader::JsonDocument(set);
    std::fwrite(document.data(), 1, document.size(), stdout);
  } else if (summary) {
    report_reader::PrintSummary(set, stdout);
  } else {
    report_reader::PrintBlocks(set, stdout);
  }
  return set.unreadable == 0 ? kExitDone : kExitUnreadable;
}
