// File versions, so the service can say what a replacement did
// ("replaced: 1.0.0.0 -> 1.1.0.0") and which monitor printed a job.
//
// The service reads versions of files that clients name (an offered
// monitor), so the reading never opens anything but a regular file: the
// name is first taken as a bare reference (O_PATH), which opens nothing,
// and only a regular file is then opened, non-blocking, through that very
// reference. A FIFO, device, socket or directory at the name is never
// opened, so it can neither hold the service nor see it as a reader.
#pragma once

#include <cstdint>
#include <string>

namespace spooler_service {

enum class VersionProblem {
  None,        // the version was read
  Missing,     // no file has the name, or a directory on the way is missing
  NotRegular,  // a FIFO, socket, device or directory: never opened
  Unreadable,  // the service may not open or read it
  NoVersion,   // a regular file without a version resource
};

struct FileVersionNumber {
  bool Present = false;  // false: see Problem
  VersionProblem Problem = VersionProblem::Missing;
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

// What Problem means, in words ("is not a regular file").
const char* VersionProblemWords(VersionProblem problem);

FileVersionNumber ReadFileVersionNumber(const std::string& path);

}  // namespace spooler_service
