// Reading a file's version from its version resource, opening nothing but
// a regular file.
#include "monitor_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host_text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/version_resource.h"

namespace spooler_service {
namespace {

// A reference to the name that opens no file (O_PATH), when the name is a
// regular file; -1 with `problem` otherwise.
int RegularReference(const std::string& path, VersionProblem& problem) {
  const int reference = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (reference < 0) {
    problem = (errno == ENOENT || errno == ENOTDIR) ? VersionProblem::Missing
                                                     : VersionProblem::Unreadable;
    return -1;
  }
  struct stat status {};
  if (fstat(reference, &status) != 0) {
    problem = VersionProblem::Unreadable;
    close(reference);
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    problem = VersionProblem::NotRegular;
    close(reference);
    return -1;
  }
  return reference;
}

HANDLE OpenForReading(const std::string& name) {
  return CreateFileW(spooler_host::Wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The file behind the reference, opened for reading through the platform
// layer, whose open never blocks; refused unless it is a regular file.
// Without /proc the name is opened again, and what it names then must
// still be a regular file.
HANDLE OpenThroughReference(int reference, const std::string& path, VersionProblem& problem) {
  HANDLE file = OpenForReading("/proc/self/fd/" + std::to_string(reference));
  if ((file == INVALID_HANDLE_VALUE || file == nullptr) &&
      (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
    file = OpenForReading(path);
  }
  if (file == INVALID_HANDLE_VALUE || file == nullptr) {
    problem = VersionProblem::Unreadable;
    return INVALID_HANDLE_VALUE;
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    problem = VersionProblem::NotRegular;
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// The fixed information's two version words, from a version block.
bool FixedVersion(const std::vector<BYTE>& block, FileVersionNumber& version) {
  const size_t size = block.size();
  uint16_t valueLength = 0;
  std::memcpy(&valueLength, block.data() + 2, sizeof(valueLength));
  if (valueLength == 0) return false;
  // The fixed information follows the NUL-terminated key, after alignment.
  size_t at = 6;
  while (at + 1 < size && (block[at] != 0 || block[at + 1] != 0)) at += 2;
  for (; at + 16 <= size; ++at) {
    uint32_t word = 0;
    std::memcpy(&word, block.data() + at, sizeof(word));
    if (word != VS_FFI_SIGNATURE) continue;
    std::memcpy(&version.Ms, block.data() + at + 8, sizeof(version.Ms));
    std::memcpy(&version.Ls, block.data() + at + 12, sizeof(version.Ls));
    return true;
  }
  return false;
}

}  // namespace

std::string FileVersionNumber::Text() const {
  if (!Present) return "(no version)";
  return std::to_string(Ms >> 16) + "." + std::to_string(Ms & 0xFFFF) + "." +
         std::to_string(Ls >> 16) + "." + std::to_string(Ls & 0xFFFF);
}

const char* VersionProblemWords(VersionProblem problem) {
  switch (problem) {
    case VersionProblem::None: return "has a version";
    case VersionProblem::Missing: return "is missing";
    case VersionProblem::NotRegular:
      return "is not a regular file (a FIFO, socket, device or directory is never opened)";
    case VersionProblem::Unreadable: return "cannot be read by the service";
    case VersionProblem::NoVersion: return "has no version resource";
  }
  return "cannot be used";
}

FileVersionNumber ReadFileVersionNumber(const std::string& path) {
  FileVersionNumber version;
  const int reference = RegularReference(path, version.Problem);
  if (reference < 0) return version;
  HANDLE file = OpenThroughReference(reference, path, version.Problem);
  close(reference);
  if (file == INVALID_HANDLE_VALUE) return version;
  const DWORD size = GetFileVersionInfoSizeByHandle(file);
  std::vector<BYTE> block(size >= 8 ? size : 0);
  const bool read = size >= 8 && GetFileVersionInfoByHandle(file, size, block.data());
  const DWORD error = read ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  if (!read) {
    version.Problem = error == ERROR_ACCESS_DENIED ? VersionProblem::Unreadable
                                                   : VersionProblem::NoVersion;
    return version;
  }
  if (!FixedVersion(block, version)) {
    version.Problem = VersionProblem::NoVersion;
    return version;
  }
  version.Present = true;
  version.Problem = VersionProblem::None;
  return version;
}

}  // namespace spooler_service
