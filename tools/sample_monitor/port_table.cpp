// The port table and its copy in the spooler's registry key.
//
// The registry is the record of truth across instances: a change is
// written there first and enters the in-memory table only when the write
// succeeded, so a failed update loses nothing and leaves the two in step.
#include "platform/errors.h"
#include "platform/registry.h"  // value types and access rights only: all access goes through MONITORREG
#include "sample_monitor.h"

namespace sample_monitor {
namespace {

const char16_t kPortsKey[] = u"Ports";
const char16_t kDirectoryValue[] = u"OutputDirectory";

MONITORREG& Reg(SampleMonitor& monitor) { return *monitor.Init.pMonitorReg; }

// A key opened through the spooler's functions, closed when the object goes,
// so that no way out of a function (a failed allocation included) leaves a
// key open.
class OpenedKey {
 public:
  explicit OpenedKey(SampleMonitor& monitor) : Monitor_(monitor) {}
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  ~OpenedKey() { Close(); }
  void Close() {
    if (Key_ != nullptr) Reg(Monitor_).fpCloseKey(Key_, Monitor_.Init.hSpooler);
    Key_ = nullptr;
  }
  HKEYMONITOR Get() const { return Key_; }
  PHKEYMONITOR Place() { return &Key_; }

 private:
  SampleMonitor& Monitor_;
  HKEYMONITOR Key_ = nullptr;
};

std::u16string PortKeyPath(const std::u16string& name) {
  return std::u16string(kPortsKey) + u"\\" + name;
}

// Reads one port's directory from its open key.
DWORD ReadDirectory(SampleMonitor& monitor, HKEYMONITOR portKey, std::u16string& directory) {
  MONITORREG& reg = Reg(monitor);
  char16_t buffer[1024] = {};
  DWORD type = 0;
  DWORD bytes = sizeof(buffer) - sizeof(char16_t);  // keeps a terminator in reserve
  LONG status = reg.fpQueryValue(portKey, kDirectoryValue, &type, reinterpret_cast<PBYTE>(buffer),
                                 &bytes, monitor.Init.hSpooler);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  directory.assign(buffer);
  return ERROR_SUCCESS;
}

bool IsAbsolute(const std::u16string& path) { return !path.empty() && path[0] == u'/'; }

}  // namespace

bool TextWithin(const BYTE* data, DWORD bytes, std::u16string& text) {
  if (data == nullptr) return false;
  const DWORD units = bytes / sizeof(char16_t);
  for (DWORD i = 0; i < units; ++i) {
    char16_t c;
    __builtin_memcpy(&c, data + i * sizeof(char16_t), sizeof(c));  // input may be unaligned
    if (c == u'\0') return true;
    text.push_back(c);
  }
  text.clear();
  return false;
}

DWORD ValidatePortName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxPortName) return ERROR_INVALID_NAME;
  for (char16_t c : name) {
    if (c == u'\\' || c == u'/' || c == u'|' || c < 0x20) return ERROR_INVALID_NAME;
  }
  return ERROR_SUCCESS;
}

DWORD ParsePortSpec(const std::u16string& spec, std::u16string& name, std::u16string& directory) {
  size_t bar = spec.find(u'|');
  if (bar == std::u16string::npos) return ERROR_INVALID_PARAMETER;
  name = spec.substr(0, bar);
  directory = spec.substr(bar + 1);
  DWORD status = ValidatePortName(name);
  if (status != ERROR_SUCCESS) return status;
  // Jobs are created relative to nothing the spooler controls (its current
  // directory), so only absolute directories are accepted.
  if (!IsAbsolute(directory)) return ERROR_INVALID_PARAMETER;
  if (directory.size() > 511) return ERROR_BAD_PATHNAME;
  return ERROR_SUCCESS;
}

DWORD LoadPorts(SampleMonitor& monitor) {
  MONITORREG& reg = Reg(monitor);
  HANDLE spooler = monitor.Init.hSpooler;
  OpenedKey portsKey(monitor);
  LONG status = reg.fpOpenKey(monitor.Init.hckRegistryRoot, kPortsKey, KEY_READ, portsKey.Place(),
                              spooler);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // no port added yet
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  for (DWORD index = 0;; ++index) {
    char16_t name[256] = {};
    DWORD chars = 256;
    status = reg.fpEnumKey(portsKey.Get(), index, name, &chars, nullptr, spooler);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    OpenedKey portKey(monitor);
    if (reg.fpOpenKey(portsKey.Get(), name, KEY_READ, portKey.Place(), spooler) != ERROR_SUCCESS) {
      continue;
    }
    std::u16string directory;
    // An entry without a usable directory (none, or a relative one written
    // by hand) cannot take a job; it is skipped rather than failing the
    // whole monitor.
    if (ReadDirectory(monitor, portKey.Get(), directory) == ERROR_SUCCESS && IsAbsolute(directory) &&
        ValidatePortName(name) == ERROR_SUCCESS) {
      monitor.Ports[name] = directory;
    }
  }
}

DWORD AddPortEntry(SampleMonitor& monitor, const std::u16string& name,
                   const std::u16string& directory) {
  // The table's entry and the key path are made first: once the registry
  // holds the port, nothing may fail before the table holds it too.
  std::map<std::u16string, std::u16string, NameLess> entry{{name, directory}};
  const std::u16string keyPath = PortKeyPath(name);
  std::lock_guard<std::mutex> hold(monitor.Lock);
  if (monitor.Ports.count(name) != 0) return ERROR_ALREADY_EXISTS;
  MONITORREG& reg = Reg(monitor);
  HANDLE spooler = monitor.Init.hSpooler;
  OpenedKey portKey(monitor);
  DWORD disposition = 0;
  LONG status = reg.fpCreateKey(monitor.Init.hckRegistryRoot, keyPath.c_str(),
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, portKey.Place(),
                                &disposition, spooler);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  const DWORD bytes = static_cast<DWORD>((directory.size() + 1) * sizeof(char16_t));
  status = reg.fpSetValue(portKey.Get(), kDirectoryValue, REG_SZ,
                          reinterpret_cast<const BYTE*>(directory.c_str()), bytes, spooler);
  portKey.Close();
  if (status != ERROR_SUCCESS) {
    // Without its directory the key would be a port that is skipped at the
    // next load; take it away again so that a retry starts clean.
    if (disposition == REG_CREATED_NEW_KEY) {
      reg.fpDeleteKey(monitor.Init.hckRegistryRoot, keyPath.c_str(), spooler);
    }
    return static_cast<DWORD>(status);
  }
  monitor.Ports.insert(entry.extract(entry.begin()));  // moves the node: no allocation
  return ERROR_SUCCESS;
}

DWORD SetPortDirectory(SampleMonitor& monitor, const std::u16string& name,
                       const std::u16string& directory) {
  std::u16string replacement = directory;  // copied before the registry changes
  std::lock_guard<std::mutex> hold(monitor.Lock);
  auto found = monitor.Ports.find(name);
  if (found == monitor.Ports.end()) return ERROR_UNKNOWN_PORT;
  MONITORREG& reg = Reg(monitor);
  HANDLE spooler = monitor.Init.hSpooler;
  OpenedKey portKey(monitor);
  LONG status = reg.fpOpenKey(monitor.Init.hckRegistryRoot, PortKeyPath(found->first).c_str(),
                              KEY_ALL_ACCESS, portKey.Place(), spooler);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  const DWORD bytes = static_cast<DWORD>((directory.size() + 1) * sizeof(char16_t));
  status = reg.fpSetValue(portKey.Get(), kDirectoryValue, REG_SZ,
                          reinterpret_cast<const BYTE*>(directory.c_str()), bytes, spooler);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  found->second.swap(replacement);
  return ERROR_SUCCESS;
}

DWORD DeletePortEntry(SampleMonitor& monitor, const std::u16string& name) {
  const std::u16string keyPath = PortKeyPath(name);
  std::lock_guard<std::mutex> hold(monitor.Lock);
  auto found = monitor.Ports.find(name);
  if (found == monitor.Ports.end()) return ERROR_UNKNOWN_PORT;
  LONG status = Reg(monitor).fpDeleteKey(monitor.Init.hckRegistryRoot, keyPath.c_str(),
                                         monitor.Init.hSpooler);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(status);
  monitor.Ports.erase(found);
  return ERROR_SUCCESS;
}

bool FindPort(SampleMonitor& monitor, const std::u16string& name, std::u16string* directory) {
  std::lock_guard<std::mutex> hold(monitor.Lock);
  auto found = monitor.Ports.find(name);
  if (found == monitor.Ports.end()) return false;
  if (directory != nullptr) *directory = found->second;
  return true;
}

}  // namespace sample_monitor
