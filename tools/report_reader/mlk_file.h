// Reading a leak report: the ".mlk" file as a sequence of 504-byte block
// header images, checked to be one, and the record lines of the text
// report beside it ("<file>.log").
#pragma once

#include <optional>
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

// The record lines of the text report (without their "\r\n"), in file
// order; none when the file is missing.
std::vector<std::string> LoadRecords(const std::string& textPath);

enum class HeadGuardState { Intact, Damaged, NotWritten };
// Unguarded blocks (TailGuard 0) never had their head guard written.
HeadGuardState HeadGuardOf(const BlockHeader& image);

}  // namespace report_reader
