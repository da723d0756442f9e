// Process start stamps from /proc/<pid>/stat, read into stack buffers.
#include "platform/process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What /proc/<pid>/stat says of a process.
struct StatFields {
  char State;          // R, S, D, Z, X, ...
  ULONGLONG StartTime;  // field 22: clock ticks after boot
};

bool ReadStatText(DWORD processId, char* text, size_t capacity) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(processId));
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  size_t held = 0;
  for (;;) {
    ssize_t got = read(fd, text + held, capacity - 1 - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    held += static_cast<size_t>(got);
    if (held == capacity - 1) break;
  }
  close(fd);
  text[held] = '\0';
  return held > 0;
}

// The process's name (field 2) is in parentheses and may hold spaces and
// parentheses of its own, so the fields are counted from its last ')'.
bool ReadStat(DWORD processId, StatFields* fields) {
  char text[1024];
  if (!ReadStatText(processId, text, sizeof text)) return false;
  const char* at = std::strrchr(text, ')');
  if (at == nullptr || at[1] != ' ' || at[2] == '\0') return false;
  fields->State = at[2];
  at += 3;  // just after the state, field 3
  // Past the separators before fields 4 to 22, the start time.
  for (int field = 4; field <= 22; ++field) {
    at = std::strchr(at, ' ');
    if (at == nullptr) return false;
    ++at;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long start = std::strtoull(at, &end, 10);
  if (end == at || errno != 0 || (*end != ' ' && *end != '\0' && *end != '\n')) return false;
  fields->StartTime = start;
  return true;
}

bool IsUsableId(DWORD processId) { return processId > 0 && processId <= static_cast<DWORD>(INT_MAX); }

}  // namespace

PLATFORM_API ULONGLONG GetProcessStartStamp(DWORD processId) {
  // The caller's own stamp is asked for every side file it names; the
  // cache is keyed by the id, so a forked child, which has a new id, reads
  // its own. Two threads filling it at once write the same values.
  static DWORD cachedId = 0;
  static ULONGLONG cachedStamp = 0;
  const bool self = processId == static_cast<DWORD>(getpid());
  if (self && __atomic_load_n(&cachedId, __ATOMIC_ACQUIRE) == processId)
    return __atomic_load_n(&cachedStamp, __ATOMIC_RELAXED);
  if (!IsUsableId(processId)) return 0;
  StatFields fields;
  if (!ReadStat(processId, &fields)) return 0;
  const ULONGLONG stamp = fields.StartTime + 1;
  if (self) {
    __atomic_store_n(&cachedStamp, stamp, __ATOMIC_RELAXED);
    __atomic_store_n(&cachedId, processId, __ATOMIC_RELEASE);
  }
  return stamp;
}

PLATFORM_API BOOL IsProcessGone(DWORD processId, ULONGLONG startStamp) {
  if (!IsUsableId(processId)) return FALSE;
  int savedErrno = errno;
  BOOL gone = FALSE;
  if (kill(static_cast<pid_t>(processId), 0) != 0 && errno == ESRCH) {
    gone = TRUE;
  } else {
    StatFields fields;
    // Unreadable (another user's process under a hidden /proc): in doubt,
    // it runs.
    if (ReadStat(processId, &fields)) {
      const bool ended = fields.State == 'Z' || fields.State == 'X';
      const bool reused = startStamp != 0 && fields.StartTime + 1 != startStamp;
      gone = ended || reused ? TRUE : FALSE;
    }
  }
  errno = savedErrno;
  return gone;
}
