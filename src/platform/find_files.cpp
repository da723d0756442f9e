// Directory listings (FindFirstFileW, FindNextFileW, FindClose) over a
// directory descriptor.
//
// A find handle holds the directory's descriptor and the pattern: each
// call reads entries with getdents64 into a stack buffer and, once it has
// handed one out, moves the descriptor's position to just after it, so a
// listing keeps no buffer of its own between calls and nothing here
// allocates beyond the handle itself (one block of the run-time heap).
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/kernel_object.h"
#include "platform/strings.h"

namespace {

// One record of getdents64, as the kernel lays it out.
struct KernelDirent {
  uint64_t Inode;
  int64_t NextOffset;
  unsigned short Length;
  unsigned char Type;
  char Name[1];
};

constexpr size_t kEntriesBuffer = 4096;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

FILETIME ToFileTime(const struct timespec& when) {
  // 100-nanosecond intervals since 1601-01-01, as the platform counts.
  constexpr uint64_t kEpochDifference = 11644473600ull;
  uint64_t ticks = (static_cast<uint64_t>(when.tv_sec) + kEpochDifference) * 10000000ull +
                   static_cast<uint64_t>(when.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The pattern's directory and its last component. A pattern without a
// directory lists the current one.
bool SplitPattern(const char* pattern, char* directory, size_t capacity, const char** match) {
  const char* slash = std::strrchr(pattern, '/');
  if (slash == nullptr) {
    *match = pattern;
    std::strcpy(directory, ".");
    return true;
  }
  size_t length = slash == pattern ? 1 : static_cast<size_t>(slash - pattern);
  if (length >= capacity) return false;
  std::memcpy(directory, pattern, length);
  directory[length] = '\0';
  *match = slash + 1;
  return true;
}

// Wildcards as the platform reads them: '*' and '?' match any characters,
// a leading dot included, and "*.*" matches every name.
bool NameMatches(const char* pattern, const char* name) {
  if (std::strcmp(pattern, "*.*") == 0) return true;
  return fnmatch(pattern, name, FNM_NOESCAPE) == 0;
}

// Fills `data` for the entry `name` of the directory; false when the entry
// went away meanwhile or its name does not convert.
bool DescribeEntry(int directory, const char* name, WIN32_FIND_DATAW* data) {
  struct stat status;
  if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  std::memset(data, 0, sizeof *data);
  if (S_ISLNK(status.st_mode)) {
    // The link itself is described, as the platform describes a reparse
    // point; it is a directory link when its target is a directory.
    struct stat target;
    bool toDirectory = fstatat(directory, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT | (toDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
  } else {
    data->dwFileAttributes = S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if (!S_ISDIR(status.st_mode)) {
      data->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(status.st_size) >> 32);
      data->nFileSizeLow = static_cast<DWORD>(status.st_size);
    }
  }
  data->ftCreationTime = ToFileTime(status.st_ctim);
  data->ftLastAccessTime = ToFileTime(status.st_atim);
  data->ftLastWriteTime = ToFileTime(status.st_mtim);
  return MultiByteToWideChar(CP_UTF8, 0, name, -1, data->cFileName, MAX_PATH) > 0;
}

// The next entry of `fd` that matches, described into `data`; the
// descriptor is left just after it. ERROR_NO_MORE_FILES at the end.
DWORD NextMatch(int fd, const char* pattern, WIN32_FIND_DATAW* data) {
  alignas(KernelDirent) char entries[kEntriesBuffer];
  for (;;) {
    long got;
    do {
      got = syscall(SYS_getdents64, fd, entries, sizeof entries);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno == ENOENT ? ERROR_NO_MORE_FILES : ERROR_READ_FAULT;
    if (got == 0) return ERROR_NO_MORE_FILES;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const KernelDirent*>(entries + at);
      at += entry->Length;
      if (!NameMatches(pattern, entry->Name) || !DescribeEntry(fd, entry->Name, data)) continue;
      // The next call starts after this entry, whatever this read brought.
      if (lseek(fd, entry->NextOffset, SEEK_SET) < 0) return ERROR_READ_FAULT;
      return ERROR_SUCCESS;
    }
  }
}

DWORD OpenListing(const char* directory, int* fd) {
  do {
    *fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (*fd < 0 && errno == EINTR);
  if (*fd >= 0) return ERROR_SUCCESS;
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_READ_FAULT;
  }
}

}  // namespace

PLATFORM_API HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findFileData) {
  DWORD injected;
  if (FaultHit("FindFirstFileW", &injected)) {
    SetLastError(injected);
    return INVALID_HANDLE_VALUE;
  }
  char pattern[PATH_MAX];
  if (fileName == nullptr || findFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (WideCharToMultiByte(CP_UTF8, 0, fileName, -1, pattern, sizeof pattern, nullptr, nullptr) == 0) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  char directory[PATH_MAX];
  const char* match = nullptr;
  if (!SplitPattern(pattern, directory, sizeof directory, &match) || std::strlen(match) > NAME_MAX) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  if (match[0] == '\0') {
    SetLastError(ERROR_FILE_NOT_FOUND);  // "dir/" names no entry
    return INVALID_HANDLE_VALUE;
  }
  int fd = -1;
  DWORD error = OpenListing(directory, &fd);
  if (error == ERROR_SUCCESS) {
    error = NextMatch(fd, match, findFileData);
    if (error == ERROR_NO_MORE_FILES) error = ERROR_FILE_NOT_FOUND;
  }
  KernelObject* object = nullptr;
  if (error == ERROR_SUCCESS) {
    object = NewKernelObject(KernelObjectFind, fd, match);
    if (object == nullptr) error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error != ERROR_SUCCESS) {
    if (fd >= 0) close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return object;
}

PLATFORM_API BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findFileData) {
  DWORD injected;
  if (FaultHit("FindNextFileW", &injected)) return Fail(injected);
  if (findFileData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  KernelObject* object = KernelObjectFromHandle(findFile, KernelObjectFind);
  if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
  DWORD error = NextMatch(object->Fd, object->Text, findFileData);
  ReleaseKernelObject(object);
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

PLATFORM_API BOOL FindClose(HANDLE findFile) {
  if (!IsLiveKernelObject(findFile, KernelObjectFind)) return Fail(ERROR_INVALID_HANDLE);
  KernelObject taken;
  if (!TakeKernelObject(findFile, &taken)) return Fail(ERROR_INVALID_HANDLE);
  if (taken.Fd >= 0) close(taken.Fd);
  return TRUE;
}
