// Records grouped by call site, and the totals of a run of the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reports.h"

namespace report_reader {

// A call site: the record's kind, module, function, file and line. Images
// without a record form one site with an empty kind and names.
struct CallSite {
  std::string kind, module, function, file;
  int64_t line = 0;
  uint64_t count = 0;
  uint64_t bytes = 0;  // the sum of the images' full Size fields
};

// Every call site of every read report, most bytes first; ties by count
// (more first), then by kind, module, function, file (byte order) and line.
std::vector<CallSite> GroupByCallSite(const ReportSet& set);

struct Totals {
  uint64_t files = 0;       // every entry of the set: read or not
  uint64_t unreadable = 0;  // entries that could not be read or are no report
  uint64_t incomplete = 0;  // read, but cut or out of step with their text report
  uint64_t records = 0, bytes = 0;  // whole images
  uint64_t guardViolations = 0;       // MemoryAccessViolation records
  uint64_t releasedAfterTeardown = 0; // images with the release flag
  uint64_t recordsWithoutImage = 0;   // text records that no image has
};

Totals CountTotals(const ReportSet& set);

}  // namespace report_reader
