// The reader's JSON output: one object holding the reports read, their
// records with structured fields, the call sites and the totals.
#pragma once

#include <string>

#include "reports.h"

namespace report_reader {

inline constexpr int kJsonSchemaVersion = 1;

// The whole document, serialised. Bytes of the report files or paths that
// are not UTF-8 become U+FFFD, one replacement character for each invalid
// sequence, so the text is always valid UTF-8 JSON.
std::string JsonDocument(const ReportSet& set);

}  // namespace report_reader
