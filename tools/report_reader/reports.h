// The reports of one run of the reader: the command line's paths expanded
// (a directory stands for its ".mlk" files in name order, a text report's
// path for the binary report it belongs to, "-" for standard input), each
// report loaded with its text records, every image paired with its
// record, and whether the two files agree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mlk_file.h"
#include "record_fields.h"

namespace report_reader {

struct Report {
  std::string path;   // the binary report, or "-"
  std::string error;  // empty when the report was read
  std::vector<BlockHeader> images;  // every whole image
  size_t cutImageBytes = 0;         // bytes of an image cut short after them
  bool fromInput = false;           // read from standard input: no text report
  std::string textPath;             // path + ".log"; empty for standard input
  RecordLines text;
  std::vector<std::optional<RecordFields>> fields;  // one per text line
  std::vector<int> recordOf;                        // per image: text line index or -1
  size_t textRecords = 0;               // text lines that are records
  std::vector<size_t> unpairedRecords;  // text lines that are records of no image

  bool Read() const { return error.empty(); }
  size_t PairedRecords() const;
  size_t ImagesWithoutRecord() const { return images.size() - PairedRecords(); }
  // Read, and nothing is missing on either side: no cut image, at least
  // one image, and (when the text report exists) every image with its
  // record, every record with its image, no cut line. A report without
  // its text report (standard input, or a missing file) is complete when
  // its images are.
  bool Complete() const;
  // The counts that say why the report is not complete.
  std::string IncompleteText() const;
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
  size_t incomplete = 0;
  // Directories without a report, when they are not counted as errors.
  std::vector<std::string> emptyDirectories;
};

struct LoadOptions {
  // A directory without ".mlk" files holds no report rather than being an
  // error: where a clean run writes no report, as in a CI job.
  bool emptyDirectoryIsClean = false;
};

// Loads every report the paths name. A path that cannot be read, is no
// report, or is a directory without ".mlk" files (unless the options
// say otherwise) becomes a Report with its error; the others are still
// loaded. At most one path may be "-".
ReportSet LoadReports(const std::vector<std::string>& paths, const LoadOptions& options = {});

}  // namespace report_reader
