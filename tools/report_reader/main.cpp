// report_reader: prints the blocks of ".mlk" leak reports, one per image,
// with the matching record of the text report beside it; --summary groups
// the records by call site, --json prints one JSON document instead.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "call_sites.h"
#include "cli_parse.h"
#include "json_view.h"
#include "reports.h"
#include "text_view.h"
#include "usage_errors.h"

namespace {

// The statuses are those of grep and diff, ordered by what a caller must
// act on first: 2 trouble (nothing or not everything could be read, or
// the command line was wrong), 3 a report is cut, 1 leaks found.
constexpr int kExitDone = 0;
constexpr int kExitLeaks = 1;
constexpr int kExitUnreadable = 2;  // also every usage error (cli_common::kExitUsage)
constexpr int kExitIncomplete = 3;
// main returns the status of ParseCommandLine unchanged, so the help text's "2 usage error" holds
// only while both constants are equal.
static_assert(kExitUnreadable == cli_common::kExitUsage);

// The named delimiter is needed because the text itself holds a parenthesis followed by a quote,
// in "record: (none)", which would end a plain raw string there. The key lists repeat what
// JsonDocument writes and the status list repeats the order of tests in ExitStatus, so a change to
// either must be made here too.
const char kFooter[] = R"footer(Each PATH is a .mlk report (its text records are read from PATH.log), its
text report (PATH.mlk.log, which stands for PATH.mlk), a directory, whose .mlk
files are read in name order (byte order), or - for one report on standard
input. Standard input carries the .mlk stream alone: its records are shown as
none (text view "record: (none)", JSON null fields). With more than one
report, or a directory, each report is named in the output.

A report cut by a crash is read up to the cut: every whole image is shown, the
bytes of an image cut short are counted but never shown as a block, and text
records that no image has are listed as such ("text records without an
image"), never paired with an invented image. A report is incomplete when its
.mlk ends inside an image or holds no image at all, or when its .log is out of
step with it (images without a record, records without an image, a last line
cut short); standard error then says "report incomplete" with the counts.

--summary groups the records of all reports by call site (kind, module,
function, file, line): one line per site with its bytes and its count, most
bytes first; equal bytes by count (more first), then by kind, module,
function, file and line in byte order. A totals line follows: records,
bytes, guard violations (MemoryAccessViolation records), records of blocks
released after teardown.

--json prints one object (schemaVersion 2; its JSON Schema is
tools/report_reader/report.schema.json in the source tree):
  files    [{path, read, error, complete, incomplete, records, cutImageBytes,
             textReport {path, found, lines, records, paired, cut},
             recordsWithoutImage [text]}]
  records  [{report (index into files), image (1-based), kind, module,
             function, file, line, id, size, form, owner, userAddress,
             rawAddress, headGuard {size, state, underrun},
             tailGuard {size, state, overrun}, releasedAfterTeardown, text}]
  groups   [{kind, module, function, file, line, count, bytes}], sorted as
           --summary sorts them
  totals   {files, unreadableFiles, incompleteFiles, records, bytes,
            guardViolations, releasedAfterTeardown, recordsWithoutImage}
totals.files counts every entry of files, read or not. Record fields taken
from the text record are null when an image has none. Addresses are
hexadecimal strings. headGuard.state: intact, damaged or not written (from
the image's bytes); tailGuard.state: damaged, not flagged or none (the tail
guard's bytes are not in the image). Every string is UTF-8: bytes of the
reports or paths that are not become U+FFFD, one for each invalid sequence.

--fail-on-leaks makes a leak or guard record (any whole image) exit 1, as a
CI job wants; a directory without .mlk files is then no error but holds no
report (a clean run writes none).

Exit status, the first that applies:
  2  usage error (nothing is read), or at least one path could not be read,
     is no report (foreign), or is a directory without .mlk files: each is
     named on standard error and the others are still reported
  3  a report is incomplete (cut by a crash, or its .log out of step)
  1  --fail-on-leaks, and a leak or guard record was read
  0  every path was read whole (and, with --fail-on-leaks, no record))footer";

// Each report gets at most one message, the first that applies, so a cut report without a text
// report is named only as incomplete. Messages go to standard error, which keeps the JSON or text
// on standard output clear of them.
void SayOnStandardError(const report_reader::ReportSet& set) {
  for (const report_reader::Report& report : set.reports) {
    if (!report.Read()) {
      std::fprintf(stderr, "report_reader: %s: %s\n", report.path.c_str(), report.error.c_str());
    } else if (!report.Complete()) {
      std::fprintf(stderr, "report_reader: %s: report incomplete: %s\n", report.path.c_str(),
                   report.IncompleteText().c_str());
    } else if (report.fromInput) {
      // This test must come before the one for a missing text report: standard input never finds
      // one either, and its textPath is left empty, so the message below would name nothing.
      std::fprintf(stderr, "report_reader: -: standard input has no text report; records "
                           "shown as none\n");
    } else if (!report.text.found) {
      // A missing text report is only mentioned. Complete() does not count it against the report,
      // so it does not change the exit status.
      std::fprintf(stderr, "report_reader: %s: no text report; records shown as none\n",
                   report.textPath.c_str());
    }
  }
  // LoadReports fills this list only when emptyDirectoryIsClean is set. Without that option an
  // empty directory is an unread report, and the loop above has already named it.
  for (const std::string& directory : set.emptyDirectories) {
    std::fprintf(stderr, "report_reader: %s: no report in the directory\n", directory.c_str());
  }
}

// The order of the tests is the precedence that the help text promises. With --fail-on-leaks, a
// set with one unreadable path, one cut report and ten leaks gives 2; without the unreadable path
// it gives 3; with whole reports only it gives 1.
int ExitStatus(const report_reader::ReportSet& set, bool failOnLeaks) {
  if (set.unreadable != 0) return kExitUnreadable;
  if (set.incomplete != 0) return kExitIncomplete;
  // Records are whole images, so an image without a text record counts as well. Without the flag,
  // leaks alone still end in 0.
  if (failOnLeaks && report_reader::CountTotals(set).records != 0) return kExitLeaks;
  return kExitDone;
}

}  // namespace

// Everything is loaded before anything is printed: the paths become one ReportSet, and the
// messages, the chosen view and the exit status are all drawn from that same set.
int main(int argc, char** argv) {
  CLI::App app("Reads the tracker's leak reports (.mlk files) back.", "report_reader");
  cli_common::AddVersionFlag(app);
  app.footer(kFooter);
  bool summary = false;
  bool json = false;
  bool failOnLeaks = false;
  std::vector<std::string> paths;
  CLI::Option* summaryFlag =
      app.add_flag("--summary", summary, "records grouped by call site, then the totals");
  // Giving both flags is a usage error, so the order of the branches that choose the view below
  // never decides between them.
  app.add_flag("--json", json, "one JSON document: files, records, groups, totals")
      ->excludes(summaryFlag);
  app.add_flag("--fail-on-leaks", failOnLeaks, "exit 1 when a leak or guard record is read");
  app.add_option("PATH", paths, ".mlk reports, their .log files, directories of them, or -")
      ->required();
  // Any status from zero up ends the program here, zero included; only a negative one means that
  // the options are filled in and the run goes on.
  if (const int status = cli_common::ParseCommandLine(app, argc, argv); status >= 0) return status;
  // The first "-" reads standard input to its end, so a second one would find nothing left. This
  // is checked before any path is loaded, as a usage error must read nothing.
  if (std::count(paths.begin(), paths.end(), "-") > 1) {
    return cli_common::ReportUsageError("report_reader", "standard input ('-') can be read once");
  }

  report_reader::LoadOptions options;
  // For a CI job a directory without reports is the expected result of a clean run, so the flag
  // that makes leaks fail also keeps such a directory from counting as unreadable, which would
  // give status 2.
  options.emptyDirectoryIsClean = failOnLeaks;
  const report_reader::ReportSet set = report_reader::LoadReports(paths, options);
  // The messages come before the report, so a reader of both streams learns first which paths are
  // missing from what follows.
  SayOnStandardError(set);
  if (json) {
    const std::string document = report_reader::JsonDocument(set);
    // The document already ends with its own newline, so it is written by length and nothing is
    // added.
    std::fwrite(document.data(), 1, document.size(), stdout);
  } else if (summary) {
    report_reader::PrintSummary(set, stdout);
  } else {
    report_reader::PrintBlocks(set, stdout);
  }
  std::fflush(stdout);
  return ExitStatus(set, failOnLeaks);
}
