// Reading a leak report: the ".mlk" file as a sequence of 504-byte block
// header images, checked to be one, and the record lines of the text
// report beside it ("<file>.log").
#pragma once

#include <string>
#include <vector>

#include "tracker/block_header.h"

namespace report_reader {

struct LoadResult {
  std::vector<BlockHeader> images;
  std::string error;  // empty on success
};

// All images of `path`, or a clear error: an unreadable file, a size that
// is no positive multiple of 504, an image without the header's signature
// or head guard size.
LoadResult LoadImages(const std::string& path);

struct RecordLines {
  bool found = false;              // the text report could be opened
  std::vector<std::string> lines;  // without their "\r\n", in file order
};

// The record lines of the text report; none when the file is missing.
RecordLines LoadRecords(const std::string& textPath);

enum class HeadGuardState { Intact, Damaged, NotWritten };
// Unguarded blocks (TailGuard 0) never had their head guard written.
HeadGuardState HeadGuardOf(const BlockHeader& image);

}  // namespace report_reader
