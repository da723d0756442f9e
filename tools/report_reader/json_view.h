// The reader's JSON output: one object holding the reports read, their
// records with structured fields, the call sites and the totals.
#pragma once

#include <string>

#include "reports.h"

namespace report_reader {

// 2: totals.files counts every entry of files[], read or not; files[]
// says whether each report is complete; totals count the incomplete ones.
inline constexpr int kJsonSchemaVersion = 2;

// The whole document, serialised. Bytes of the report files or paths that
// are not UTF-8 become U+FFFD, one replacement character for each invalid
// sequence, so the text is always valid UTF-8 JSON.
std::string JsonDocument(const ReportSet& set);

}  // namespace report_reader
