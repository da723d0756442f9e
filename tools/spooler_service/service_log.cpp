// Writing the service's log lines: the style chosen once, the prefix, the
// scrubbing of control characters and the one write per line.
#include "service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace spooler_service {
namespace {

std::mutex gLogLock;
// Never destroyed: a process that ends without EndOutputCapture (a
// monitor calling exit) must not be aborted by a joinable thread's
// destructor; the reader simply goes with the process.
std::thread* gCapture = nullptr;
constexpr size_t kMaxCapturedLine = 1900;  // below Log's own bound, with its prefix
constexpr char kSessionComplaint[] = "spooler_host: ";

void LogCaptured(const std::string& line) {
  const bool complaint = line.compare(0, sizeof(kSessionComplaint) - 1, kSessionComplaint) == 0;
  LogAt(complaint ? LogLevel::Error : LogLevel::Info, "%s", line.c_str());
}

// Reads the pipe until every writer has closed it.
void ReadCaptured(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos || pending.size() > kMaxCapturedLine) {
      const size_t cut = end != std::string::npos ? end : kMaxCapturedLine;
      LogCaptured(pending.substr(0, cut));
      pending.erase(0, end != std::string::npos ? cut + 1 : cut);
    }
  }
  if (!pending.empty()) LogCaptured(pending);
  close(fd);
}

// systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it
// connected; a stream redirected since (a test, a shell around the
// program) is not the journal, so both numbers must match standard error.
bool StandardErrorIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat error {};
  if (fstat(STDERR_FILENO, &error) != 0) return false;
  return static_cast<unsigned long long>(error.st_dev) == device &&
         static_cast<unsigned long long>(error.st_ino) == inode;
}

const char* PriorityOf(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "<3>";
    case LogLevel::Warning:
      return "<4>";
    case LogLevel::Info:
      break;
  }
  return "<6>";
}

void WriteLine(LogLevel level, const char* format, va_list args) {
  char text[2048];
  std::vsnprintf(text, sizeof(text), format, args);
  for (char* at = text; *at != '\0'; ++at) {
    if (static_cast<unsigned char>(*at) < 0x20 || *at == 0x7f) *at = ' ';
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string line = FormatLogLine(CurrentLogStyle(), level, now, text);
  std::lock_guard<std::mutex> hold(gLogLock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

LogStyle CurrentLogStyle() {
  static const LogStyle style =
      StandardErrorIsTheJournal() ? LogStyle::JournalPriority : LogStyle::Timestamp;
  return style;
}

std::string FormatLogLine(LogStyle style, LogLevel level, const timespec& when,
                          const std::string& text) {
  std::string line;
  if (style == LogStyle::JournalPriority) {
    line = PriorityOf(level);
  } else {
    tm parts{};
    gmtime_r(&when.tv_sec, &parts);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, when.tv_nsec / 1000000);
    line = stamp;
  }
  line += "spooler service: ";
  line += text;
  line += '\n';
  return line;
}

bool StartOutputCapture(std::string& why) {
  CurrentLogStyle();  // decided from standard error as it is now
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    why = std::string("cannot make a pipe for standard output: ") + std::strerror(errno);
    return false;
  }
  std::fflush(stdout);
  if (dup2(ends[1], STDOUT_FILENO) < 0) {
    why = std::string("cannot redirect standard output: ") + std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  close(ends[1]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  gCapture = new std::thread(ReadCaptured, ends[0]);
  return true;
}

void EndOutputCapture() {
  if (gCapture == nullptr) return;
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
  gCapture->join();
  delete gCapture;
  gCapture = nullptr;
}

void LogAt(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(level, format, args);
  va_end(args);
}

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(LogLevel::Info, format, args);
  va_end(args);
}

}  // namespace spooler_service
