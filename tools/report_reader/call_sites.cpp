// Grouping by call site and the totals.
#include "call_sites.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace report_reader {

std::vector<CallSite> GroupByCallSite(const ReportSet& set) {
  using Key = std::tuple<std::string, std::string, std::string, std::string, int64_t>;
  std::map<Key, CallSite> sites;
  for (const Report& report : set.reports) {
    for (size_t i = 0; i < report.images.size(); ++i) {
      const RecordFields* record = report.FieldsOf(i);
      Key key;
      if (record != nullptr) {
        key = {record->kind, record->module, record->function, record->file, record->line};
      }
      CallSite& site = sites[key];
      if (site.count == 0) {
        std::tie(site.kind, site.module, site.function, site.file, site.line) = key;
      }
      ++site.count;
      site.bytes += report.images[i].Size;
    }
  }
  std::vector<CallSite> ordered;
  for (auto& [key, site] : sites) ordered.push_back(site);
  // The map already holds the sites in key order; a stable sort by bytes,
  // then count, keeps that order among equals.
  std::stable_sort(ordered.begin(), ordered.end(), [](const CallSite& a, const CallSite& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.count > b.count;
  });
  return ordered;
}

Totals CountTotals(const ReportSet& set) {
  Totals totals;
  for (const Report& report : set.reports) {
    ++totals.files;
    if (!report.Read()) {
      ++totals.unreadable;
      continue;
    }
    if (!report.Complete()) ++totals.incomplete;
    totals.recordsWithoutImage += report.unpairedRecords.size();
    for (size_t i = 0; i < report.images.size(); ++i) {
      ++totals.records;
      totals.bytes += report.images[i].Size;
      const RecordFields* record = report.FieldsOf(i);
      // An image whose record is missing still tells a violation by its flags.
      const BlockHeader& image = report.images[i];
      const bool violation = record != nullptr ? record->kind == "MemoryAccessViolation"
                                               : image.Overrun != 0 || image.Underrun != 0;
      if (violation) ++totals.guardViolations;
      if (report.images[i].ReleasedAfterTeardown != 0) ++totals.releasedAfterTeardown;
    }
  }
  return totals;
}

}  // namespace report_reader
