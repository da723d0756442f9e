// Reading a leak report: the ".mlk" file as a sequence of 504-byte block
// header images, checked to be one, and the record lines of the text
// report beside it ("<file>.log").
//
// A report cut by a crash is a prefix of a whole one: every whole image
// before the cut is read, and the bytes of an image cut short are counted,
// never read as an image. A file whose images (or the start of a cut
// image) do not look like block headers is foreign and yields no image.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tracker/block_header.h"

namespace report_reader {

struct LoadResult {
  std::vector<BlockHeader> images;
  size_t cutBytes = 0;  // bytes of an image cut short at the end (0..503)
  std::string error;    // empty on success
};

// The images of `bytes`, or a clear error: an image without the header's
// signature or head guard size, or a cut image that does not start as a
// header does.
LoadResult ParseImages(const std::string& bytes);

// The images of the file at `path` (a regular file: a FIFO or a device is
// refused, never waited on), or of standard input for "-".
LoadResult LoadImages(const std::string& path);

struct RecordLines {
  bool found = false;              // the text report could be read (a regular file)
  std::vector<std::string> lines;  // whole lines without their "\r\n", in file order
  // The file ends inside a line: its text, which is no record.
  bool cut = false;
  std::string cutLine;
};

// The record lines of the text report; none when the file is missing.
// The banner and the blank line before it are no lines.
RecordLines LoadRecords(const std::string& textPath);

enum class HeadGuardState { Intact, Damaged, NotWritten };
// Unguarded blocks (TailGuard 0) never had their head guard written.
HeadGuardState HeadGuardOf(const BlockHeader& image);

}  // namespace report_reader
