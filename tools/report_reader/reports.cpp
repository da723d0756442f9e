// Expanding the reader's paths, loading each report, and judging whether
// its two files agree.
#include "reports.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace report_reader {

namespace {

namespace fs = std::filesystem;

// The length test must come first: for a shorter text the unsigned subtraction would wrap round to
// a huge position.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The ".mlk" files directly inside `directory`, by name in byte order
// (std::string comparison), so the order does not depend on the locale;
// none, with `error` set, when the directory cannot be read.
std::vector<std::string> ReportsIn(const std::string& directory, std::string& error) {
  std::vector<std::string> names;
  std::error_code failure;
  fs::directory_iterator entries(directory, failure);
  // The error_code forms report a failure instead of throwing. A failure part of the way through
  // ends the loop, and the names found so far are dropped below, so a partly read directory is not
  // shown as a whole one.
  for (; !failure && entries != fs::directory_iterator(); entries.increment(failure)) {
    const std::string name = entries->path().filename().string();
    std::error_code ignored;
    // The entry's own error goes to a separate variable, so one that cannot be examined, such as a
    // dangling link, is skipped without failing the directory.
    if (EndsWith(name, ".mlk") && entries->is_regular_file(ignored)) names.push_back(name);
  }
  if (failure) {
    error = "cannot read directory: " + failure.message();
    return {};
  }
  std::sort(names.begin(), names.end());
  std::string prefix = directory;
  if (!EndsWith(prefix, "/")) prefix += '/';
  for (std::string& name : names) name = prefix + name;
  return names;
}

// The text report's records and their pairing with the images.
void PairText(Report& report) {
  // Lines that are no record are stored too, as empty entries. This keeps one index valid for
  // text.lines, fields and the values in recordOf.
  for (const std::string& line : report.text.lines) report.fields.push_back(ParseRecord(line));
  report.recordOf = PairRecords(report.images, report.fields);
  std::vector<bool> paired(report.fields.size(), false);
  for (const int line : report.recordOf) {
    if (line >= 0) paired[line] = true;
  }
  for (size_t i = 0; i < report.fields.size(); ++i) {
    // A line that did not parse is neither counted nor listed as unpaired, so stray text does not
    // make a report incomplete.
    if (!report.fields[i]) continue;
    ++report.textRecords;
    if (!paired[i]) report.unpairedRecords.push_back(i);
  }
}

Report Load(const std::string& path) {
  Report report;
  report.path = path;
  report.fromInput = path == "-";
  LoadResult loaded = LoadImages(path);
  report.error = loaded.error;
  report.images = std::move(loaded.images);
  report.cutImageBytes = loaded.cutBytes;
  // The text report is not looked at when the images could not be read, as there is nothing to
  // pair it with.
  if (!report.Read()) return report;
  if (!report.fromInput) {
    report.textPath = path + ".log";
    report.text = LoadRecords(report.textPath);
  }
  // This also runs without any text lines, as for standard input, because recordOf must have an
  // entry for each image; all of them are then -1.
  PairText(report);
  return report;
}

// The binary report a path names: a text report's path ("x.mlk.log")
// stands for its binary report ("x.mlk").
std::string BinaryReportOf(const std::string& path) {
  // Only the ".log" is cut off: "run.mlk.log" has 11 characters and the first 7 give "run.mlk".
  // Load adds the ending again to find the text report.
  if (EndsWith(path, ".mlk.log")) return path.substr(0, path.size() - 4);
  return path;
}

}  // namespace

size_t Report::PairedRecords() const {
  return static_cast<size_t>(std::count_if(recordOf.begin(), recordOf.end(),
                                           [](int line) { return line >= 0; }));
}

bool Report::Complete() const {
  // A file without a single whole image is incomplete even when it is empty and was read without
  // an error.
  if (!Read() || cutImageBytes != 0 || images.empty()) return false;
  // This must come before the pairing is judged: without a text report no image has a record, and
  // every such report would count as out of step.
  if (!text.found) return true;
  return ImagesWithoutRecord() == 0 && unpairedRecords.empty() && !text.cut;
}

// Puts the counts into one line, for example "3 whole images, then a cut image of 100 bytes; 3
// text records, 3 of them with their image". The local text hides the member of the same name,
// hence this->text below.
std::string Report::IncompleteText() const {
  std::string text = Counted(images.size(), "whole image", "whole images");
  if (cutImageBytes != 0) {
    text += ", then a cut image of " + Counted(cutImageBytes, "byte", "bytes");
  }
  if (!this->text.found) return text + "; no text report";
  text += "; " + Counted(textRecords, "text record", "text records") + ", " +
          std::to_string(PairedRecords()) + " of them with their image";
  if (ImagesWithoutRecord() != 0) {
    text += ", " + Counted(ImagesWithoutRecord(), "image", "images") + " without a record";
  }
  if (!unpairedRecords.empty()) {
    text += ", " + Counted(unpairedRecords.size(), "record", "records") + " without an image";
  }
  if (this->text.cut) text += ", the text report ends inside a line";
  return text;
}

ReportSet LoadReports(const std::vector<std::string>& paths, const LoadOptions& options) {
  ReportSet set;
  set.named = paths.size() > 1;
  for (const std::string& given : paths) {
    const std::string path = BinaryReportOf(given);
    std::error_code ignored;
    // A path that does not exist is no directory either, so it goes to Load, which records why it
    // cannot be read.
    if (path == "-" || !fs::is_directory(path, ignored)) {
      set.reports.push_back(Load(path));
      continue;
    }
    // Set even when the directory holds a single report, since the caller did not name that file
    // and the output has to.
    set.named = true;
    std::string error;
    const std::vector<std::string> files = ReportsIn(path, error);
    if (error.empty() && files.empty()) {
      if (options.emptyDirectoryIsClean) {
        set.emptyDirectories.push_back(path);
        continue;
      }
      error = "directory holds no .mlk file";
    }
    // A directory that fails becomes a report with an error and no images, so the messages, the
    // views and the count below need no case of their own for it. files is empty then, and the
    // loop after this adds nothing.
    if (!error.empty()) {
      Report failed;
      failed.path = path;
      failed.error = error;
      set.reports.push_back(std::move(failed));
    }
    for (const std::string& file : files) set.reports.push_back(Load(file));
  }
  // Complete() is also false for an unread report, so Read() is tested first and each report is
  // counted at most once.
  for (const Report& report : set.reports) {
    if (!report.Read()) {
      ++set.unreadable;
    } else if (!report.Complete()) {
      ++set.incomplete;
    }
  }
  return set;
}

}  // namespace report_reader
