// The reports of one run of the reader: the command line's paths expanded
// (a directory stands for its ".mlk" files in name order), each report
// loaded with its text records, and every image paired with its record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mlk_file.h"
#include "record_fields.h"

namespace report_reader {

struct Report {
  std::string path;
  std::string error;  // empty when the report was read
  std::vector<BlockHeader> images;
  std::string textPath;  // path + ".log"
  RecordLines text;
  std::vector<std::optional<RecordFields>> fields;  // one per text line
  std::vector<int> recordOf;                        // per image: text line index or -1

  bool Read() const { return error.empty(); }
  // The record line of image `i`, or null.
  const std::string* LineOf(size_t i) const {
    return recordOf[i] < 0 ? nullptr : &text.lines[recordOf[i]];
  }
  const RecordFields* FieldsOf(size_t i) const {
    return recordOf[i] < 0 ? nullptr : &*fields[recordOf[i]];
  }
};

struct ReportSet {
  std::vector<Report> reports;  // in command-line order, directories expanded
  bool named = false;           // several reports or a directory: name each one
  size_t unreadable = 0;
};

// Loads every report the paths name. A path that cannot be read, is no
// report, or is a directory without ".mlk" files becomes a Report with its
// error; the others are still loaded.
ReportSet LoadReports(const std::vector<std::string>& paths);

}  // namespace report_reader
