// Files, directories and version resources.
//
// File handles are opaque; CloseHandle also closes process handles from
// OpenProcess (sync.h). A handle closed while another thread reads or writes
// through it is gone for every later call at once, but the read or write in
// progress finishes on its own file; the descriptor closes when it ends. Files that CreateFileA/W create are readable and
// writable by their owner only (0600). CREATE_NEW never follows a link at
// the final component and never truncates: an existing name, link or not,
// fails with ERROR_FILE_EXISTS. CREATE_ALWAYS truncates an existing file
// (following a link, as the platform does). Directories are created 0700.
//
// CopyFileW(source, target, failIfExists) writes the new contents to a
// temporary file beside the target and renames it over the target, so a
// crash never leaves a half-written file. As on the platform, replacing a
// library that is still mapped into this process fails with
// ERROR_SHARING_VIOLATION and leaves the target untouched. Other failures:
// a missing source ERROR_FILE_NOT_FOUND, a missing target directory
// ERROR_PATH_NOT_FOUND, no access ERROR_ACCESS_DENIED, an existing target
// with failIfExists ERROR_FILE_EXISTS.
//
// Version resources: a module's VS_VERSIONINFO block (the published layout,
// see version_resource.h and cmake/VersionResource.cmake) is stored in the
// ELF section named by PLATFORM_VERSION_SECTION. GetFileVersionInfoSizeW
// reads the file on disk and returns the block's size, or 0 with the last
// error ERROR_FILE_NOT_FOUND (no such file), ERROR_BAD_FORMAT (not a
// library), ERROR_RESOURCE_TYPE_NOT_FOUND (no version section).
// GetFileVersionInfoW copies at most `length` bytes of the block.
//
// Every failure sets the thread's last error; nothing here allocates through
// any module's own operators.
#pragma once

#include "platform/win_types.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_APPEND_DATA 0x4u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define MOVEFILE_REPLACE_EXISTING 0x1u

PLATFORM_API HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                DWORD flagsAndAttributes, HANDLE templateFile);
PLATFORM_API HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                DWORD flagsAndAttributes, HANDLE templateFile);
PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                            LPVOID overlapped);
PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                           LPVOID overlapped);
PLATFORM_API BOOL CloseHandle(HANDLE object);

PLATFORM_API BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
PLATFORM_API BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
// TMPDIR, else /tmp, always ending in the path separator. Returns the length
// without the NUL, or the size needed (with the NUL) when the buffer is too
// small, or 0 on failure.
PLATFORM_API DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);

PLATFORM_API BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
PLATFORM_API BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
PLATFORM_API BOOL DeleteFileW(LPCWSTR fileName);
PLATFORM_API DWORD GetFileAttributesW(LPCWSTR fileName);

#define PLATFORM_VERSION_SECTION ".rsrc_version"

PLATFORM_API DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
PLATFORM_API BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
