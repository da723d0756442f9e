// Loading and checking of ".mlk" images and of their text records.
#include "mlk_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace report_reader {

namespace {

std::string ImageError(std::size_t index, const char* what, unsigned long long value) {
  std::ostringstream text;
  text << "foreign file: image " << index + 1 << " has " << what << " " << value;
  return text.str();
}

// The error of the image (whole or cut) at `offset`, or an empty text. A
// cut image is judged by the fields its bytes hold.
std::string CheckImage(const std::string& data, std::size_t offset) {
  const std::size_t index = offset / kBlockHeaderSize;
  const std::size_t available = data.size() - offset;
  const auto signature = static_cast<uint8_t>(data[offset]);
  if (signature != kHeaderSignature) return ImageError(index, "signature", signature);
  const std::size_t guardField = offsetof(BlockHeader, HeadGuardSize);
  if (available >= guardField + sizeof(uint64_t)) {
    uint64_t guardSize = 0;
    std::memcpy(&guardSize, data.data() + offset + guardField, sizeof guardSize);
    if (guardSize != kGuardSize) return ImageError(index, "head guard size", guardSize);
  }
  return "";
}

}  // namespace

LoadResult ParseImages(const std::string& data) {
  LoadResult result;
  for (std::size_t offset = 0; offset < data.size(); offset += kBlockHeaderSize) {
    result.error = CheckImage(data, offset);
    if (!result.error.empty()) {
      result.images.clear();
      return result;
    }
    if (data.size() - offset < kBlockHeaderSize) {
      result.cutBytes = data.size() - offset;
      break;
    }
    BlockHeader image;
    std::memcpy(&image, data.data() + offset, kBlockHeaderSize);
    result.images.push_back(image);
  }
  return result;
}

LoadResult LoadImages(const std::string& path) {
  std::ostringstream bytes;
  if (path == "-") {
    bytes << std::cin.rdbuf();
    if (std::cin.bad()) {
      LoadResult failed;
      failed.error = std::string("cannot read standard input: ") + std::strerror(errno);
      return failed;
    }
    return ParseImages(bytes.str());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LoadResult failed;
    failed.error = std::string("cannot read: ") + std::strerror(errno);
    return failed;
  }
  bytes << in.rdbuf();
  if (in.bad()) {
    LoadResult failed;
    failed.error = std::string("cannot read: ") + std::strerror(errno);
    return failed;
  }
  return ParseImages(bytes.str());
}

RecordLines LoadRecords(const std::string& textPath) {
  RecordLines records;
  std::ifstream in(textPath, std::ios::binary);
  records.found = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    // getline stops at the end of the file as well as at '\n': a last line
    // without its line end was cut while it was written.
    if (in.eof()) {
      records.cut = true;
      records.cutLine = line;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The banner and the blank line before it are no records.
    if (line.empty() || line.rfind("*******", 0) == 0) continue;
    records.lines.push_back(line);
  }
  return records;
}

HeadGuardState HeadGuardOf(const BlockHeader& image) {
  if (image.TailGuard == nullptr) return HeadGuardState::NotWritten;
  for (uint8_t byte : image.HeadGuard) {
    if (byte != kGuardByte) return HeadGuardState::Damaged;
  }
  return HeadGuardState::Intact;
}

}  // namespace report_reader
