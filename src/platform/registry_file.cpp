// Hive files on disk: locating, checking, locking, reading and atomic
// replacement.
//
// Every file of a hive is reached through one descriptor of the store
// directory, opened and checked first (openat, renameat), so the directory
// that was checked is the one whose files are read, locked and replaced,
// whatever happens to its path meanwhile. No file of the store is reached
// through a symbolic link.
#include "platform/registry_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/faults.h"
#include "platform/process_identity.h"
#include "platform/thread_text.h"

namespace registry {
namespace {

// The calling thread's last description of a hive problem.
platform_internal::ThreadText gDiagnostic;

// Attempts at a fresh temporary name before the update gives up; a clash
// needs 64 random bits to repeat, so more than one attempt is rare already.
constexpr int kTemporaryAttempts = 16;
// Rounds of "open it, else create it" for the lock file, which another
// process may create or remove between the two.
constexpr int kLockAttempts = 8;

const char* HiveFileName(HiveId id) { return id == HiveId::LocalMachine ? "HKLM.reg" : "HKCU.reg"; }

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

// A descriptor closed when the object goes.
class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (Fd_ >= 0) close(Fd_);
  }
  void Reset(int fd) {
    if (Fd_ >= 0) close(Fd_);
    Fd_ = fd;
  }
  int Get() const { return Fd_; }

 private:
  int Fd_ = -1;
};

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

// The trust rule for the store directory and the hive files: owned by the
// user this process runs as (its effective uid) or by root, and writable by
// no one but the owner. Anyone else who could write there could rewrite the
// hive, and with it the library that the spooler loads from its `PM` value.
LONG CheckTrusted(const struct stat& info, const std::string& path, const char* what) {
  const uid_t self = geteuid();
  if (info.st_uid != self && info.st_uid != 0) {
    SetDiagnostic(path + ": refused: the " + what + " is owned by uid " +
                  std::to_string(info.st_uid) + "; it must be owned by uid " +
                  std::to_string(self) + " (this process) or by root");
    return ERROR_ACCESS_DENIED;
  }
  const mode_t loose = info.st_mode & (S_IWGRP | S_IWOTH);
  if (loose != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    const char* who = loose == (S_IWGRP | S_IWOTH) ? "its group and others"
                      : loose == S_IWGRP            ? "its group"
                                                    : "others";
    SetDiagnostic(path + ": refused: the " + what + " is writable by " + who + " (mode " + mode +
                  "); only its owner may write it");
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// Opens and checks the store directory. A directory that does not exist is
// no error: `store` stays closed and every hive in it is empty.
LONG OpenStore(const std::string& directory, Descriptor& store) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_SUCCESS;
    SystemDiagnostic(directory, "cannot open the registry directory");
    return ERROR_CANTOPEN;
  }
  store.Reset(fd);
  struct stat info;
  if (fstat(fd, &info) != 0) {
    SystemDiagnostic(directory, "cannot examine the registry directory");
    return ERROR_CANTOPEN;
  }
  return CheckTrusted(info, directory, "registry directory");
}

// An flock on "<hive>.lock", released when the object goes.
class HiveLock {
 public:
  // Opens the lock file without following a link, creating it (0600, with
  // O_EXCL) when it is missing, and takes the lock. On failure `problem`
  // says why.
  bool Acquire(int store, const std::string& name, bool exclusive, std::string& problem) {
    constexpr int kOpen = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    for (int attempt = 0; attempt < kLockAttempts && fd < 0; ++attempt) {
      fd = openat(store, name.c_str(), kOpen);
      if (fd >= 0 || errno != ENOENT) break;
      fd = openat(store, name.c_str(), kOpen | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno != EEXIST) break;  // EEXIST: made meanwhile; open that one
    }
    // A reader in a directory it may not write still locks an existing file.
    if (fd < 0 && !exclusive) {
      fd = openat(store, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
      problem = errno == ELOOP ? "refused: the lock file is a symbolic link"
                               : std::string("cannot open the lock file: ") + std::strerror(errno);
      return false;
    }
    Fd_.Reset(fd);
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      problem = "refused: the lock file is not a regular file";
      return false;
    }
    while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        problem = std::string("cannot lock: ") + std::strerror(errno);
        return false;
      }
    }
    return true;
  }

 private:
  Descriptor Fd_;  // closing it drops the flock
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

// Reads, checks and parses the hive file `name` of the store into the empty
// `hive`. A missing file is an empty hive. `mode`, when given, receives the
// file's permission bits (0600 for a missing file) for its replacement.
LONG LoadHive(int store, const char* name, const std::string& path, Hive& hive, mode_t* mode) {
  if (mode != nullptr) *mode = 0600;
  // O_NONBLOCK: a FIFO planted at the name opens at once, and is refused
  // below, instead of blocking the caller.
  int opened = openat(store, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) {
    if (errno == ENOENT) return ERROR_SUCCESS;  // a hive never written is empty
    if (errno == ELOOP) {
      SetDiagnostic(path + ": refused: the hive file is a symbolic link; the store keeps only "
                           "plain files");
      return ERROR_ACCESS_DENIED;
    }
    SystemDiagnostic(path, "cannot open");
    return ERROR_CANTOPEN;
  }
  Descriptor fd;
  fd.Reset(opened);
  struct stat info;
  if (fstat(opened, &info) != 0) {
    SystemDiagnostic(path, "cannot read");
    return ERROR_CANTREAD;
  }
  if (!S_ISREG(info.st_mode)) {
    SetDiagnostic(path + ": refused: the hive file is not a regular file");
    return ERROR_ACCESS_DENIED;
  }
  LONG trusted = CheckTrusted(info, path, "hive file");
  if (trusted != ERROR_SUCCESS) return trusted;
  if (mode != nullptr) *mode = info.st_mode & 0777;
  std::string text;
  if (!ReadWholeFile(opened, text)) {
    SystemDiagnostic(path, "cannot read");
    return ERROR_CANTREAD;
  }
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

// "<hive>.tmp.<pid>-<start stamp>.<64 random bits>": a name that no one
// else can know before it exists, and that tells whose it is (see
// process_identity.h), so that a temporary left by a killed writer can be
// told from a live one. Created with O_EXCL, it is always a new file of ours.
std::string TemporaryName(const char* hiveName) {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Without the kernel's randomness the name still changes at every
    // attempt; O_EXCL keeps a guessed one harmless.
    static std::atomic<uint64_t> counter{0};
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bits = (static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec)) ^
           (counter.fetch_add(1) << 48);
  }
  const DWORD self = static_cast<DWORD>(getpid());
  char suffix[96];
  std::snprintf(suffix, sizeof suffix, ".tmp.%u-%llu.%016llx", static_cast<unsigned>(self),
                static_cast<unsigned long long>(GetProcessStartStamp(self)),
                static_cast<unsigned long long>(bits));
  return std::string(hiveName) + suffix;
}

// Reads a decimal number of at most 20 digits at *at; false when none.
bool ReadNumber(const char*& at, unsigned long long* value) {
  const char* start = at;
  unsigned long long number = 0;
  while (*at >= '0' && *at <= '9' && at - start < 20) number = number * 10 + static_cast<unsigned>(*at++ - '0');
  *value = number;
  return at != start;
}

// The writer named by a temporary's name: "<hive>.tmp.<pid>-<stamp>.<bits>",
// or the forms of earlier versions, "<hive>.tmp.<pid>.<bits>" and
// "<hive>.tmp.<pid>", whose stamp is unknown (0). False for any other name.
bool TemporaryWriter(const char* name, const std::string& prefix, DWORD* pid, ULONGLONG* stamp) {
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
  const char* at = name + prefix.size();
  unsigned long long id = 0;
  unsigned long long start = 0;
  if (!ReadNumber(at, &id) || id == 0 || id > 0x7FFFFFFFull) return false;
  if (*at == '-' && !ReadNumber(++at, &start)) return false;
  if (*at == '.') {
    ++at;
    const char* bits = at;
    while (std::isxdigit(static_cast<unsigned char>(*at))) ++at;
    if (at == bits) return false;
  }
  if (*at != '\0') return false;
  *pid = static_cast<DWORD>(id);
  *stamp = start;
  return true;
}

// Removes the temporaries of this hive whose writers have ended (killed
// between creating the file and renaming or removing it). Called with the
// hive's exclusive lock held, which every writer holds for as long as its
// temporary exists, so no writer can be between the two now; the writer's
// liveness is asked as well, so that a live process's file is never taken
// whatever happened to the lock file. A reused id is told by its start
// stamp. Failures are not reported: a leftover costs disk space only, and
// the next update tries again.
void RemoveTemporariesOfEndedWriters(int store, const char* hiveName) {
  int listing = openat(store, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* directory = fdopendir(listing);
  if (directory == nullptr) {
    close(listing);
    return;
  }
  const std::string prefix = std::string(hiveName) + ".tmp.";
  while (struct dirent* entry = readdir(directory)) {
    DWORD pid = 0;
    ULONGLONG stamp = 0;
    if (!TemporaryWriter(entry->d_name, prefix, &pid, &stamp)) continue;
    if (IsProcessGone(pid, stamp)) unlinkat(store, entry->d_name, 0);
  }
  closedir(directory);
}

// A new temporary file of the store, removed again when the object goes
// unless it was renamed over the hive: no way out of an update (a failed
// allocation included) leaves it behind.
class TemporaryFile {
 public:
  explicit TemporaryFile(int store) : Store_(store) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (Fd_ >= 0) close(Fd_);
    if (!Name_.empty()) unlinkat(Store_, Name_.c_str(), 0);
  }

  // Creates the file under a fresh name (with O_EXCL, never through a
  // link); false with errno set when no name could be had.
  bool Create(const char* hiveName) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      std::string name = TemporaryName(hiveName);
      Fd_ = openat(Store_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (Fd_ >= 0) {
        Name_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
  // Closes the file; false with errno set when the close reports a failed write.
  bool Close() {
    int fd = Fd_;
    Fd_ = -1;
    return close(fd) == 0;
  }
  bool RenameOver(const char* hiveName) {
    if (renameat(Store_, Name_.c_str(), Store_, hiveName) != 0) return false;
    Name_.clear();
    return true;
  }
  int Fd() const { return Fd_; }
  const std::string& Name() const { return Name_; }

 private:
  int Store_;
  int Fd_ = -1;
  std::string Name_;
};

// Writes `text` to a new temporary file of the store and renames it over
// the hive `name`. The new file gets `mode` whatever the umask. On any
// failure the temporary file is removed and the old hive stays as it was.
LONG ReplaceHiveFile(int store, const std::string& directory, const char* name,
                     const std::string& text, mode_t mode) {
  TemporaryFile temporary(store);
  if (!temporary.Create(name)) {
    SystemDiagnostic(directory + "/" + name + ".tmp.*", "cannot create");
    return ERROR_CANTWRITE;
  }
  int fd = temporary.Fd();
  if (fchmod(fd, mode) != 0 || !WriteAll(fd, text) || fsync(fd) != 0 || !temporary.Close()) {
    SystemDiagnostic(directory + "/" + temporary.Name(), "cannot write");
    return ERROR_CANTWRITE;
  }
  DWORD fault = 0;
  if (FaultHit("RegistryRename", &fault)) return static_cast<LONG>(fault);
  if (!temporary.RenameOver(name)) {
    SystemDiagnostic(directory + "/" + name, "cannot replace");
    return ERROR_CANTWRITE;
  }
  // Makes the rename itself durable; a failure here loses nothing that the
  // rename has not already made visible, so it is not reported.
  fsync(store);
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
  const std::string directory = StoreDirectory();
  const char* name = HiveFileName(id);
  Descriptor store;
  LONG result = OpenStore(directory, store);
  if (result != ERROR_SUCCESS || store.Get() < 0) return result;  // no directory: an empty hive
  // Without the lock (a lock file we may not create, or one refused) the
  // read goes ahead unlocked: updates replace the file by rename, so a
  // reader still sees one whole version.
  HiveLock lock;
  std::string ignored;
  lock.Acquire(store.Get(), std::string(name) + ".lock", false, ignored);
  return LoadHive(store.Get(), name, directory + "/" + name, hive, nullptr);
}

LONG UpdateHive(HiveId id, const HiveChange& change) {
  const std::string directory = StoreDirectory();
  const char* name = HiveFileName(id);
  const std::string path = directory + "/" + name;
  // The store is made on the first update, and checked before anything in
  // it is created or read.
  if (!MakeDirectories(directory)) {
    SystemDiagnostic(directory, "cannot create the registry directory");
    return ERROR_CANTWRITE;
  }
  Descriptor store;
  LONG result = OpenStore(directory, store);
  if (result != ERROR_SUCCESS) return result;
  if (store.Get() < 0) {
    SetDiagnostic(directory + ": the registry directory went away during the update");
    return ERROR_CANTWRITE;
  }
  // Updates of all processes serialise on the exclusive lock.
  HiveLock lock;
  std::string problem;
  if (!lock.Acquire(store.Get(), std::string(name) + ".lock", true, problem)) {
    SetDiagnostic(path + ".lock: " + problem);
    return ERROR_CANTWRITE;
  }
  RemoveTemporariesOfEndedWriters(store.Get(), name);
  // The hive as it is now, under the lock; a damaged or refused one stops
  // the update here and is never written over.
  Hive hive(HiveRootName(id));
  mode_t mode = 0600;
  result = LoadHive(store.Get(), name, path, hive, &mode);
  if (result != ERROR_SUCCESS) return result;
  bool changed = false;
  result = change(hive, changed);
  if (result != ERROR_SUCCESS || !changed) return result;
  return ReplaceHiveFile(store.Get(), directory, name, FormatHive(hive), mode);
}

void SetDiagnostic(std::string text) { gDiagnostic.Set(text); }

const char* Diagnostic() { return gDiagnostic.Get(); }

}  // namespace registry
