// Files and directories over POSIX descriptors, with the platform's error
// codes and creation dispositions.
//
// Paths are passed through unchanged (the separator here is '/'); wide paths
// are converted to UTF-8 into stack buffers of PATH_MAX bytes, so nothing in
// this file allocates. Share modes, security attributes, attribute flags and
// template files have no POSIX counterpart and are accepted and ignored.
#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/kernel_object.h"
#include "platform/process_maps.h"
#include "platform/regular_file.h"
#include "platform/strings.h"

namespace {

constexpr mode_t kOwnerOnlyFile = 0600;
// Report directories hold images of the process's memory, so only the
// owner may look into one this layer creates.
constexpr mode_t kOwnerOnlyDirectory = 0700;
constexpr size_t kCopyChunk = 16384;

enum class IoKind { Open, Read, Write };

DWORD ErrorFromErrno(int error, IoKind kind) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ETXTBSY:
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return kind == IoKind::Open ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EXDEV:
    case ENXIO:  // a FIFO without a reader, a device without its driver
    case ENODEV:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    default:
      // Anything else is a device or kernel failure the caller cannot fix.
      return kind == IoKind::Read ? ERROR_READ_FAULT : ERROR_WRITE_FAULT;
  }
}

// Sets the last error and gives the failure result of the caller's kind.
template <typename Result>
Result FailWith(DWORD error, Result result) {
  SetLastError(error);
  return result;
}

// The directory that holds `path` ("." for a bare name), trailing
// separators of `path` ignored. False when it does not fit.
bool ParentDirectory(const char* path, char* parent, size_t size) {
  size_t length = std::strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  while (length > 0 && path[length - 1] != '/') --length;
  if (length == 0) return strcpy_s(parent, size, ".") == 0;
  while (length > 1 && path[length - 1] == '/') --length;
  if (length >= size) return false;
  std::memcpy(parent, path, length);
  parent[length] = '\0';
  return true;
}

bool IsDirectory(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// A missing name means a missing file when its directory exists, and a
// missing path otherwise, as the platform tells the two apart.
DWORD MissingNameError(const char* path) {
  char parent[PATH_MAX];
  if (ParentDirectory(path, parent, sizeof parent) && IsDirectory(parent)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

DWORD OpenError(int error, const char* path) {
  return error == ENOENT ? MissingNameError(path) : ErrorFromErrno(error, IoKind::Open);
}

// Converts a wide path into `out`; sets the last error on failure.
bool WidePath(LPCWSTR wide, char* out, int size) {
  if (wide == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, size, nullptr, nullptr) == 0) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A write that would pass the file-size limit makes the kernel send
// SIGXFSZ to the writing thread, whose default action ends the process.
// While this scope lives the signal is blocked for this thread only; a
// write that failed with EFBIG takes back the one signal it caused, so the
// failure is an error code like a full disk. The thread's mask is restored
// as it was. A thread that had blocked the signal itself gets it left
// pending, as the kernel leaves it. Two system calls per write: the report
// writer writes whole buffers of 256 KiB, so this costs it nothing to speak
// of.
class FileSizeSignalBlock {
 public:
  FileSizeSignalBlock() {
    sigemptyset(&Signal);
    sigaddset(&Signal, SIGXFSZ);
    Blocked = pthread_sigmask(SIG_BLOCK, &Signal, &Previous) == 0;
    BlockedBefore = Blocked && sigismember(&Previous, SIGXFSZ) == 1;
  }
  ~FileSizeSignalBlock() {
    if (Blocked) pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
  }
  FileSizeSignalBlock(const FileSizeSignalBlock&) = delete;
  FileSizeSignalBlock& operator=(const FileSizeSignalBlock&) = delete;

  // After a write failed with EFBIG.
  void TakeBackSignal() {
    if (!Blocked || BlockedBefore) return;
    const struct timespec now = {0, 0};
    while (sigtimedwait(&Signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t Signal;
  sigset_t Previous;
  bool Blocked = false;
  bool BlockedBefore = false;
};

// Writes all `count` bytes, looping over short writes; *done gets the bytes
// written even when a later write fails.
int WriteAll(int fd, const void* buffer, size_t count, size_t* done) {
  const char* at = static_cast<const char*>(buffer);
  *done = 0;
  FileSizeSignalBlock noSignal;
  while (*done < count) {
    ssize_t written = write(fd, at + *done, count - *done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      int error = errno;
      if (error == EFBIG) noSignal.TakeBackSignal();
      return error;
    }
    if (written == 0) return ENOSPC;
    *done += static_cast<size_t>(written);
  }
  return 0;
}

// Reads until `count` bytes or the end of the file.
int ReadAll(int fd, void* buffer, size_t count, size_t* done) {
  char* at = static_cast<char*>(buffer);
  *done = 0;
  while (*done < count) {
    ssize_t got = read(fd, at + *done, count - *done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    *done += static_cast<size_t>(got);
  }
  return 0;
}

// ---- CreateFile -------------------------------------------------------------

bool AccessFlags(DWORD desiredAccess, DWORD disposition, int* flags) {
  constexpr DWORD kKnown = GENERIC_READ | GENERIC_WRITE | FILE_APPEND_DATA;
  if ((desiredAccess & ~kKnown) != 0) return false;
  bool read = (desiredAccess & GENERIC_READ) != 0;
  bool write = (desiredAccess & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
  // Truncation is writing: the platform refuses it on a handle that cannot write.
  if (disposition == TRUNCATE_EXISTING && !write) return false;
  *flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  // Append-only access is FILE_APPEND_DATA without GENERIC_WRITE, which
  // includes the right to write anywhere.
  if ((desiredAccess & FILE_APPEND_DATA) != 0 && (desiredAccess & GENERIC_WRITE) == 0) *flags |= O_APPEND;
  *flags |= O_CLOEXEC;
  return true;
}

// Opens `path` by the disposition. *existed tells whether the name was
// there already, for the platform's ERROR_ALREADY_EXISTS on success.
int OpenByDisposition(const char* path, int flags, DWORD disposition, bool* existed) {
  *existed = true;
  switch (disposition) {
    case CREATE_NEW:
      // O_EXCL with O_CREAT never follows a link at the last component and
      // never truncates: any existing name, link or not, fails.
      *existed = false;
      return OpenRetrying(path, flags | O_CREAT | O_EXCL, kOwnerOnlyFile);
    case OPEN_EXISTING:
      return OpenRetrying(path, flags, 0);
    case TRUNCATE_EXISTING:
      return OpenRetrying(path, flags | O_TRUNC, 0);
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  int truncate = disposition == CREATE_ALWAYS ? O_TRUNC : 0;
  // Creating exclusively first tells a new file from an existing one without
  // a separate look that could race; a name that vanishes in between is
  // created on the next round.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = OpenRetrying(path, flags | O_CREAT | O_EXCL, kOwnerOnlyFile);
    if (fd >= 0 || errno != EEXIST) {
      *existed = false;
      return fd;
    }
    fd = OpenRetrying(path, flags | truncate, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  errno = EBUSY;
  return -1;
}

// The permission bits a file created with `templateFile` gets: the
// template's, narrowed so that only the owner may write.
DWORD TemplateMode(HANDLE templateFile, mode_t* mode) {
  *mode = kOwnerOnlyFile;
  if (templateFile == nullptr) return ERROR_SUCCESS;
  KernelObject* object = KernelObjectFromHandle(templateFile, KernelObjectFile);
  if (object == nullptr) return ERROR_INVALID_HANDLE;
  struct stat status;
  int flags = fcntl(object->Fd, F_GETFL);
  DWORD error = ERROR_SUCCESS;
  if (flags < 0 || fstat(object->Fd, &status) != 0) {
    error = ErrorFromErrno(errno, IoKind::Read);
  } else if ((flags & O_ACCMODE) == O_WRONLY) {
    error = ERROR_ACCESS_DENIED;
  } else {
    *mode = status.st_mode & 0755;
  }
  ReleaseKernelObject(object);
  return error;
}

// Whether the descriptor just opened may become a file handle, judged by
// the descriptor itself; it is switched back to blocking reads and writes.
DWORD AcceptOpened(int fd, bool backupSemantics) {
  struct stat status;
  if (fstat(fd, &status) != 0) return ErrorFromErrno(errno, IoKind::Open);
  // Directories are no files to the platform; only backup semantics open
  // them, and then for flushing their entries only.
  if (S_ISDIR(status.st_mode) && !backupSemantics) return ERROR_ACCESS_DENIED;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return ErrorFromErrno(errno, IoKind::Open);
  return ERROR_SUCCESS;
}

HANDLE CreateFileUtf8(const char* path, DWORD desiredAccess, DWORD disposition, DWORD flagsAndAttributes,
                      HANDLE templateFile) {
  int flags;
  if (!AccessFlags(desiredAccess, disposition, &flags))
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (path[0] == '\0') return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  mode_t createdMode;
  DWORD templateError = TemplateMode(templateFile, &createdMode);
  if (templateError != ERROR_SUCCESS) return FailWith(templateError, INVALID_HANDLE_VALUE);
  // Non-blocking, so that opening a FIFO or a device never waits for its
  // other end; never as the controlling terminal.
  flags |= O_NONBLOCK | O_NOCTTY;
  bool existed;
  int fd = OpenByDisposition(path, flags, disposition, &existed);
  if (fd < 0) return FailWith(OpenError(errno, path), INVALID_HANDLE_VALUE);
  DWORD refusal = AcceptOpened(fd, (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0);
  // A created file gets its bits by fchmod, which the umask does not narrow.
  if (refusal == ERROR_SUCCESS && !existed)
    refusal = fchmod(fd, createdMode) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno, IoKind::Write);
  if (refusal != ERROR_SUCCESS) {
    close(fd);
    if (!existed) unlink(path);  // the file this call created and cannot hand out
    return FailWith(refusal, INVALID_HANDLE_VALUE);
  }
  KernelObject* object = NewKernelObject(KernelObjectFile, fd);
  if (object == nullptr) {
    close(fd);
    return FailWith(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
  }
  bool reportsExisting = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return object;
}

// ---- CopyFile ---------------------------------------------------------------

struct MappedFileQuery {
  dev_t Device;
  ino_t Inode;
  bool Found;
};

bool MatchesMappedFile(const MapsEntry& entry, void* context) {
  auto* query = static_cast<MappedFileQuery*>(context);
  if (entry.Inode == 0) return false;
  if (makedev(entry.DevMajor, entry.DevMinor) != query->Device || entry.Inode != query->Inode) return false;
  query->Found = true;
  return true;
}

// Whether the file now named `status` is mapped into this process, as a
// loaded library is. When the maps cannot be read the answer is no: the
// copy replaces the name, never the mapped file's contents, so a wrong
// "no" cannot corrupt a running library.
bool IsMappedHere(const struct stat& status) {
  MappedFileQuery query{status.st_dev, status.st_ino, false};
  VisitProcessMaps(MatchesMappedFile, &query);
  return query.Found;
}

// The checks made on the target before anything is written.
DWORD CheckCopyTarget(const char* target, BOOL failIfExists) {
  struct stat status;
  if (stat(target, &status) != 0) {
    if (errno == ENOENT)
      return MissingNameError(target) == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
    return ErrorFromErrno(errno, IoKind::Open);
  }
  if (failIfExists) return ERROR_FILE_EXISTS;
  if (S_ISDIR(status.st_mode)) return ERROR_ACCESS_DENIED;
  if (IsMappedHere(status)) return ERROR_SHARING_VIOLATION;
  // The platform will not overwrite a read-only file, although the rename
  // below could.
  if (faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0 && errno == EACCES) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// A fresh, uniquely named file in the target's directory, so that the final
// rename stays on one file system and is atomic.
int CreateTemporaryBeside(const char* target, char* temporary, size_t size) {
  char parent[PATH_MAX];
  if (!ParentDirectory(target, parent, sizeof parent)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const char* base = std::strrchr(target, '/');
  base = base != nullptr ? base + 1 : target;
  int length = std::snprintf(temporary, size, "%s/.%s.copy-XXXXXX", parent, base);
  if (length < 0 || static_cast<size_t>(length) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return mkostemp(temporary, O_CLOEXEC);
}

// Copies all of `source` into `fd`. A fault armed for WriteFile fails these
// writes too: they are the layer's file writes, and a test can fail a copy
// half-way through as a full disk would.
DWORD CopyContents(int source, int fd) {
  char chunk[kCopyChunk];
  for (;;) {
    size_t got;
    int error = ReadAll(source, chunk, sizeof chunk, &got);
    if (error != 0) return ErrorFromErrno(error, IoKind::Read);
    if (got == 0) return ERROR_SUCCESS;
    DWORD injected;
    if (FaultHit("WriteFile", &injected)) return injected;
    size_t written;
    error = WriteAll(fd, chunk, got, &written);
    if (error != 0) return ErrorFromErrno(error, IoKind::Write);
  }
}

// Permission bits of the source (without set-id and sticky bits, which a
// copy must not hand on), then everything to the disk before the rename
// makes it visible.
DWORD FinishTemporary(int fd, int source) {
  struct stat status;
  if (fstat(source, &status) != 0) return ErrorFromErrno(errno, IoKind::Read);
  if (fchmod(fd, status.st_mode & 0777) != 0) return ErrorFromErrno(errno, IoKind::Write);
  if (fsync(fd) != 0) return ErrorFromErrno(errno, IoKind::Write);
  return ERROR_SUCCESS;
}

// Renames `from` over `to`, or, when replacing is not allowed, only to a
// name that does not exist: the kernel's no-replace rename decides that
// atomically; where the file system lacks it, a hard link does the same.
DWORD RenameInto(const char* from, const char* to, bool replace, DWORD existsError) {
  if (replace) return rename(from, to) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno, IoKind::Write);
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return ERROR_SUCCESS;
  if (errno != EINVAL && errno != ENOSYS)
    return errno == EEXIST ? existsError : ErrorFromErrno(errno, IoKind::Write);
  if (link(from, to) != 0) return errno == EEXIST ? existsError : ErrorFromErrno(errno, IoKind::Write);
  unlink(from);
  return ERROR_SUCCESS;
}

// The rename is durable only once its directory is on the disk; a failure
// here loses nothing that a crash would not, so it is not reported.
void SyncDirectoryOf(const char* path) {
  char parent[PATH_MAX];
  if (!ParentDirectory(path, parent, sizeof parent)) return;
  int fd = OpenRetrying(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The source, opened only when it is a regular file: a FIFO or device is
// refused without being opened, so no copy waits for a peer or becomes
// one. A directory is refused as the platform refuses it.
DWORD OpenCopySource(const char* source, int* fd) {
  platform_internal::RegularOpen opened = platform_internal::OpenRegularFile(source, O_RDONLY, false);
  switch (opened.Kind) {
    case platform_internal::NameKind::Regular:
      *fd = opened.Fd;
      return ERROR_SUCCESS;
    case platform_internal::NameKind::Missing:
      return OpenError(ENOENT, source);
    case platform_internal::NameKind::SymbolicLink:
    case platform_internal::NameKind::Other:
      return S_ISDIR(opened.Status.st_mode) ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED;
    case platform_internal::NameKind::Failed:
      break;
  }
  return OpenError(opened.Error, source);
}

// Step by step: open the source, check the target, write a temporary file
// beside it, rename the temporary file over the target. The target is
// untouched until the rename, and no temporary file outlives a failure.
DWORD CopyUtf8(const char* source, const char* target, BOOL failIfExists) {
  int from = -1;
  DWORD error = OpenCopySource(source, &from);
  if (error != ERROR_SUCCESS) return error;
  error = CheckCopyTarget(target, failIfExists);
  char temporary[PATH_MAX];
  int fd = -1;
  if (error == ERROR_SUCCESS) {
    fd = CreateTemporaryBeside(target, temporary, sizeof temporary);
    if (fd < 0) error = OpenError(errno, temporary);
  }
  if (error == ERROR_SUCCESS) error = CopyContents(from, fd);
  if (error == ERROR_SUCCESS) error = FinishTemporary(fd, from);
  if (fd >= 0 && close(fd) != 0 && error == ERROR_SUCCESS) error = ErrorFromErrno(errno, IoKind::Write);
  close(from);
  DWORD injected;
  if (error == ERROR_SUCCESS && FaultHit("MoveFileExW", &injected)) error = injected;
  if (error == ERROR_SUCCESS) error = RenameInto(temporary, target, !failIfExists, ERROR_FILE_EXISTS);
  if (error != ERROR_SUCCESS) {
    if (fd >= 0) unlink(temporary);
    return error;
  }
  SyncDirectoryOf(target);
  return ERROR_SUCCESS;
}

DWORD CreateDirectoryUtf8(const char* path) {
  if (path[0] == '\0') return ERROR_PATH_NOT_FOUND;
  if (mkdir(path, kOwnerOnlyDirectory) == 0) return ERROR_SUCCESS;
  switch (errno) {
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ErrorFromErrno(errno, IoKind::Write);
  }
}

}  // namespace

PLATFORM_API HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                DWORD flagsAndAttributes, HANDLE templateFile) {
  DWORD injected;
  if (FaultHit("CreateFileA", &injected)) {
    SetLastError(injected);
    return INVALID_HANDLE_VALUE;
  }
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileUtf8(fileName, desiredAccess, creationDisposition, flagsAndAttributes, templateFile);
}

PLATFORM_API HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                DWORD flagsAndAttributes, HANDLE templateFile) {
  DWORD injected;
  if (FaultHit("CreateFileW", &injected)) {
    SetLastError(injected);
    return INVALID_HANDLE_VALUE;
  }
  char path[PATH_MAX];
  if (!WidePath(fileName, path, sizeof path)) return INVALID_HANDLE_VALUE;
  return CreateFileUtf8(path, desiredAccess, creationDisposition, flagsAndAttributes, templateFile);
}

PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                            LPVOID overlapped) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  DWORD injected;
  if (FaultHit("WriteFile", &injected)) return FailWith(injected, FALSE);
  KernelObject* object = KernelObjectFromHandle(file, KernelObjectFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  // Overlapped writes are not offered; refusing beats silently writing
  // synchronously to an offset the caller did not ask for.
  if (overlapped != nullptr || (buffer == nullptr && bytesToWrite > 0)) {
    ReleaseKernelObject(object);
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  }
  size_t done = 0;
  int error = bytesToWrite > 0 ? WriteAll(object->Fd, buffer, bytesToWrite, &done) : 0;
  ReleaseKernelObject(object);
  if (bytesWritten != nullptr) *bytesWritten = static_cast<DWORD>(done);
  if (error != 0) return FailWith(ErrorFromErrno(error, IoKind::Write), FALSE);
  return TRUE;
}

PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                           LPVOID overlapped) {
  if (bytesRead != nullptr) *bytesRead = 0;
  DWORD injected;
  if (FaultHit("ReadFile", &injected)) return FailWith(injected, FALSE);
  KernelObject* object = KernelObjectFromHandle(file, KernelObjectFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  if (overlapped != nullptr || (buffer == nullptr && bytesToRead > 0)) {
    ReleaseKernelObject(object);
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  }
  size_t done = 0;
  int error = bytesToRead > 0 ? ReadAll(object->Fd, buffer, bytesToRead, &done) : 0;
  ReleaseKernelObject(object);
  if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(done);
  if (error != 0) return FailWith(ErrorFromErrno(error, IoKind::Read), FALSE);
  return TRUE;
}

PLATFORM_API BOOL CloseHandle(HANDLE object) {
  // INVALID_HANDLE_VALUE is also the pseudo handle of the current process,
  // which the platform lets one close without effect.
  if (object == INVALID_HANDLE_VALUE) return TRUE;
  KernelObject taken;
  if (!TakeKernelObject(object, &taken)) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  if (taken.Kind == KernelObjectProcess || taken.Fd < 0) return TRUE;
  // The descriptor is gone whatever close says (it is never retried, which
  // could close a descriptor reused by another thread); a late write error
  // is still worth reporting.
  if (close(taken.Fd) != 0 && errno != EINTR) return FailWith(ErrorFromErrno(errno, IoKind::Write), FALSE);
  return TRUE;
}

PLATFORM_API DWORD GetFileType(HANDLE file) {
  KernelObject* object = KernelObjectFromHandle(file, KernelObjectFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE, DWORD{FILE_TYPE_UNKNOWN});
  struct stat status;
  int result = fstat(object->Fd, &status);
  int error = result != 0 ? errno : 0;
  ReleaseKernelObject(object);
  if (result != 0) return FailWith(ErrorFromErrno(error, IoKind::Read), DWORD{FILE_TYPE_UNKNOWN});
  // Known types succeed with the last error cleared, as on the platform,
  // so that FILE_TYPE_UNKNOWN tells an odd file from a failure.
  SetLastError(ERROR_SUCCESS);
  if (S_ISREG(status.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(status.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

PLATFORM_API BOOL FlushFileBuffers(HANDLE file) {
  DWORD injected;
  if (FaultHit("FlushFileBuffers", &injected)) return FailWith(injected, FALSE);
  KernelObject* object = KernelObjectFromHandle(file, KernelObjectFile);
  if (object == nullptr) return FailWith(ERROR_INVALID_HANDLE, FALSE);
  int result;
  do {
    result = fsync(object->Fd);
  } while (result != 0 && errno == EINTR);
  int error = result != 0 ? errno : 0;
  ReleaseKernelObject(object);
  if (error != 0) return FailWith(ErrorFromErrno(error, IoKind::Write), FALSE);
  return TRUE;
}

PLATFORM_API BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
  DWORD injected;
  if (FaultHit("CreateDirectoryA", &injected)) return FailWith(injected, FALSE);
  if (pathName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  DWORD error = CreateDirectoryUtf8(pathName);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error, FALSE);
}

PLATFORM_API BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
  DWORD injected;
  if (FaultHit("CreateDirectoryW", &injected)) return FailWith(injected, FALSE);
  char path[PATH_MAX];
  if (!WidePath(pathName, path, sizeof path)) return FALSE;
  DWORD error = CreateDirectoryUtf8(path);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error, FALSE);
}

PLATFORM_API DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
  DWORD injected;
  if (FaultHit("GetTempPathA", &injected)) return FailWith(injected, DWORD{0});
  if (buffer == nullptr && bufferLength > 0) return FailWith(ERROR_INVALID_PARAMETER, DWORD{0});
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
  size_t length = std::strlen(directory);
  bool addSeparator = directory[length - 1] != '/';
  size_t total = length + (addSeparator ? 1 : 0);
  if (total + 1 > 0xFFFFFFFFu) return FailWith(ERROR_FILENAME_EXCED_RANGE, DWORD{0});
  if (total + 1 > bufferLength) return static_cast<DWORD>(total + 1);
  std::memcpy(buffer, directory, length);
  if (addSeparator) buffer[length] = '/';
  buffer[total] = '\0';
  return static_cast<DWORD>(total);
}

PLATFORM_API BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
  DWORD injected;
  if (FaultHit("CopyFileW", &injected)) return FailWith(injected, FALSE);
  char source[PATH_MAX];
  char target[PATH_MAX];
  if (!WidePath(existingFileName, source, sizeof source) || !WidePath(newFileName, target, sizeof target))
    return FALSE;
  if (source[0] == '\0' || target[0] == '\0') return FailWith(ERROR_PATH_NOT_FOUND, FALSE);
  DWORD error = CopyUtf8(source, target, failIfExists);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error, FALSE);
}

PLATFORM_API BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  DWORD injected;
  if (FaultHit("MoveFileExW", &injected)) return FailWith(injected, FALSE);
  // Delayed moves and copies across file systems are not offered.
  if ((flags & ~MOVEFILE_REPLACE_EXISTING) != 0 || newFileName == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  char source[PATH_MAX];
  char target[PATH_MAX];
  if (!WidePath(existingFileName, source, sizeof source) || !WidePath(newFileName, target, sizeof target))
    return FALSE;
  struct stat status;
  if (lstat(source, &status) != 0) return FailWith(OpenError(errno, source), FALSE);
  bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  // A mapped library keeps its image whatever its name, but the loader
  // finds it again by that name: the name must not be given to another file
  // while the image is in use.
  struct stat targetStatus;
  if (replace && stat(target, &targetStatus) == 0 && S_ISREG(targetStatus.st_mode) && IsMappedHere(targetStatus))
    return FailWith(ERROR_SHARING_VIOLATION, FALSE);
  DWORD error = RenameInto(source, target, replace, ERROR_ALREADY_EXISTS);
  if (error == ERROR_FILE_NOT_FOUND)
    error = ERROR_PATH_NOT_FOUND;  // the source was there: the target's folder is not
  return error == ERROR_SUCCESS ? TRUE : FailWith(error, FALSE);
}

PLATFORM_API BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName,
                                  LPSECURITY_ATTRIBUTES securityAttributes) {
  DWORD injected;
  if (FaultHit("CreateHardLinkW", &injected)) return FailWith(injected, FALSE);
  char existing[PATH_MAX];
  char created[PATH_MAX];
  if (!WidePath(existingFileName, existing, sizeof existing) || !WidePath(fileName, created, sizeof created))
    return FALSE;
  if (existing[0] == '\0' || created[0] == '\0') return FailWith(ERROR_PATH_NOT_FOUND, FALSE);
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, never
  // its target, and never replaces the new name.
  if (linkat(AT_FDCWD, existing, AT_FDCWD, created, 0) == 0) return TRUE;
  switch (errno) {
    case EEXIST:
      return FailWith(ERROR_ALREADY_EXISTS, FALSE);
    case ENOENT: {
      struct stat status;
      if (lstat(existing, &status) != 0) return FailWith(OpenError(errno, existing), FALSE);
      return FailWith(ERROR_PATH_NOT_FOUND, FALSE);  // the new name's folder is missing
    }
    default:
      return FailWith(ErrorFromErrno(errno, IoKind::Write), FALSE);
  }
}

PLATFORM_API BOOL DeleteFileW(LPCWSTR fileName) {
  DWORD injected;
  if (FaultHit("DeleteFileW", &injected)) return FailWith(injected, FALSE);
  char path[PATH_MAX];
  if (!WidePath(fileName, path, sizeof path)) return FALSE;
  if (unlink(path) == 0) return TRUE;
  return FailWith(OpenError(errno, path), FALSE);
}

PLATFORM_API DWORD GetFileAttributesW(LPCWSTR fileName) {
  DWORD injected;
  if (FaultHit("GetFileAttributesW", &injected)) return FailWith(injected, INVALID_FILE_ATTRIBUTES);
  char path[PATH_MAX];
  if (!WidePath(fileName, path, sizeof path)) return INVALID_FILE_ATTRIBUTES;
  struct stat status;
  if (lstat(path, &status) != 0) return FailWith(OpenError(errno, path), INVALID_FILE_ATTRIBUTES);
  if (S_ISLNK(status.st_mode)) {
    // The link's own attributes, as the platform gives a reparse point's:
    // a caller that must not go through a link can tell it is one.
    struct stat target;
    bool toDirectory = stat(path, &target) == 0 && S_ISDIR(target.st_mode);
    return FILE_ATTRIBUTE_REPARSE_POINT | (toDirectory ? FILE_ATTRIBUTE_DIRECTORY : 0);
  }
  return S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}
