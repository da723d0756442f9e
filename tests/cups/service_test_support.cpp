/*
 * Support code for tests that drive a print spooler service over its socket, through its CUPS
 * backend program and through its control command. Connection sends framed or raw bytes and reads
 * answers, while Header and FrameBytes build the bytes by hand. The remaining helpers observe
 * effects from outside: job files in a directory, status as JSON, sleeping threads in /proc,
 * inotify events and FIFO readers. BackgroundUpgrade runs a control command on its own thread so
 * that a test can act meanwhile.
 */
#include "cups/service_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "service_client.h"
#include "support/thread_state.h"

namespace cups_test {

namespace fs = std::filesystem;
using spooler_wire::Answer;
using spooler_wire::Kind;

Connection::Connection(const std::string& socket) {
  fd_ = spooler_wire::ConnectToService(socket, error_);
}

Connection::~Connection() { Drop(); }

// Resetting fd_ makes a second call harmless. The destructor calls this again after an explicit
// drop, and by then the old number could belong to another descriptor.
void Connection::Drop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Connection::Send(Kind kind, const std::string& payload) {
  return spooler_wire::WriteFrame(fd_, kind, payload);
}

// MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that would
// end the test process. A partial send also counts as failure.
bool Connection::SendRaw(const std::string& bytes) {
  return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool Connection::Read(Answer& answer, int limitMs) {
  return spooler_wire::ReadAnswer(fd_, answer, error_, limitMs);
}

// True means that poll reported something, which includes a hangup or error as well as data. After
// Drop the descriptor is -1, which poll ignores, so this waits out the time and returns false.
bool Connection::HasAnswerWithin(int ms) {
  pollfd entry{fd_, POLLIN, 0};
  return poll(&entry, 1, ms) > 0;
}

bool Connection::StartDocument(const std::string& port, unsigned jobId, unsigned document,
                               const std::string& printer, const std::string& uuid) {
  spooler_wire::DocumentStart start;
  start.Port = port;
  start.Printer = printer;
  start.Title = "document " + std::to_string(jobId);
  start.User = "tester";
  start.JobId = jobId;
  start.Document = document;
  start.JobUuid = uuid;
  return Send(Kind::StartDocument, spooler_wire::EncodeDocumentStart(start));
}

// Lays out 12 bytes, each field least significant byte first whatever the host order: length 300
// (0x12C) becomes 2C 01 00 00. No value is checked, so a header may disagree with its payload.
std::string Header(uint32_t magic, uint16_t version, uint16_t kind, uint32_t length) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(magic >> (8 * i)));
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(version >> (8 * i)));
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(kind >> (8 * i)));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(length >> (8 * i)));
  return bytes;
}

std::string FrameBytes(Kind kind, const std::string& payload) {
  return Header(spooler_wire::kMagic, spooler_wire::kProtocolVersion,
                static_cast<uint16_t>(kind), static_cast<uint32_t>(payload.size())) +
         payload;
}

RunResult Backend(const std::string& socket, const std::string& uri,
                  const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {BackendPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {{"DEVICE_URI", uri}, {"PORTSHIM_SOCKET", socket}}, input);
}

// Without a file the list ends after five arguments, the CUPS form in which a backend takes the
// document from standard input.
std::vector<std::string> JobArgs(unsigned jobId, const std::string& file,
                                 const std::string& copies) {
  std::vector<std::string> args = {std::to_string(jobId), "tester", "title", copies, ""};
  if (!file.empty()) args.push_back(file);
  return args;
}

// Returns an empty string both for no file and for several.
std::string OnlyJobFile(const std::string& dir, unsigned jobId) {
  std::vector<std::string> files = JobFiles(dir, jobId);
  return files.size() == 1 ? files[0] : "";
}

std::vector<std::string> AnyJobFiles(const std::string& dir, unsigned jobId) {
  std::vector<std::string> files;
  // The trailing dash keeps job 7 from matching the files of job 70.
  const std::string part = "job-" + std::to_string(jobId) + "-";
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    if (Has(entry.path().filename().string(), part)) files.push_back(entry.path().string());
  }
  return files;
}

// On failure returns a JSON null and fills problem; on success problem is left untouched.
nlohmann::json StatusOf(const ServiceRun& service, std::string& problem) {
  RunResult status = service.Ctl({"status", "--json"});
  if (status.Status != 0) {
    problem = status.Both();
    return nullptr;
  }
  // The false argument turns off exceptions, so bad input yields a discarded value to test for.
  nlohmann::json parsed = nlohmann::json::parse(status.Out, nullptr, false);
  if (parsed.is_discarded()) {
    problem = "not JSON:\n" + status.Out;
    return nullptr;
  }
  return parsed;
}

namespace {

// A connection thread of the service asleep in futex(2): its id and the
// word it sleeps on.
struct FutexSleeper {
  pid_t Thread;
  uint64_t Word;
};

std::vector<FutexSleeper> ConnectionsAsleepInFutex(pid_t service) {
  std::vector<FutexSleeper> sleepers;
  const std::string tasks = "/proc/" + std::to_string(service) + "/task";
  for (const std::string& task : test_support::FilesIn(tasks)) {
    const std::string dir = tasks + "/" + task;
    if (ReadAll(dir + "/comm") != "connection\n") continue;
    // "202 0x7f... 0x189 ...": the call's number, then its arguments; a
    // thread that runs reads "running".
    const std::string call = ReadAll(dir + "/syscall");
    char* end = nullptr;
    const long number = std::strtol(call.c_str(), &end, 10);
    // No digits parsed means the thread was running or the file read empty.
    if (end == call.c_str() || number != SYS_futex) continue;
    // The first argument of futex is the address of the word, and base 16 accepts its 0x prefix.
    const uint64_t word = std::strtoull(end, nullptr, 16);
    sleepers.push_back({static_cast<pid_t>(std::strtol(task.c_str(), nullptr, 10)), word});
  }
  return sleepers;
}

}  // namespace

bool TwoConnectionsWaitOnOneCondition(pid_t service) {
  const std::vector<FutexSleeper> sleepers = ConnectionsAsleepInFutex(service);
  for (size_t i = 0; i < sleepers.size(); ++i) {
    for (size_t j = i + 1; j < sleepers.size(); ++j) {
      // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
      const uint64_t apart = sleepers[i].Word > sleepers[j].Word ? sleepers[i].Word - sleepers[j].Word
                                                                 : sleepers[j].Word - sleepers[i].Word;
      // The words need not be equal: 0x1000 and 0x1004 pass, 0x1000 and 0x1030 (48 apart) do not.
      if (apart < 48 &&
          test_support::AllAsleepIn(service, {sleepers[i].Thread, sleepers[j].Thread})) {
        return true;
      }
    }
  }
  return false;
}

// The thread keeps a reference to service, which must outlive this object, but has its own copy of
// file. It starts during initialization, so result_ and done_ must be constructed before thread_.
BackgroundUpgrade::BackgroundUpgrade(const ServiceRun& service, const std::string& file)
    : thread_([this, &service, file] {
        result_ = service.Ctl({"upgrade", file});
        // Set last, so that whoever sees done_ true can read a finished result_.
        done_ = true;
      }) {}

// Blocks until the command returns; destroying a joinable std::thread would terminate the process.
BackgroundUpgrade::~BackgroundUpgrade() { thread_.join(); }

// A timeout gives a default RunResult and leaves the command running, so a later call can still
// fetch the result.
RunResult BackgroundUpgrade::Result(int limitMs) {
  WaitFor([this] { return done_.load(); }, limitMs);
  return done_ ? result_ : RunResult{};
}

OpenWatch::OpenWatch(const std::vector<std::string>& paths) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  ready_ = true;
  for (const std::string& path : paths) {
    const int watch = inotify_add_watch(fd_, path.c_str(),
                                        IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB |
                                            IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DONT_FOLLOW);
    // One failed watch clears ready_, yet the other paths are still added.
    if (watch < 0) ready_ = false;
    watches_.emplace_back(watch, path);
  }
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) close(fd_);
}

// Drains the queue, so each call returns only what happened since the last one. The descriptor is
// non-blocking, and read fails once nothing is left, which ends the loop.
std::vector<std::string> OpenWatch::Events() {
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof(buffer));
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      std::string path = "?";
      for (const auto& [watch, name] : watches_) {
        // Paths naming the same inode share one watch number, and the last one listed wins.
        if (watch == event->wd) path = name;
      }
      const char* what = (event->mask & IN_OPEN)     ? "open"
                         : (event->mask & IN_ACCESS) ? "read"
                         : (event->mask & IN_MODIFY) ? "write"
                         : (event->mask & IN_ATTRIB) ? "change of attributes"
                                                     : "close";
      events.push_back(std::string(what) + " " + path);
      // Records vary in size: len counts the padded name that follows the fixed part.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return events;
}

// A non-blocking open for writing fails with ENXIO when no process has the FIFO open for reading,
// and only that error gives false. A successful probe is briefly a real writer, so it can release
// a reader blocked in open.
bool FifoHasReader(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno != ENXIO;
}

}  // namespace cups_test
