// Reading a file's version from its version resource.
#include "monitor_file.h"

#include <cstring>
#include <vector>

#include "host_text.h"
#include "platform/files.h"
#include "platform/version_resource.h"

namespace spooler_service {

std::string FileVersionNumber::Text() const {
  if (!Present) return "(no version)";
  return std::to_string(Ms >> 16) + "." + std::to_string(Ms & 0xFFFF) + "." +
         std::to_string(Ls >> 16) + "." + std::to_string(Ls & 0xFFFF);
}

FileVersionNumber ReadFileVersionNumber(const std::string& path) {
  FileVersionNumber version;
  const std::u16string wide = spooler_host::Wide(path);
  DWORD unused = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &unused);
  if (size < 8) return version;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) return version;
  uint16_t valueLength = 0;
  std::memcpy(&valueLength, block.data() + 2, sizeof(valueLength));
  if (valueLength == 0) return version;
  // The fixed information follows the NUL-terminated key, after alignment.
  size_t at = 6;
  while (at + 1 < size && (block[at] != 0 || block[at + 1] != 0)) at += 2;
  for (; at + 16 <= size; ++at) {
    uint32_t word = 0;
    std::memcpy(&word, block.data() + at, sizeof(word));
    if (word != VS_FFI_SIGNATURE) continue;
    std::memcpy(&version.Ms, block.data() + at + 8, sizeof(version.Ms));
    std::memcpy(&version.Ls, block.data() + at + 12, sizeof(version.Ls));
    version.Present = true;
    break;
  }
  return version;
}

}  // namespace spooler_service
