// The registry store: a real, persistent registry.
//
// Two hives, HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, each one text file in
// the registry-export format ("Windows Registry Editor Version 5.00", then
// "[HKEY_LOCAL_MACHINE\path]" sections and "name"=dword:0000000a,
// "name"="text", "name"=hex:..., hex(2): (REG_EXPAND_SZ), hex(7):
// (REG_MULTI_SZ) lines; "@" is the default value). The files live in the
// directory that the environment variable PLATFORM_REGISTRY_DIR names, or
// by default in $HOME/.local/state/portshim-registry (created on first
// write): HKLM.reg and HKCU.reg. Key and value names compare
// case-insensitively; key paths use backslashes.
//
// Every operation reads the hive file afresh (a change by another process is
// seen at once). Updates are atomic and serialised across processes: under
// an exclusive lock on a lock file beside the hive, the file is read,
// changed, written to a new file and renamed over the old one. A damaged
// hive file gives ERROR_BADDB (or ERROR_REGISTRY_CORRUPT) from every
// operation on that hive, is never overwritten by a later update, and
// RegLastDiagnostic() names the file and line for the calling thread. A
// hive file that exists starts with the header line: an empty one is
// damaged, as is one with a NUL (U+0000) in a key or value name.
//
// Trust rule, as a login daemon treats a key file: the store directory and
// each hive file must be owned by the effective user of the process or by
// root, and writable by no one else (no group or other write bit, sticky or
// not); a hive file must be a regular file, never a symbolic link. Anything
// else is refused with ERROR_ACCESS_DENIED from every operation on the hive,
// and RegLastDiagnostic() names the file and says why; nothing is written.
// The store's own files are made private: new directories 0700, a new hive
// 0600 (a replaced one keeps its permissions), the lock file 0600. The lock
// file and the temporary file of an update are opened without following
// symbolic links and created with O_EXCL, the temporary one under a random
// name. The components of the path above the store directory are not
// examined; a symbolic link naming the store directory itself is followed.
//
// Functions return a Win32 error code (ERROR_SUCCESS on success) and do not
// set the last error, as on the platform. RegQueryValueExW/A: with a null
// data buffer the size is reported; with a buffer that is too small the
// result is ERROR_MORE_DATA, *dataSize receives the size needed and the
// buffer's contents are unspecified. A missing key is ERROR_FILE_NOT_FOUND,
// as is a missing value. String data given to RegSetValueExA is stored as
// UTF-16 (as the platform stores it), so a wide read sees wide text; the
// A query of a string value converts to UTF-8.
#pragma once

#include "platform/win_types.h"

typedef struct RegistryKeyOpaque* HKEY;
typedef HKEY* PHKEY;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

PLATFORM_API LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
PLATFORM_API LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
PLATFORM_API LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className,
                                  DWORD options, REGSAM desired, LPSECURITY_ATTRIBUTES security,
                                  PHKEY result, LPDWORD disposition);
PLATFORM_API LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className,
                                  DWORD options, REGSAM desired, LPSECURITY_ATTRIBUTES security,
                                  PHKEY result, LPDWORD disposition);
PLATFORM_API LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD dataSize);
PLATFORM_API LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD dataSize);
PLATFORM_API LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                 const BYTE* data, DWORD dataSize);
PLATFORM_API LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                 const BYTE* data, DWORD dataSize);
PLATFORM_API LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
PLATFORM_API LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
PLATFORM_API LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
PLATFORM_API LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Removes a key with everything below it.
PLATFORM_API LONG RegDeleteTreeA(HKEY key, LPCSTR subKey);
PLATFORM_API LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                                LPDWORD reserved, LPWSTR className, LPDWORD classLength,
                                PFILETIME lastWriteTime);
PLATFORM_API LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                                LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
PLATFORM_API LONG RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength,
                                   LPDWORD reserved, LPDWORD subKeys, LPDWORD maxSubKeyLength,
                                   LPDWORD maxClassLength, LPDWORD values,
                                   LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                   LPDWORD securityDescriptor, PFILETIME lastWriteTime);
PLATFORM_API LONG RegCloseKey(HKEY key);

// The directory of the hive files in use now. Both answers are the calling
// thread's own, valid until its next call of the same function, and empty
// when no memory was left to keep them; neither call fails.
PLATFORM_API LPCSTR RegStoreDirectory(void);
// The calling thread's last description of a damaged hive ("<file>:<line>:
// <what>"), or an empty text.
PLATFORM_API LPCSTR RegLastDiagnostic(void);
