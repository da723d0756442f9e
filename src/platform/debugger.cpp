// Debugger output to a sink file, and the debugger check and breakpoint.
//
// A record is escaped into one line and written with a single write(2) on a
// descriptor opened with O_APPEND, under a process-wide lock as well: the
// lock orders this process's callers, O_APPEND keeps records of several
// processes sharing one sink whole.
#include "platform/debugger.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/regular_file.h"

namespace {

pthread_mutex_t gSinkLock = PTHREAD_MUTEX_INITIALIZER;

// Longest escaped form of one byte: \xHH.
constexpr size_t kMaxEscape = 4;
// Records up to this size are built on the stack; longer ones on the
// run-time heap, and dropped if it has no room.
constexpr size_t kStackRecord = 4096;

size_t EscapeByte(unsigned char byte, char* out) {
  static const char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '\\': out[0] = '\\'; out[1] = '\\'; return 2;
    case '\r': out[0] = '\\'; out[1] = 'r'; return 2;
    case '\n': out[0] = '\\'; out[1] = 'n'; return 2;
    case '\t': out[0] = '\\'; out[1] = 't'; return 2;
    default: break;
  }
  if (byte < 0x20 || byte == 0x7F) {
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kHex[byte >> 4];
    out[3] = kHex[byte & 0xF];
    return 4;
  }
  out[0] = static_cast<char>(byte);
  return 1;
}

// The escaped record with its newline; returns its length.
size_t BuildRecord(const char* text, size_t length, char* out) {
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) used += EscapeByte(static_cast<unsigned char>(text[i]), out + used);
  out[used++] = '\n';
  return used;
}

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the sink is gone or full: the record is lost
    data += written;
    length -= static_cast<size_t>(written);
  }
}

// The refusal last told on standard error (under gSinkLock), so that a
// refused sink is told once rather than at every record; a sink file that
// takes a record clears it.
char gToldRefusal[PATH_MAX + 256];

// Says once on standard error why `sink` takes no records.
void TellRefusal(const char* sink, const char* why) {
  char message[sizeof gToldRefusal];
  int length = std::snprintf(message, sizeof message,
                             "platform: debugger output refused: PLATFORM_DEBUG_SINK=%s %s\n", sink, why);
  if (length <= 0 || std::strcmp(message, gToldRefusal) == 0) return;
  std::memcpy(gToldRefusal, message, sizeof message);
  WriteAll(STDERR_FILENO, message, std::min(static_cast<size_t>(length), sizeof message - 1));
}

void TellOpenFailure(const char* sink, int error) {
  char reason[256];
  char text[128];
  std::snprintf(reason, sizeof reason, "cannot be opened: %s", strerror_r(error, text, sizeof text));
  TellRefusal(sink, reason);
}

// Creates a missing sink file, 0600, exclusively and never through a link.
// -1 with errno EEXIST when a file appeared at the name meanwhile.
int CreateSinkFile(const char* sink) {
  int fd;
  do {
    fd = open(sink, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Rounds of "open it, else create it" when another process creates or
// removes the sink between the two.
constexpr int kSinkOpenAttempts = 4;

// The sink's descriptor when its name is a regular file, or a new file;
// anything else (a symbolic link, a FIFO, a device, a directory) is refused
// without being opened, so a FIFO at the name never holds the process and
// never receives a record. Returns -1 after telling why.
int OpenSinkName(const char* sink) {
  for (int attempt = 0; attempt < kSinkOpenAttempts; ++attempt) {
    platform_internal::RegularOpen opened = platform_internal::OpenRegularFile(sink, O_WRONLY | O_APPEND, true);
    switch (opened.Kind) {
      case platform_internal::NameKind::Regular:
        return opened.Fd;
      case platform_internal::NameKind::SymbolicLink:
        TellRefusal(sink, "is a symbolic link; a sink file is never opened through one");
        return -1;
      case platform_internal::NameKind::Other:
        TellRefusal(sink, "is not a regular file; a sink is a regular file or stderr");
        return -1;
      case platform_internal::NameKind::Failed:
        TellOpenFailure(sink, opened.Error);
        return -1;
      case platform_internal::NameKind::Missing:
        break;
    }
    int fd = CreateSinkFile(sink);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      TellOpenFailure(sink, errno);
      return -1;
    }
  }
  TellOpenFailure(sink, EAGAIN);
  return -1;
}

// Opens the sink file for one record: appended to, a regular file only,
// never through a symbolic link, created 0600 when missing. An existing
// file that another user owns, or that has other names (hard links)
// through which it could be someone else's file, is refused too. Returns
// -1 after telling why.
int OpenSinkFile(const char* sink) {
  int fd = OpenSinkName(sink);
  if (fd < 0) return -1;
  struct stat info;
  char reason[256] = "";
  if (fstat(fd, &info) != 0) {
    std::snprintf(reason, sizeof reason, "cannot be examined");
  } else if (info.st_uid != geteuid() && info.st_uid != 0) {
    std::snprintf(reason, sizeof reason, "is owned by uid %u, neither this process's user nor root",
                  static_cast<unsigned>(info.st_uid));
  } else if (info.st_nlink > 1) {
    std::snprintf(reason, sizeof reason, "has %lu hard links; a sink file has one name only",
                  static_cast<unsigned long>(info.st_nlink));
  }
  if (reason[0] != '\0') {
    close(fd);
    TellRefusal(sink, reason);
    return -1;
  }
  gToldRefusal[0] = '\0';
  return fd;
}

void SendRecord(const char* sink, const char* record, size_t length) {
  bool toStderr = std::strcmp(sink, "stderr") == 0;
  pthread_mutex_lock(&gSinkLock);
  int fd = toStderr ? STDERR_FILENO : OpenSinkFile(sink);
  if (fd >= 0) {
    WriteAll(fd, record, length);
    if (!toStderr) close(fd);
  }
  pthread_mutex_unlock(&gSinkLock);
}

bool Simulating() {
  const char* simulate = std::getenv("PLATFORM_DEBUGGER_SIMULATE");
  return simulate != nullptr && std::strcmp(simulate, "1") == 0;
}

// TracerPid from /proc/self/status, read without allocating.
bool TracerAttached() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[4096];
  size_t held = 0;
  for (;;) {
    ssize_t got = read(fd, status + held, sizeof(status) - 1 - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    held += static_cast<size_t>(got);
    if (held == sizeof(status) - 1) break;
  }
  close(fd);
  status[held] = '\0';
  const char* field = std::strstr(status, "\nTracerPid:");
  if (field == nullptr) return false;
  field += std::strlen("\nTracerPid:");
  while (*field == ' ' || *field == '\t') ++field;
  return *field >= '1' && *field <= '9';
}

// The calling thread's holds of the sink, and whether the outermost one
// found no sink named. Initial-exec: one load from the thread pointer.
// Chosen here, over a lookup made again only when the environment has
// changed: telling that costs as much as the lookup, since setenv may
// append to the same array after unsetenv took another entry out, so only
// a look at every entry tells; a hold is the caller's word instead.
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned tSinkHolds = 0;
[[gnu::tls_model("initial-exec")]] constinit thread_local bool tHeldWithoutSink = false;

const char* NamedSink() {
  const char* sink = std::getenv("PLATFORM_DEBUG_SINK");
  return sink != nullptr && sink[0] != '\0' ? sink : nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PLATFORM_API void OutputDebugStringA(LPCSTR text) {
  if (tHeldWithoutSink) return;
  int savedErrno = errno;
  const char* sink = NamedSink();
  if (text != nullptr && sink != nullptr) {
    size_t length = std::strlen(text);
    char stackRecord[kStackRecord];
    bool small = length < (kStackRecord - 1) / kMaxEscape;
    char* record = small ? stackRecord : nullptr;
    if (!small && length < (SIZE_MAX - 1) / kMaxEscape) record = static_cast<char*>(std::malloc(length * kMaxEscape + 1));
    if (record != nullptr) SendRecord(sink, record, BuildRecord(text, length, record));
    if (!small) std::free(record);
  }
  errno = savedErrno;
}

PLATFORM_API void DebugSinkHold(void) {
  if (tSinkHolds++ != 0) return;
  int savedErrno = errno;
  tHeldWithoutSink = NamedSink() == nullptr;
  errno = savedErrno;
}

PLATFORM_API void DebugSinkRelease(void) {
  if (tSinkHolds == 0 || --tSinkHolds != 0) return;
  tHeldWithoutSink = false;
}

PLATFORM_API BOOL IsDebuggerPresent(void) {
  int savedErrno = errno;
  bool present = Simulating() || TracerAttached();
  errno = savedErrno;
  return present ? TRUE : FALSE;
}

PLATFORM_API void DebugBreak(void) {
  if (Simulating()) {
    OutputDebugStringA("DebugBreak");
    return;
  }
  raise(SIGTRAP);
}

// Writes at most capacity bytes and answers the full decoded length, so a
// result above capacity tells the caller the message was cut. A NUL follows
// when there is room for it. A backslash that starts no known escape is kept
// as it stands.
PLATFORM_API size_t DebugSinkDecodeLine(const char* line, size_t length, char* out, size_t capacity) {
  size_t decoded = 0;
  auto put = [&](char c) {
    if (decoded < capacity) out[decoded] = c;
    ++decoded;
  };
  for (size_t i = 0; i < length; ++i) {
    char c = line[i];
    char next = i + 1 < length ? line[i + 1] : '\0';
    if (c != '\\' || i + 1 >= length) {
      put(c);
      continue;
    }
    if (next == '\\') put('\\');
    else if (next == 'r') put('\r');
    else if (next == 'n') put('\n');
    else if (next == 't') put('\t');
    else if (next == 'x' && i + 3 < length && HexValue(line[i + 2]) >= 0 && HexValue(line[i + 3]) >= 0) {
      put(static_cast<char>(HexValue(line[i + 2]) * 16 + HexValue(line[i + 3])));
      i += 2;
    } else {
      put(c);
      continue;
    }
    ++i;
  }
  if (decoded < capacity) out[decoded] = '\0';
  return decoded;
}
