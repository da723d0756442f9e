// MONITORREG over the registry store.
#include "monitor_registry.h"

#include <cstring>

namespace spooler_host {
namespace {

HKEY Key(HKEYMONITOR key) { return static_cast<HKEY>(key); }

struct RootOverride {
  HKEY Root = nullptr;
  std::u16string Name;
  std::u16string Text;
};
RootOverride gOverride;

// Compares in place: these functions are called across the monitor's C
// interface, where nothing may allocate and so throw.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool SameNameIgnoringCase(const std::u16string& a, LPCWSTR b) noexcept {
  if (b == nullptr) return false;
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (b[i] == 0 || Lower(a[i]) != Lower(b[i])) return false;
  }
  return b[i] == 0;
}

// Answers like RegQueryValueExW for a REG_SZ value held in memory.
LONG QueryOverride(PDWORD pType, PBYTE pData, PDWORD pcbData) {
  const DWORD bytes = static_cast<DWORD>((gOverride.Text.size() + 1) * sizeof(char16_t));
  if (pType != nullptr) *pType = REG_SZ;
  if (pcbData == nullptr) return pData == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  if (pData == nullptr) {
    *pcbData = bytes;
    return ERROR_SUCCESS;
  }
  if (*pcbData < bytes) {
    *pcbData = bytes;
    return ERROR_MORE_DATA;
  }
  std::memcpy(pData, gOverride.Text.c_str(), bytes);
  *pcbData = bytes;
  return ERROR_SUCCESS;
}

LONG CreateKey(HKEYMONITOR hcKey, LPCWSTR pszSubKey, DWORD dwOptions, REGSAM samDesired,
               PSECURITY_ATTRIBUTES pSecurityAttributes, PHKEYMONITOR phckResult,
               PDWORD pdwDisposition, HANDLE) {
  if (phckResult == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY result = nullptr;
  LONG status = RegCreateKeyExW(Key(hcKey), pszSubKey, 0, nullptr, dwOptions, samDesired,
                                pSecurityAttributes, &result, pdwDisposition);
  if (status == ERROR_SUCCESS) *phckResult = result;
  return status;
}

LONG OpenKey(HKEYMONITOR hcKey, LPCWSTR pszSubKey, REGSAM samDesired, PHKEYMONITOR phkResult,
             HANDLE) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY result = nullptr;
  LONG status = RegOpenKeyExW(Key(hcKey), pszSubKey, 0, samDesired, &result);
  if (status == ERROR_SUCCESS) *phkResult = result;
  return status;
}

LONG CloseKey(HKEYMONITOR hcKey, HANDLE) { return RegCloseKey(Key(hcKey)); }

LONG DeleteKey(HKEYMONITOR hcKey, LPCWSTR pszSubKey, HANDLE) {
  return RegDeleteKeyW(Key(hcKey), pszSubKey);
}

LONG EnumKey(HKEYMONITOR hcKey, DWORD dwIndex, LPWSTR pszName, PDWORD pcchName,
             PFILETIME pftLastWriteTime, HANDLE) {
  return RegEnumKeyExW(Key(hcKey), dwIndex, pszName, pcchName, nullptr, nullptr, nullptr,
                       pftLastWriteTime);
}

LONG QueryInfoKey(HKEYMONITOR hcKey, PDWORD pcSubKeys, PDWORD pcbKey, PDWORD pcValues,
                  PDWORD pcbValue, PDWORD pcbData, PDWORD pcbSecurityDescriptor,
                  PFILETIME pftLastWriteTime, HANDLE) {
  return RegQueryInfoKeyW(Key(hcKey), nullptr, nullptr, nullptr, pcSubKeys, pcbKey, nullptr,
                          pcValues, pcbValue, pcbData, pcbSecurityDescriptor, pftLastWriteTime);
}

LONG SetValue(HKEYMONITOR hcKey, LPCWSTR pszValue, DWORD dwType, const BYTE* pData, DWORD cbData,
              HANDLE) {
  return RegSetValueExW(Key(hcKey), pszValue, 0, dwType, pData, cbData);
}

LONG DeleteValue(HKEYMONITOR hcKey, LPCWSTR pszValue, HANDLE) {
  return RegDeleteValueW(Key(hcKey), pszValue);
}

LONG EnumValue(HKEYMONITOR hcKey, DWORD dwIndex, LPWSTR pszValue, PDWORD pcbValue, PDWORD pType,
               PBYTE pData, PDWORD pcbData, HANDLE) {
  return RegEnumValueW(Key(hcKey), dwIndex, pszValue, pcbValue, nullptr, pType, pData, pcbData);
}

LONG QueryValue(HKEYMONITOR hcKey, LPCWSTR pszValue, PDWORD pType, PBYTE pData, PDWORD pcbData,
                HANDLE) {
  if (gOverride.Root != nullptr && Key(hcKey) == gOverride.Root &&
      SameNameIgnoringCase(gOverride.Name, pszValue)) {
    return QueryOverride(pType, pData, pcbData);
  }
  return RegQueryValueExW(Key(hcKey), pszValue, nullptr, pType, pData, pcbData);
}

MONITORREG gTable = {
    sizeof(MONITORREG), CreateKey, OpenKey,  CloseKey,  DeleteKey,  EnumKey,
    QueryInfoKey,       SetValue,  DeleteValue, EnumValue, QueryValue,
};

}  // namespace

MONITORREG* HostMonitorReg() { return &gTable; }

void SetRootValueOverride(HKEY root, const std::u16string& valueName, const std::u16string& text) {
  gOverride.Root = valueName.empty() ? nullptr : root;
  gOverride.Name = valueName;
  gOverride.Text = text;
}

}  // namespace spooler_host
