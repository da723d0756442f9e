// The Reg* operations of the registry store.
//
// A key handle names a hive and a path; it holds no file and no lock, so
// that every operation reads the hive as it is on disk now and a handle
// stays cheap to keep. The W and A forms convert their names to UTF-8 and
// share one implementation each.
#include "platform/registry.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "platform/faults.h"
#include "platform/registry_file.h"
#include "platform/registry_text.h"
#include "platform/strings.h"
#include "platform/thread_text.h"

struct RegistryKeyOpaque {
  uint32_t Tag;
  registry::HiveId Hive;
  REGSAM Access;
  char Path[1];  // NUL-terminated, allocated to its length
};

namespace registry {
namespace {

constexpr uint32_t kKeyTag = 0x4B455931;  // "KEY1"
constexpr REGSAM kDelete = 0x00010000u;

// What a handle stands for, whether a root or an opened key.
struct KeyRef {
  HiveId Hive;
  std::string Path;
  REGSAM Access;
};

// Only the two hives that have files are roots here; HKEY_CLASSES_ROOT and
// HKEY_USERS give ERROR_INVALID_HANDLE rather than a view that nothing keeps.
bool RootOf(HKEY key, HiveId& hive) {
  if (key == HKEY_LOCAL_MACHINE) {
    hive = HiveId::LocalMachine;
    return true;
  }
  if (key == HKEY_CURRENT_USER) {
    hive = HiveId::CurrentUser;
    return true;
  }
  return false;
}

// Predefined roots this store does not keep (HKEY_CURRENT_CONFIG and the
// like) and values in the never-mapped first pages are refused without
// being read through.
bool IsNeverAKey(HKEY key) {
  auto value = reinterpret_cast<ULONG_PTR>(key);
  return value < 0x10000u || (value & ~static_cast<ULONG_PTR>(0xFF)) == 0x80000000u;
}

LONG Resolve(HKEY key, KeyRef& ref) {
  HiveId hive;
  if (RootOf(key, hive)) {
    ref = KeyRef{hive, std::string(), KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  if (IsNeverAKey(key) || key->Tag != kKeyTag) return ERROR_INVALID_HANDLE;
  ref = KeyRef{key->Hive, key->Path, key->Access};
  return ERROR_SUCCESS;
}

LONG NewHandle(HiveId hive, const std::string& path, REGSAM access, PHKEY result) {
  auto* key = static_cast<RegistryKeyOpaque*>(
      std::malloc(offsetof(RegistryKeyOpaque, Path) + path.size() + 1));
  if (key == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  key->Tag = kKeyTag;
  key->Hive = hive;
  key->Access = access;
  std::memcpy(key->Path, path.c_str(), path.size() + 1);
  *result = key;
  return ERROR_SUCCESS;
}

// Runs an operation, turning an allocation failure inside the store into
// an error code: these functions are called from C and must not throw.
template <typename Operation>
LONG Guarded(const char* name, Operation operation) {
  DWORD fault = 0;
  if (FaultHit(name, &fault)) return static_cast<LONG>(fault);
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// ---- names -----------------------------------------------------------------

// A caller's name in UTF-8, or nothing when it cannot be held.
std::optional<std::string> NameOf(LPCWSTR name) {
  std::string out;
  if (name != nullptr && !Utf16ToUtf8(name, WideTextLength(name), out, true)) return std::nullopt;
  return out;
}

std::optional<std::string> NameOf(LPCSTR name) {
  if (name == nullptr) return std::string();
  std::string out(name);
  bool valid = true;
  TextUtf8ToUtf16(out.data(), out.size(), nullptr, &valid);
  if (!valid) return std::nullopt;
  return out;
}

// The path of `subKey` below `base`; an empty subkey is the key itself.
// An empty component (a leading, trailing or doubled backslash) is refused
// with ERROR_BAD_PATHNAME rather than tidied away: quietly opening some
// other key than the one named would be worse than a clear refusal.
LONG JoinPath(const std::string& base, const std::optional<std::string>& subKey,
              std::string& path) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  switch (CheckKeyPath(*subKey)) {
    case PathCheck::Ok:
      break;
    case PathCheck::EmptyComponent:
      return ERROR_BAD_PATHNAME;
    case PathCheck::TooLong:
    case PathCheck::HasNul:
    case PathCheck::BadText:
      return ERROR_INVALID_PARAMETER;
  }
  path = base.empty() || subKey->empty() ? base + *subKey : base + "\\" + *subKey;
  return ERROR_SUCCESS;
}

LONG CheckValueName(const std::optional<std::string>& name) {
  return name && IsUsableValueName(*name) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::u16string WideOf(const std::vector<BYTE>& data) {
  std::u16string wide(data.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return wide;
}

std::vector<BYTE> BytesOf(const std::u16string& wide) {
  std::vector<BYTE> data;
  data.reserve(wide.size() * 2);
  for (char16_t unit : wide) {
    data.push_back(static_cast<BYTE>(unit & 0xFF));
    data.push_back(static_cast<BYTE>(unit >> 8));
  }
  return data;
}

// Copies a name into a caller's buffer of `*length` characters (with room
// for the NUL); *length becomes the name's length without it.
LONG CopyName(std::string_view name, LPWSTR buffer, LPDWORD length) {
  std::u16string wide;
  Utf8ToUtf16(name.data(), name.size(), wide, false);
  if (wide.size() + 1 > *length) return ERROR_MORE_DATA;
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  *length = static_cast<DWORD>(wide.size());
  return ERROR_SUCCESS;
}

// ---- hive access -----------------------------------------------------------

// The key a handle stands for, in a hive read now. A handle whose key was
// deleted meanwhile gives ERROR_KEY_DELETED, as on the platform.
LONG FindKey(Hive& hive, const KeyRef& ref, Key*& key) {
  key = hive.Find(ref.Path);
  return key == nullptr ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

template <typename Reader>
LONG ReadKey(const KeyRef& ref, REGSAM needed, Reader reader) {
  if ((ref.Access & needed) != needed) return ERROR_ACCESS_DENIED;
  Hive hive(HiveRootName(ref.Hive));
  LONG result = ReadHive(ref.Hive, hive);
  if (result != ERROR_SUCCESS) return result;
  Key* key;
  result = FindKey(hive, ref, key);
  return result != ERROR_SUCCESS ? result : reader(hive, *key);
}

template <typename Writer>
LONG WriteKey(const KeyRef& ref, REGSAM anyOf, Writer writer) {
  if ((ref.Access & anyOf) == 0) return ERROR_ACCESS_DENIED;
  return UpdateHive(ref.Hive, [&](Hive& hive, bool& changed) {
    Key* key;
    LONG result = FindKey(hive, ref, key);
    return result != ERROR_SUCCESS ? result : writer(hive, *key, changed);
  });
}

// Hands out value data by the query rules: a null buffer asks for the size,
// a short one gives ERROR_MORE_DATA with the size needed.
LONG HandOut(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD dataSize) {
  DWORD needed = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    if (dataSize != nullptr) *dataSize = needed;
    return ERROR_SUCCESS;
  }
  if (*dataSize < needed) {
    *dataSize = needed;
    return ERROR_MORE_DATA;
  }
  if (needed > 0) std::memcpy(data, bytes.data(), needed);
  *dataSize = needed;
  return ERROR_SUCCESS;
}

// The bytes a query hands out: stored bytes, or UTF-8 for an 8-bit query
// of a string value (the NUL converts along with the text).
std::vector<BYTE> QueryBytes(const Value& value, bool ansi) {
  if (!ansi || !IsStringType(value.Type)) return value.Data;
  std::u16string wide = WideOf(value.Data);
  std::string text;
  Utf16ToUtf8(wide.data(), wide.size(), text, false);
  return std::vector<BYTE>(text.begin(), text.end());
}

// ---- the operations --------------------------------------------------------

LONG OpenKey(HKEY base, const std::optional<std::string>& subKey, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef ref;
  LONG status = Resolve(base, ref);
  std::string path;
  if (status == ERROR_SUCCESS) status = JoinPath(ref.Path, subKey, path);
  if (status != ERROR_SUCCESS) return status;
  // Opening needs no right on the parent; the new handle carries `desired`.
  return ReadKey(ref, 0, [&](Hive& hive, Key&) {
    const Key* target = hive.Find(path);
    if (target == nullptr) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    return NewHandle(ref.Hive, target->Path, desired, result);
  });
}

LONG CreateKey(HKEY base, const std::optional<std::string>& subKey, REGSAM desired, PHKEY result,
               LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef ref;
  LONG status = Resolve(base, ref);
  std::string path;
  if (status == ERROR_SUCCESS) status = JoinPath(ref.Path, subKey, path);
  if (status != ERROR_SUCCESS) return status;
  // Options such as REG_OPTION_VOLATILE are accepted and ignored: every key
  // lives in its hive file, as there is no system start that would forget
  // a volatile one.
  std::string stored;
  DWORD outcome = REG_OPENED_EXISTING_KEY;
  // An existing key is opened under the shared lock only.
  status = ReadKey(ref, 0, [&](Hive& hive, Key&) {
    if (const Key* existing = hive.Find(path)) stored = existing->Path;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  // A missing one is created under the exclusive lock, unless another
  // writer created it meanwhile.
  if (status == ERROR_SUCCESS && stored.empty() && !path.empty()) {
    status = WriteKey(ref, KEY_CREATE_SUB_KEY, [&](Hive& hive, Key&, bool& changed) {
      stored = hive.Create(path, &changed).Path;
      if (changed) outcome = REG_CREATED_NEW_KEY;
      return static_cast<LONG>(ERROR_SUCCESS);
    });
  }
  if (status != ERROR_SUCCESS) return status;
  status = NewHandle(ref.Hive, stored, desired, result);
  if (status == ERROR_SUCCESS && disposition != nullptr) *disposition = outcome;
  return status;
}

LONG QueryValue(HKEY handle, const std::optional<std::string>& name, LPDWORD reserved, LPDWORD type,
                LPBYTE data, LPDWORD dataSize, bool ansi) {
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  KeyRef ref;
  LONG status = Resolve(handle, ref);
  if (status == ERROR_SUCCESS) status = CheckValueName(name);
  if (status != ERROR_SUCCESS) return status;
  return ReadKey(ref, KEY_QUERY_VALUE, [&](Hive&, Key& key) {
    const Value* value = key.FindValue(*name);
    if (value == nullptr) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (type != nullptr) *type = value->Type;
    return HandOut(QueryBytes(*value, ansi), data, dataSize);
  });
}

LONG SetValue(HKEY handle, const std::optional<std::string>& name, DWORD type, const BYTE* data,
              DWORD dataSize, bool ansi) {
  // A null buffer with a size is refused outright rather than read through:
  // a clear error, and nothing is stored.
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG status = Resolve(handle, ref);
  if (status == ERROR_SUCCESS) status = CheckValueName(name);
  if (status != ERROR_SUCCESS) return status;
  std::vector<BYTE> bytes(data, data + dataSize);
  if (ansi && IsStringType(type)) {
    std::u16string wide;
    Utf8ToUtf16(reinterpret_cast<const char*>(bytes.data()), bytes.size(), wide, false);
    bytes = BytesOf(wide);
  }
  return WriteKey(ref, KEY_SET_VALUE, [&](Hive&, Key& key, bool& changed) {
    key.SetValue(*name, type, std::move(bytes));
    changed = true;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG DeleteValue(HKEY handle, const std::optional<std::string>& name) {
  KeyRef ref;
  LONG status = Resolve(handle, ref);
  if (status == ERROR_SUCCESS) status = CheckValueName(name);
  if (status != ERROR_SUCCESS) return status;
  return WriteKey(ref, KEY_SET_VALUE, [&](Hive&, Key& key, bool& changed) {
    changed = key.DeleteValue(*name);
    return static_cast<LONG>(changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  });
}

// Deleting a key is a change through its parent's handle, so the handle
// must carry some right to change things (KEY_READ alone is refused).
constexpr REGSAM kAnyChange = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kDelete;

LONG DeleteKey(HKEY handle, const std::optional<std::string>& subKey) {
  KeyRef ref;
  LONG status = Resolve(handle, ref);
  std::string path;
  if (status == ERROR_SUCCESS) status = JoinPath(ref.Path, subKey, path);
  if (status != ERROR_SUCCESS) return status;
  return WriteKey(ref, kAnyChange, [&](Hive& hive, Key&, bool& changed) {
    if (path.empty()) return static_cast<LONG>(ERROR_ACCESS_DENIED);  // a root stays
    if (hive.Find(path) == nullptr) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (hive.HasSubkeys(path)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    hive.RemoveTree(path);
    changed = true;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

// Without a subkey the key's own values and subkeys go and the key stays.
LONG DeleteTree(HKEY handle, const std::optional<std::string>& subKey, bool hasSubKey) {
  KeyRef ref;
  LONG status = Resolve(handle, ref);
  std::string path;
  if (status == ERROR_SUCCESS) status = JoinPath(ref.Path, subKey, path);
  if (status != ERROR_SUCCESS) return status;
  bool keepKey = !hasSubKey || path == ref.Path;
  return WriteKey(ref, kAnyChange, [&](Hive& hive, Key&, bool& changed) {
    Key* target = hive.Find(path);
    if (target == nullptr) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (keepKey) {
      target->ClearValues();
      hive.RemoveSubkeys(path);
    } else {
      hive.RemoveTree(path);
    }
    changed = true;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

void NoClass(LPWSTR className, LPDWORD classLength) {
  if (classLength == nullptr) return;
  if (className != nullptr && *classLength > 0) className[0] = 0;
  *classLength = 0;
}

}  // namespace
}  // namespace registry

using namespace registry;

PLATFORM_API LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired,
                                PHKEY result) {
  return Guarded("RegOpenKeyExW", [&] { return OpenKey(key, NameOf(subKey), desired, result); });
}

PLATFORM_API LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired,
                                PHKEY result) {
  return Guarded("RegOpenKeyExA", [&] { return OpenKey(key, NameOf(subKey), desired, result); });
}

PLATFORM_API LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className,
                                  DWORD options, REGSAM desired, LPSECURITY_ATTRIBUTES security,
                                  PHKEY result, LPDWORD disposition) {
  return Guarded("RegCreateKeyExW",
                 [&] { return CreateKey(key, NameOf(subKey), desired, result, disposition); });
}

PLATFORM_API LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className,
                                  DWORD options, REGSAM desired, LPSECURITY_ATTRIBUTES security,
                                  PHKEY result, LPDWORD disposition) {
  return Guarded("RegCreateKeyExA",
                 [&] { return CreateKey(key, NameOf(subKey), desired, result, disposition); });
}

PLATFORM_API LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD dataSize) {
  return Guarded("RegQueryValueExW", [&] {
    return QueryValue(key, NameOf(valueName), reserved, type, data, dataSize, false);
  });
}

PLATFORM_API LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD dataSize) {
  return Guarded("RegQueryValueExA", [&] {
    return QueryValue(key, NameOf(valueName), reserved, type, data, dataSize, true);
  });
}

PLATFORM_API LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                 const BYTE* data, DWORD dataSize) {
  return Guarded("RegSetValueExW",
                 [&] { return SetValue(key, NameOf(valueName), type, data, dataSize, false); });
}

PLATFORM_API LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                 const BYTE* data, DWORD dataSize) {
  return Guarded("RegSetValueExA",
                 [&] { return SetValue(key, NameOf(valueName), type, data, dataSize, true); });
}

PLATFORM_API LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  return Guarded("RegDeleteValueW", [&] { return DeleteValue(key, NameOf(valueName)); });
}

PLATFORM_API LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
  return Guarded("RegDeleteValueA", [&] { return DeleteValue(key, NameOf(valueName)); });
}

PLATFORM_API LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  return Guarded("RegDeleteKeyW", [&] { return DeleteKey(key, NameOf(subKey)); });
}

PLATFORM_API LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  return Guarded("RegDeleteKeyA", [&] { return DeleteKey(key, NameOf(subKey)); });
}

PLATFORM_API LONG RegDeleteTreeA(HKEY key, LPCSTR subKey) {
  return Guarded("RegDeleteTreeA",
                 [&] { return DeleteTree(key, NameOf(subKey), subKey != nullptr); });
}

PLATFORM_API LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                                LPDWORD reserved, LPWSTR className, LPDWORD classLength,
                                PFILETIME lastWriteTime) {
  return Guarded("RegEnumKeyExW", [&] {
    if (name == nullptr || nameLength == nullptr || reserved != nullptr) {
      return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    KeyRef ref;
    LONG status = Resolve(key, ref);
    if (status != ERROR_SUCCESS) return status;
    return ReadKey(ref, KEY_ENUMERATE_SUB_KEYS, [&](Hive& hive, Key& parent) {
      std::vector<const Key*> subkeys = hive.Subkeys(parent.Path);
      if (index >= subkeys.size()) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
      LONG copied = CopyName(LeafName(subkeys[index]->Path), name, nameLength);
      if (copied != ERROR_SUCCESS) return copied;
      NoClass(className, classLength);
      if (lastWriteTime != nullptr) *lastWriteTime = hive.LastWrite;
      return static_cast<LONG>(ERROR_SUCCESS);
    });
  });
}

PLATFORM_API LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                                LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  return Guarded("RegEnumValueW", [&] {
    if (valueName == nullptr || valueNameLength == nullptr || reserved != nullptr ||
        (data != nullptr && dataSize == nullptr)) {
      return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    }
    KeyRef ref;
    LONG status = Resolve(key, ref);
    if (status != ERROR_SUCCESS) return status;
    return ReadKey(ref, KEY_QUERY_VALUE, [&](Hive&, Key& owner) {
      if (index >= owner.Values().size()) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
      const Value& value = owner.Values()[index];
      LONG copied = CopyName(value.Name, valueName, valueNameLength);
      if (copied != ERROR_SUCCESS) return copied;
      if (type != nullptr) *type = value.Type;
      return HandOut(value.Data, data, dataSize);
    });
  });
}

PLATFORM_API LONG RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength,
                                   LPDWORD reserved, LPDWORD subKeys, LPDWORD maxSubKeyLength,
                                   LPDWORD maxClassLength, LPDWORD values,
                                   LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                   LPDWORD securityDescriptor, PFILETIME lastWriteTime) {
  return Guarded("RegQueryInfoKeyW", [&] {
    if (reserved != nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    KeyRef ref;
    LONG status = Resolve(key, ref);
    if (status != ERROR_SUCCESS) return status;
    return ReadKey(ref, KEY_QUERY_VALUE, [&](Hive& hive, Key& owner) {
      std::vector<const Key*> subkeys = hive.Subkeys(owner.Path);
      DWORD longestKey = 0, longestName = 0, largestData = 0;
      for (const Key* subkey : subkeys) {
        longestKey = std::max<DWORD>(longestKey, Utf16Length(LeafName(subkey->Path)));
      }
      for (const Value& value : owner.Values()) {
        longestName = std::max<DWORD>(longestName, Utf16Length(value.Name));
        largestData = std::max<DWORD>(largestData, value.Data.size());
      }
      NoClass(className, classLength);
      if (subKeys != nullptr) *subKeys = static_cast<DWORD>(subkeys.size());
      if (maxSubKeyLength != nullptr) *maxSubKeyLength = longestKey;
      if (maxClassLength != nullptr) *maxClassLength = 0;
      if (values != nullptr) *values = static_cast<DWORD>(owner.Values().size());
      if (maxValueNameLength != nullptr) *maxValueNameLength = longestName;
      if (maxValueLength != nullptr) *maxValueLength = largestData;
      if (securityDescriptor != nullptr) *securityDescriptor = 0;
      if (lastWriteTime != nullptr) *lastWriteTime = hive.LastWrite;
      return static_cast<LONG>(ERROR_SUCCESS);
    });
  });
}

PLATFORM_API LONG RegCloseKey(HKEY key) {
  return Guarded("RegCloseKey", [&] {
    HiveId hive;
    if (RootOf(key, hive)) return static_cast<LONG>(ERROR_SUCCESS);
    if (IsNeverAKey(key) || key->Tag != kKeyTag) {
      return static_cast<LONG>(ERROR_INVALID_HANDLE);
    }
    key->Tag = 0;  // makes a use after close likelier to be refused than honoured
    std::free(key);
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

namespace {
platform_internal::ThreadText gStoreDirectoryAnswer;
}  // namespace

PLATFORM_API LPCSTR RegStoreDirectory(void) {
  try {
    gStoreDirectoryAnswer.Set(StoreDirectory());
  } catch (const std::bad_alloc&) {
    gStoreDirectoryAnswer.Set({});
  }
  return gStoreDirectoryAnswer.Get();
}

PLATFORM_API LPCSTR RegLastDiagnostic(void) { return Diagnostic(); }
