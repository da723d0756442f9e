// Expanding the reader's paths and loading each report.
#include "reports.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace report_reader {

namespace {

namespace fs = std::filesystem;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The ".mlk" files directly inside `directory`, by name in byte order
// (std::string comparison), so the order does not depend on the locale.
std::vector<std::string> ReportsIn(const std::string& directory, std::string& error) {
  std::vector<std::string> names;
  std::error_code failure;
  fs::directory_iterator entries(directory, failure);
  for (; !failure && entries != fs::directory_iterator(); entries.increment(failure)) {
    const std::string name = entries->path().filename().string();
    std::error_code ignored;
    if (EndsWith(name, ".mlk") && entries->is_regular_file(ignored)) names.push_back(name);
  }
  if (failure) {
    error = "cannot read directory: " + failure.message();
    return {};
  }
  if (names.empty()) error = "directory holds no .mlk file";
  std::sort(names.begin(), names.end());
  std::string prefix = directory;
  if (!EndsWith(prefix, "/")) prefix += '/';
  for (std::string& name : names) name = prefix + name;
  return names;
}

Report Load(const std::string& path) {
  Report report;
  report.path = path;
  LoadResult loaded = LoadImages(path);
  report.error = loaded.error;
  report.images = std::move(loaded.images);
  if (!report.Read()) return report;
  report.textPath = path + ".log";
  report.text = LoadRecords(report.textPath);
  for (const std::string& line : report.text.lines) report.fields.push_back(ParseRecord(line));
  report.recordOf = PairRecords(report.images, report.fields);
  return report;
}

}  // namespace

ReportSet LoadReports(const std::vector<std::string>& paths) {
  ReportSet set;
  set.named = paths.size() > 1;
  for (const std::string& path : paths) {
    std::error_code ignored;
    if (!fs::is_directory(path, ignored)) {
      set.reports.push_back(Load(path));
      continue;
    }
    set.named = true;
    std::string error;
    const std::vector<std::string> files = ReportsIn(path, error);
    if (!error.empty()) {
      Report failed;
      failed.path = path;
      failed.error = error;
      set.reports.push_back(std::move(failed));
    }
    for (const std::string& file : files) set.reports.push_back(Load(file));
  }
  for (const Report& report : set.reports) set.unreadable += report.Read() ? 0 : 1;
  return set;
}

}  // namespace report_reader
