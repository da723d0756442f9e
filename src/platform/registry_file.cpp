// Hive files on disk: locating, locking, reading and atomic replacement.
#include "platform/registry_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/faults.h"

namespace registry {
namespace {

thread_local std::string tDiagnostic;

std::string HivePath(HiveId id) {
  return StoreDirectory() + (id == HiveId::LocalMachine ? "/HKLM.reg" : "/HKCU.reg");
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/tmp";
}

void SystemDiagnostic(const std::string& path, const char* what) {
  SetDiagnostic(path + ": " + what + ": " + std::strerror(errno));
}

// mkdir -p; directories made here are private to the user (0700).
bool MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// An flock on "<hive>.lock", released when the object goes.
class HiveLock {
 public:
  HiveLock() = default;
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  ~HiveLock() {
    if (Fd_ >= 0) close(Fd_);  // closing drops the flock
  }

  bool Acquire(const std::string& lockPath, bool exclusive) {
    Fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A reader in a directory it may not write still locks an existing file.
    if (Fd_ < 0 && !exclusive) Fd_ = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd_ < 0) return false;
    while (flock(Fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

 private:
  int Fd_ = -1;
};

bool ReadWholeFile(int fd, std::string& text) {
  struct stat info;
  if (fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
}

FILETIME ToFileTime(const struct timespec& when) {
  // 100-nanosecond intervals since 1601-01-01, as the platform counts.
  constexpr uint64_t kEpochDifference = 11644473600ull;
  uint64_t ticks = (static_cast<uint64_t>(when.tv_sec) + kEpochDifference) * 10000000ull +
                   static_cast<uint64_t>(when.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Reads and parses the hive file at `path` into the empty `hive`.
LONG LoadHive(const std::string& path, Hive& hive) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_SUCCESS;  // a hive never written is empty
    SystemDiagnostic(path, "cannot open");
    return ERROR_CANTOPEN;
  }
  std::string text;
  struct stat info;
  bool read = ReadWholeFile(fd, text) && fstat(fd, &info) == 0;
  if (!read) SystemDiagnostic(path, "cannot read");
  close(fd);
  if (!read) return ERROR_CANTREAD;
  hive.LastWrite = ToFileTime(info.st_mtim);
  size_t line = 0;
  std::string problem;
  if (!ParseHive(text, hive, line, problem)) {
    SetDiagnostic(path + ":" + std::to_string(line) + ": " + problem);
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

void SyncDirectory(const std::string& directory) {
  // Makes the rename itself durable; a failure here loses nothing that the
  // rename has not already made visible, so it is not reported.
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes `text` to "<path>.tmp.<pid>" and renames it over `path`. On any
// failure the temporary file is removed and the old hive stays as it was.
LONG ReplaceHiveFile(const std::string& directory, const std::string& path,
                     const std::string& text) {
  std::string temporary = path + ".tmp." + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    SystemDiagnostic(temporary, "cannot create");
    return ERROR_CANTWRITE;
  }
  bool written = WriteAll(fd, text) && fsync(fd) == 0;
  if (!written) SystemDiagnostic(temporary, "cannot write");
  if (close(fd) != 0 && written) {
    SystemDiagnostic(temporary, "cannot write");
    written = false;
  }
  if (!written) {
    unlink(temporary.c_str());
    return ERROR_CANTWRITE;
  }
  DWORD fault = 0;
  if (FaultHit("RegistryRename", &fault)) {
    unlink(temporary.c_str());
    return static_cast<LONG>(fault);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    SystemDiagnostic(path, "cannot replace");
    unlink(temporary.c_str());
    return ERROR_CANTWRITE;
  }
  SyncDirectory(directory);
  return ERROR_SUCCESS;
}

}  // namespace

const char* HiveRootName(HiveId id) {
  return id == HiveId::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string StoreDirectory() {
  const char* configured = std::getenv("PLATFORM_REGISTRY_DIR");
  if (configured != nullptr && configured[0] != '\0') return configured;
  return HomeDirectory() + "/.local/state/portshim-registry";
}

LONG ReadHive(HiveId id, Hive& hive) {
  std::string path = HivePath(id);
  HiveLock lock;
  // Without a lock file (no directory yet, or one we may not write) the read
  // goes ahead unlocked: updates replace the file by rename, so a reader
  // still sees one whole version.
  lock.Acquire(path + ".lock", false);
  return LoadHive(path, hive);
}

LONG UpdateHive(HiveId id, const HiveChange& change) {
  // 1. The directory and the exclusive lock.
  std::string directory = StoreDirectory();
  std::string path = HivePath(id);
  if (!MakeDirectories(directory)) {
    SystemDiagnostic(directory, "cannot create the registry directory");
    return ERROR_CANTWRITE;
  }
  HiveLock lock;
  if (!lock.Acquire(path + ".lock", true)) {
    SystemDiagnostic(path + ".lock", "cannot lock");
    return ERROR_CANTWRITE;
  }
  // 2. The hive as it is now; a damaged one stops the update here.
  Hive hive(HiveRootName(id));
  LONG result = LoadHive(path, hive);
  if (result != ERROR_SUCCESS) return result;
  // 3. The change.
  bool changed = false;
  result = change(hive, changed);
  if (result != ERROR_SUCCESS || !changed) return result;
  // 4. The new file, in place of the old one.
  return ReplaceHiveFile(directory, path, FormatHive(hive));
}

void SetDiagnostic(std::string text) { tDiagnostic = std::move(text); }

const char* Diagnostic() { return tDiagnostic.c_str(); }

}  // namespace registry
