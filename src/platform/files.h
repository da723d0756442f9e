// Files, directories and version resources.
//
// File handles are opaque; CloseHandle also closes process handles from
// OpenProcess (sync.h). A handle closed while another thread reads or writes
// through it is gone for every later call at once, but the read or write in
// progress finishes on its own file; the descriptor closes when it ends.
//
// CreateFileA/W never wait in the open itself: it is made non-blocking, so
// a FIFO without a writer or a device waiting for a carrier cannot hold the
// caller; the handle then reads and writes blocking as usual. Whatever the
// name turned out to be is told by GetFileType on the handle, through the
// descriptor just opened, never by a second look at the name: FILE_TYPE_DISK
// for a regular file (and only for one here), FILE_TYPE_PIPE for a FIFO or
// socket, FILE_TYPE_CHAR for a character device, FILE_TYPE_UNKNOWN for
// anything else (with the last error ERROR_SUCCESS; after a failure, such
// as a handle that names no live file, ERROR_INVALID_HANDLE). A caller that
// must have a regular file checks for FILE_TYPE_DISK. A directory is
// refused with ERROR_ACCESS_DENIED, as the platform does without backup
// semantics. With FILE_FLAG_BACKUP_SEMANTICS in flagsAndAttributes an
// existing directory opens (OPEN_EXISTING, read access or none; asking to
// write to it is ERROR_ACCESS_DENIED): such a handle is for
// FlushFileBuffers, which then writes the directory's entries, a rename
// into it among them, to the disk. Reading or writing through it fails
// with ERROR_ACCESS_DENIED. Files that CreateFileA/W create are readable and writable by
// their owner only (0600), whatever the process's umask. With a template
// file (a handle of this layer opened with GENERIC_READ), a file that the
// call creates takes the template's permission bits instead, narrowed so
// that only the owner may write: no group or other write bit, no set-id or
// sticky bit (0666 becomes 0644, 04755 becomes 0755). As on the platform,
// the template is ignored when an existing file is opened; a template that
// is no live file handle fails with ERROR_INVALID_HANDLE, one without read
// access with ERROR_ACCESS_DENIED, both before anything is created.
// CREATE_NEW never follows a link at the final component and never
// truncates: an existing name, link or not, fails with ERROR_FILE_EXISTS.
// CREATE_ALWAYS truncates an existing file (following a link, as the
// platform does). Directories are created 0700.
//
// WriteFile reports a full disk, a quota and a file-size limit alike:
// ERROR_DISK_FULL, with the bytes that did land in *bytesWritten. A write
// past the process's file-size limit (RLIMIT_FSIZE) never raises SIGXFSZ in
// the caller, whatever that signal's disposition; the signal the kernel
// sends for that write is taken back, and the write fails like any other
// (a thread that blocks SIGXFSZ itself finds it pending, as the kernel
// leaves it).
// FlushFileBuffers writes a file's data and size to the disk (fsync).
//
// CopyFileW(source, target, failIfExists) writes the new contents to a
// temporary file beside the target and renames it over the target, so a
// crash never leaves a half-written file. The source is opened only when
// it is a regular file, and never blocking: a FIFO, socket or device there
// is refused with ERROR_NOT_SUPPORTED without being opened (a FIFO gets no
// reader, so no copy waits for a writer), a directory with
// ERROR_ACCESS_DENIED; a link at the source is followed to what it names. As on the platform, replacing a
// library that is still mapped into this process fails with
// ERROR_SHARING_VIOLATION and leaves the target untouched. Other failures:
// a missing source ERROR_FILE_NOT_FOUND, a missing target directory
// ERROR_PATH_NOT_FOUND, no access ERROR_ACCESS_DENIED, an existing target
// with failIfExists ERROR_FILE_EXISTS.
//
// MoveFileExW renames atomically within one file system. Without
// MOVEFILE_REPLACE_EXISTING an existing target fails with
// ERROR_ALREADY_EXISTS (decided atomically, never by a look first). With
// it, the target is replaced in one step, except a library still mapped
// into this process, which fails with ERROR_SHARING_VIOLATION as for
// CopyFileW: the running image is never renamed away under the loader.
// CreateHardLinkW(newName, existing) gives the existing file a second name;
// the new name is created exclusively (an existing name, link or not,
// fails with ERROR_ALREADY_EXISTS) and a link at `existing` is not
// followed. A directory, a file the caller may not link, and a file system
// that refuses hard links give ERROR_ACCESS_DENIED; names on two file
// systems ERROR_NOT_SUPPORTED.
//
// Version resources: a module's VS_VERSIONINFO block (the published layout,
// see version_resource.h and cmake/VersionResource.cmake) is stored in the
// ELF section named by PLATFORM_VERSION_SECTION. GetFileVersionInfoSizeW
// reads the file on disk and returns the block's size, or 0 with the last
// error ERROR_FILE_NOT_FOUND (no such file), ERROR_BAD_FORMAT (not a
// library), ERROR_RESOURCE_TYPE_NOT_FOUND (no version section),
// ERROR_NOT_SUPPORTED (not a regular file: a directory, FIFO, socket or
// device). A name is opened only when it is a regular file and never
// blocking, so a FIFO at the name is refused at once without getting a
// reader, and no caller waits on one; a link is followed.
// GetFileVersionInfoW copies at most `length` bytes of the block.
// GetFileVersionInfoSizeByHandle and GetFileVersionInfoByHandle, which the
// platform does not have, do the same for a file already open with
// GENERIC_READ, so that the version checked is that of the very file the
// caller holds and later installs; the file's position is not moved. A
// handle that names no live file fails with ERROR_INVALID_HANDLE, one
// without read access with ERROR_ACCESS_DENIED, one of something else than
// a regular file with ERROR_NOT_SUPPORTED.
//
// GetFileAttributesW describes the name itself, never through a link at
// its last component: FILE_ATTRIBUTE_DIRECTORY for a directory,
// FILE_ATTRIBUTE_NORMAL for any other file, and for a symbolic link
// FILE_ATTRIBUTE_REPARSE_POINT, with FILE_ATTRIBUTE_DIRECTORY when the
// link leads to a directory (a dangling link still has attributes).
//
// FindFirstFileW(pattern, data) lists the directory of `pattern` (the
// current one when it has none); its last component may hold the
// wildcards '*' and '?', which match any characters including a leading
// dot, and "*.*" matches every name. Names compare exactly, with case, as
// the file system keeps them; "." and ".." are listed where the pattern
// matches them, as on the platform. Each entry found is described as
// GetFileAttributesW describes it, with its size (0 for a directory or a
// link), its times (ftCreationTime is the status change time, the nearest
// that POSIX keeps) and its name in UTF-16. A pattern that matches nothing
// fails with ERROR_FILE_NOT_FOUND, a missing directory with
// ERROR_PATH_NOT_FOUND. FindNextFileW gives the next entry, or FALSE with
// ERROR_NO_MORE_FILES at the end; FindClose ends the listing (CloseHandle
// does too). Entries added or removed during a listing may or may not be
// seen; one handle serves one thread at a time.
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
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define FILE_TYPE_UNKNOWN 0x0u
#define FILE_TYPE_DISK 0x1u
#define FILE_TYPE_CHAR 0x2u
#define FILE_TYPE_PIPE 0x3u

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
PLATFORM_API BOOL FlushFileBuffers(HANDLE file);
PLATFORM_API DWORD GetFileType(HANDLE file);

PLATFORM_API BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
PLATFORM_API BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
// TMPDIR, else /tmp, always ending in the path separator. Returns the length
// without the NUL, or the size needed (with the NUL) when the buffer is too
// small, or 0 on failure.
PLATFORM_API DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);

PLATFORM_API BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
PLATFORM_API BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
PLATFORM_API BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName,
                                  LPSECURITY_ATTRIBUTES securityAttributes);
PLATFORM_API BOOL DeleteFileW(LPCWSTR fileName);
PLATFORM_API DWORD GetFileAttributesW(LPCWSTR fileName);

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

PLATFORM_API HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findFileData);
PLATFORM_API BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findFileData);
PLATFORM_API BOOL FindClose(HANDLE findFile);

#define PLATFORM_VERSION_SECTION ".rsrc_version"

PLATFORM_API DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
PLATFORM_API BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
PLATFORM_API DWORD GetFileVersionInfoSizeByHandle(HANDLE file);
PLATFORM_API BOOL GetFileVersionInfoByHandle(HANDLE file, DWORD length, LPVOID data);
