// Loading and checking of ".mlk" images and of their text records.
#include "mlk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

namespace report_reader {

namespace {

// Reads a report as a plain sequence of BlockHeader images and its companion text as one record
// per line. LoadImages reports failure through the error text of its result, which is empty on
// success. The images are copies of another process's memory, so the pointers in them are values
// to compare or print, not to follow.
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

// The whole content of `fd`; false with errno set when a read fails.
bool ReadAll(int fd, std::string& bytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

// Reads a named file, which must be a regular file: a FIFO or a device
// could hold the reader for ever or never end. The open does not wait for
// a FIFO's writer; the check is made on the descriptor that is read.
bool ReadRegularFile(const std::string& path, std::string& bytes, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  struct stat info;
  bool done = false;
  if (fstat(fd, &info) != 0) {
    error = std::string("cannot read: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = "cannot read: not a regular file";
  } else if (fcntl(fd, F_SETFL, 0) != 0 || !ReadAll(fd, bytes)) {
    error = std::string("cannot read: ") + std::strerror(errno);
  } else {
    done = true;
  }
  close(fd);
  return done;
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
  std::string bytes;
  LoadResult failed;
  if (path == "-") {
    if (!ReadAll(STDIN_FILENO, bytes)) {
      failed.error = std::string("cannot read standard input: ") + std::strerror(errno);
      return failed;
    }
    return ParseImages(bytes);
  }
  if (!ReadRegularFile(path, bytes, failed.error)) return failed;
  return ParseImages(bytes);
}

RecordLines LoadRecords(const std::string& textPath) {
  RecordLines records;
  std::string bytes;
  std::string unused;
  records.found = ReadRegularFile(textPath, bytes, unused);
  std::istringstream in(bytes);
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
  // A null TailGuard marks a block made without guards, whose head guard bytes mean nothing.
  if (image.TailGuard == nullptr) return HeadGuardState::NotWritten;
  for (uint8_t byte : image.HeadGuard) {
    if (byte != kGuardByte) return HeadGuardState::Damaged;
  }
  return HeadGuardState::Intact;
}

}  // namespace report_reader
