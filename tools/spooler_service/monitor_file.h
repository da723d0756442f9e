// File versions, so the service can say what a replacement did
// ("replaced: 1.0.0.0 -> 1.1.0.0").
#pragma once

#include <cstdint>
#include <string>

namespace spooler_service {

struct FileVersionNumber {
  bool Present = false;  // false: no file, or no version resource in it
  uint32_t Ms = 0;
  uint32_t Ls = 0;

  std::string Text() const;  // "1.1.0.0", or "(no version)"
  // The order in which the shim decides: the high word first, unsigned.
  bool NewerThan(const FileVersionNumber& other) const {
    return Ms > other.Ms || (Ms == other.Ms && Ls > other.Ls);
  }
  bool operator==(const FileVersionNumber& other) const {
    return Present == other.Present && Ms == other.Ms && Ls == other.Ls;
  }
};

FileVersionNumber ReadFileVersionNumber(const std::string& path);

}  // namespace spooler_service
