// The reader's text output: every image with its record, or the summary
// by call site.
#pragma once

#include <cstdio>

#include "call_sites.h"
#include "reports.h"

namespace report_reader {

const char* HeadGuardText(HeadGuardState state);

// Each read report's images with their records, in file order. When the
// set is named, each report is opened by a "report: <path>" line and
// separated from the next by an empty line.
void PrintBlocks(const ReportSet& set, std::FILE* out);

// One "report: <path> (N records)" line per read report, the call sites
// by bytes, then the totals line.
void PrintSummary(const ReportSet& set, std::FILE* out);

}  // namespace report_reader
