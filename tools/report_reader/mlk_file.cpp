// Loading and checking of ".mlk" images and of their text records.
#include "mlk_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace report_reader {

namespace {

std::string ImageError(std::size_t index, const char* what, unsigned long long value) {
  std::ostringstream text;
  text << "foreign file: image " << index + 1 << " has " << what << " " << value;
  return text.str();
}

}  // namespace

LoadResult LoadImages(const std::string& path) {
  LoadResult result;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.error = std::string("cannot read: ") + std::strerror(errno);
    return result;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  if (data.empty()) {
    result.error = "truncated or foreign file: 0 bytes holds no block image";
    return result;
  }
  if (data.size() % kBlockHeaderSize != 0) {
    result.error = "truncated or foreign file: " + std::to_string(data.size()) +
                   " bytes is not a multiple of " + std::to_string(kBlockHeaderSize);
    return result;
  }
  for (std::size_t offset = 0; offset < data.size(); offset += kBlockHeaderSize) {
    BlockHeader image;
    std::memcpy(&image, data.data() + offset, kBlockHeaderSize);
    const std::size_t index = offset / kBlockHeaderSize;
    if (image.Signature != kHeaderSignature) {
      result.error = ImageError(index, "signature", image.Signature);
    } else if (image.HeadGuardSize != kGuardSize) {
      result.error = ImageError(index, "head guard size", image.HeadGuardSize);
    }
    if (!result.error.empty()) {
      result.images.clear();
      return result;
    }
    result.images.push_back(image);
  }
  return result;
}

RecordLines LoadRecords(const std::string& textPath) {
  RecordLines records;
  std::ifstream in(textPath, std::ios::binary);
  records.found = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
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
