// Finding the running monitor file and reading file versions.
#include "monitor_file.h"

#include <cstring>
#include <filesystem>
#include <vector>

#include "host_text.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/version_resource.h"

namespace spooler_service {
namespace {

const char kMonitorsKey[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\";
const char kDefaultMonitorFile[] = "KVMONIMP.DLL";

std::string ConfiguredFile(const spooler_host::SessionOptions& options) {
  std::string name = kDefaultMonitorFile;
  HKEY key = nullptr;
  const std::u16string keyPath = spooler_host::Wide(kMonitorsKey + options.MonitorName);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char16_t buffer[512] = {};
    DWORD bytes = sizeof(buffer) - sizeof(char16_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, u"PM", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &bytes) ==
            ERROR_SUCCESS &&
        buffer[0] != 0) {
      name = spooler_host::Narrow(std::u16string(buffer));
    }
    RegCloseKey(key);
  }
  return name.find('/') == std::string::npos ? options.BinDir + "/" + name : name;
}

}  // namespace

std::string RunningMonitorFile(const spooler_host::SessionOptions& options) {
  const std::string configured = ConfiguredFile(options);
  if (options.WorkDir.empty()) return configured;
  return options.WorkDir + "/" + std::filesystem::path(configured).filename().string();
}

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
