// The spooler side that the benchmarks hand the shim: a registry that holds
// one value, PM, naming the benchmark's own monitor by its full path (every
// other value is absent), and a monitor-initialisation record over it.
#pragma once

#include <cstring>
#include <string>

#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/strings.h"

namespace bench {

// The path PM answers; set it before the shim is initialised.
inline std::u16string& MonitorPathValue() {
  static std::u16string path;
  return path;
}

inline LONG QueryPmValue(HKEYMONITOR, LPCWSTR pszValue, PDWORD pType, PBYTE pData, PDWORD pcbData,
                         HANDLE) {
  if (pszValue == nullptr || WideCompare(pszValue, u"PM") != 0) return ERROR_FILE_NOT_FOUND;
  if (pcbData == nullptr) return ERROR_INVALID_PARAMETER;
  const std::u16string& path = MonitorPathValue();
  const DWORD bytes = static_cast<DWORD>((path.size() + 1) * sizeof(char16_t));
  const DWORD room = *pcbData;
  *pcbData = bytes;
  if (pType != nullptr) *pType = REG_SZ;
  if (pData == nullptr) return ERROR_SUCCESS;
  if (room < bytes) return ERROR_MORE_DATA;
  std::memcpy(pData, path.c_str(), bytes);
  return ERROR_SUCCESS;
}

// A record whose registry root and callbacks live as long as the program.
inline MONITORINIT PmOnlyInit() {
  static int rootTarget = 0;
  static MONITORREG registry = [] {
    MONITORREG reg{};
    reg.cbSize = sizeof(MONITORREG);
    reg.fpQueryValue = QueryPmValue;
    return reg;
  }();
  MONITORINIT init{};
  init.cbSize = sizeof(MONITORINIT);
  init.hckRegistryRoot = &rootTarget;
  init.pMonitorReg = &registry;
  init.bLocal = TRUE;
  return init;
}

}  // namespace bench
