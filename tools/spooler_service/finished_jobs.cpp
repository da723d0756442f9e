// The durable record of finished documents.
#include "finished_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace spooler_service {
namespace {

// A record larger than this is no record of ours (at most kMaxRemembered
// lines of a few hundred bytes, twice over before a rewrite).
constexpr off_t kMaxRecordBytes = 256 * 1024 * 1024;

// Reads errno as it stands, so it must run before any cleanup call that could change it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A bare file name has no parent and gives ".", while "/a/b/record" gives "/a/b".
std::string DirectoryOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// A rename or a new name in `dir` reaches the disk.
bool FlushDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

// write may take only part of the bytes, so the loop goes on from what was taken; a signal that
// interrupts it is no failure.
bool WriteAllTo(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write that returns 0 sets no errno, so EIO gives the caller's message a reason to name.
      if (wrote == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Whether an opened record is one the service may trust: a regular file
// of its own user, with one name, that nobody else may write.
bool Trustworthy(int fd, const std::string& path, std::string& error) {
  // The open descriptor is examined, not the path, so the file that is judged is the one then read
  // or written, even if the name is moved meanwhile.
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    error = Errno("cannot look at " + path);
    return false;
  }
  // The mask 022 picks the write bits of group and others: mode 0644 passes, 0664 does not.
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 022) != 0 ||
      status.st_nlink != 1) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
    error = path + " is not a regular file of the service's own that only it may write (owner " +
            std::to_string(status.st_uid) + ", mode " + mode + ", " +
            std::to_string(status.st_nlink) + " name(s))";
    return false;
  }
  return true;
}

// A space separates the fields of a line, a newline ends it and "%" starts an escape, so none of
// them may stand raw in a field.
bool Plain(unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; }

// Turns each byte that is not plain into "%" and two hex digits, so "Office 2" becomes
// "Office%202" and any name fits into one field of one line.
std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (Plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Lower-case digits are refused, since Escape writes upper-case ones.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c != '%') {
      // A raw byte that Escape would have escaped shows that the line is damaged, so the whole
      // field is refused.
      if (!Plain(c)) return false;
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Both digits must lie inside the text: "%4" is refused, while in "A%20" the last digit is at
    // index 3 of 4 characters and passes.
    if (at + 2 >= text.size()) return false;
    const int high = HexValue(text[at + 1]);
    const int low = HexValue(text[at + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    at += 2;
  }
  return true;
}

// One decimal number and the space after it; false unless both are there.
bool NumberThenSpace(const std::string& line, size_t& at, uint64_t limit, uint64_t& value) {
  const size_t start = at;
  value = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
    value = value * 10 + static_cast<uint64_t>(line[at] - '0');
    // Leading zeros never raise the value above the limit, so the digit count ends such a run: at
    // most 20 digits are taken.
    if (value > limit || at - start >= 20) return false;
    ++at;
  }
  if (at == start || at >= line.size() || line[at] != ' ') return false;
  // Steps over the space, so that the next call begins at the next field.
  ++at;
  return true;
}

}  // namespace

FinishedJobs::FinishedJobs(std::string path, std::function<void(bool, const std::string&)> note)
    : path_(std::move(path)), note_(std::move(note)) {}

FinishedJobs::~FinishedJobs() {
  if (fd_ >= 0) close(fd_);
}

// A line holds seconds, client, job, document, UUID and printer, for example "1700000000 1000 42 1
// - Office%202". DecodeLine reads the same order, so the two must change together.
std::string FinishedJobs::EncodeLine(Clock::time_point at, const FinishedKey& key) {
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // The longest case is 20 characters of seconds, three numbers of 10 digits, four spaces and the
  // closing zero: 55 bytes.
  char numbers[96];
  std::snprintf(numbers, sizeof(numbers), "%lld %u %u %u ", seconds,
                static_cast<unsigned>(key.Client), key.Job, key.Document);
  // "-" stands for no UUID, so a UUID that is "-" itself is escaped.
  const std::string uuid =
      key.Uuid.empty() ? std::string("-") : key.Uuid == "-" ? std::string("%2D") : Escape(key.Uuid);
  return numbers + uuid + " " + Escape(key.Printer) + "\n";
}

// The results are assigned only after every field has been read, so a refused line leaves the
// caller's time and key untouched.
bool FinishedJobs::DecodeLine(const std::string& line, Clock::time_point& at, FinishedKey& key) {
  size_t pos = 0;
  uint64_t seconds = 0;
  uint64_t client = 0;
  uint64_t job = 0;
  uint64_t document = 0;
  if (!NumberThenSpace(line, pos, INT64_MAX / 2, seconds) ||
      !NumberThenSpace(line, pos, UINT32_MAX, client) ||
      !NumberThenSpace(line, pos, UINT32_MAX, job) ||
      !NumberThenSpace(line, pos, UINT32_MAX, document)) {
    return false;
  }
  const size_t space = line.find(' ', pos);
  if (space == std::string::npos) return false;
  const std::string uuidField = line.substr(pos, space - pos);
  std::string uuid;
  // The bare "-" is compared before unescaping, so "%2D" still comes back as a UUID that is "-".
  if (uuidField != "-" && (uuidField.empty() || !Unescape(uuidField, uuid))) return false;
  std::string printer;
  // The printer is the whole rest of the line; a further space in it makes Unescape refuse the
  // line.
  if (!Unescape(line.substr(space + 1), printer)) return false;
  at = Clock::time_point(std::chrono::seconds(static_cast<int64_t>(seconds)));
  key.Client = static_cast<uid_t>(client);
  key.Job = static_cast<uint32_t>(job);
  key.Document = static_cast<uint32_t>(document);
  key.Printer = std::move(printer);
  key.Uuid = std::move(uuid);
  return true;
}

// Gives nothing both for an unknown document and for a record that cannot be used; the caller then
// prints the document.
std::optional<FinishedJobs::Clock::time_point> FinishedJobs::Find(const FinishedKey& key,
                                                                  std::chrono::seconds memory) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!ReadyLocked(memory)) return std::nullopt;
  ExpireLocked(Clock::now(), memory);
  auto found = latest_.find(key);
  // Entries expire in the order they were added; one that a clock set
  // back put out of that order is judged by its own time.
  if (found == latest_.end() || found->second + memory < Clock::now()) return std::nullopt;
  return found->second;
}

bool FinishedJobs::Remember(const FinishedKey& key, std::chrono::seconds memory,
                            std::string& error) {
  std::lock_guard<std::mutex> hold(lock_);
  // With no memory time remembering is turned off, which counts as success and writes nothing.
  if (memory.count() <= 0) return true;
  if (!ReadyLocked(memory)) {
    error = "the record of finished jobs " + path_ + " cannot be used";
    return false;
  }
  const Clock::time_point now = Clock::now();
  // Keeps the length before the append, to which a failed write is cut back.
  const off_t before = lseek(fd_, 0, SEEK_END);
  const std::string line = EncodeLine(now, key);
  if (before < 0 || !WriteAllTo(fd_, line) || fdatasync(fd_) != 0) {
    error = Errno("cannot write to " + path_);
    // A line cut by a full disk is taken back, so that later lines do not
    // follow half a line.
    if (before >= 0 && ftruncate(fd_, before) == 0) fdatasync(fd_);
    return false;
  }
  // Memory follows only once the line is on the disk, so Find never reports a document whose line
  // failed to be written.
  AddLocked(now, key);
  ++linesInFile_;
  ExpireLocked(now, memory);
  // Expired entries leave memory but their lines stay in the file. With 10 live entries the
  // rewrite comes at 1045 lines, so its cost is spread over many appends. A failed rewrite is only
  // noted, as the new line is already stored.
  if (linesInFile_ > 2 * order_.size() + 1024) {
    std::string why;
    if (!RewriteLocked(why)) note_(true, "the record of finished jobs was not rewritten: " + why);
  }
  return true;
}

bool FinishedJobs::ReadyLocked(std::chrono::seconds memory) {
  if (memory.count() <= 0 || broken_) return false;
  if (loaded_) return true;
  // Set before the attempt, so the file is loaded once; if that fails, broken_ makes later calls
  // give up without trying again.
  loaded_ = true;
  std::string error;
  if (!LoadLocked(memory, error)) {
    broken_ = true;
    note_(true, error + "; finished jobs are not remembered, so a retried job prints again");
    return false;
  }
  return true;
}

// One key may stand in order_ several times, once per line, while latest_ holds just its newest
// time.
void FinishedJobs::AddLocked(Clock::time_point at, const FinishedKey& key) {
  order_.push_back(Entry{at, key});
  Clock::time_point& latest = latest_[key];
  if (latest < at) latest = at;
}

void FinishedJobs::ExpireLocked(Clock::time_point now, std::chrono::seconds memory) {
  while (!order_.empty() &&
         (order_.front().At + memory < now || order_.size() > kMaxRemembered)) {
    const Entry& oldest = order_.front();
    auto found = latest_.find(oldest.Key);
    // The key is forgotten only with its newest entry: with entries at 100 and 150, dropping the
    // first leaves 150 in latest_. The entry is popped last because `oldest` refers into the
    // queue.
    if (found != latest_.end() && found->second <= oldest.At) latest_.erase(found);
    order_.pop_front();
  }
}

void FinishedJobs::RemoveLeftoversLocked() {
  const std::string dir = DirectoryOf(path_);
  // The process id after the prefix is left open, since an earlier process that was cut short had
  // its own. This must run before RewriteLocked creates its new file, which bears the same prefix.
  const std::string prefix = std::filesystem::path(path_).filename().string() + ".new-";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  const int dirFd = dirfd(listing);
  while (dirent* entry = readdir(listing)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    if (unlinkat(dirFd, entry->d_name, 0) == 0) {
      note_(false, "removed " + dir + "/" + entry->d_name + ", left by a rewrite of the record "
                   "of finished jobs that was cut short");
    }
  }
  closedir(listing);
}

// Must run before the rewrite that ends LoadLocked, which would replace the file and its
// unreadable lines. The readable ones are already in memory by then.
void FinishedJobs::SetAsideLocked(const std::string& why) {
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  const std::string aside = path_ + ".unreadable-" + std::to_string(seconds);
  if (rename(path_.c_str(), aside.c_str()) == 0) {
    note_(true, path_ + " " + why + ": it is kept as " + aside +
                    " and its readable lines are carried on");
  } else {
    note_(true, path_ + " " + why + " and cannot be kept aside (" + std::strerror(errno) +
                    "); its readable lines are carried on");
  }
}

bool FinishedJobs::LoadLocked(std::chrono::seconds memory, std::string& error) {
  RemoveLeftoversLocked();
  // O_NONBLOCK keeps the open from hanging on a pipe under this name, and O_NOFOLLOW refuses a
  // symbolic link. A file that does not exist is an empty record, which the rewrite below creates.
  const int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  std::string bytes;
  if (fd < 0 && errno != ENOENT) {
    error = Errno("cannot open the record of finished jobs " + path_);
    return false;
  }
  if (fd >= 0) {
    struct stat status {};
    if (!Trustworthy(fd, path_, error) || fstat(fd, &status) != 0 ||
        status.st_size > kMaxRecordBytes) {
      if (error.empty()) error = path_ + " is larger than a record of finished jobs can be";
      close(fd);
      return false;
    }
    bytes.resize(static_cast<size_t>(status.st_size));
    const ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
    close(fd);
    if (got < 0) {
      error = Errno("cannot read " + path_);
      return false;
    }
    bytes.resize(static_cast<size_t>(got));
  }
  const Clock::time_point now = Clock::now();
  size_t unreadable = 0;
  size_t start = 0;
  // Only text closed by a newline is decoded. For "a\nb\nc" the loop leaves start at 4, and the
  // "c" from there on is the cut line handled below.
  for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    Clock::time_point at;
    FinishedKey key;
    if (!DecodeLine(bytes.substr(start, end - start), at, key)) {
      ++unreadable;
    } else if (at <= now + memory) {  // a line from far ahead of the clock is dropped
      AddLocked(at, key);
    }
  }
  if (start < bytes.size()) {
    note_(false, "the last line of " + path_ + " was cut (the service was stopped while it "
                 "wrote it; that job was never answered) and is dropped");
  }
  if (unreadable != 0) SetAsideLocked("has " + std::to_string(unreadable) + " unreadable line(s)");
  // Oldest first, whatever order the lines were in, so that expiry from
  // the front drops every expired line.
  std::stable_sort(order_.begin(), order_.end(),
                   [](const Entry& a, const Entry& b) { return a.At < b.At; });
  ExpireLocked(now, memory);
  // Each load writes the record anew, which drops expired, cut and unreadable lines, so that
  // appends follow a complete line; it also opens the descriptor that Remember needs.
  return RewriteLocked(error);
}

bool FinishedJobs::OpenForAppendLocked(std::string& error) {
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = Errno("cannot open the record of finished jobs " + path_);
    return false;
  }
  if (!Trustworthy(fd, path_, error)) {
    close(fd);
    return false;
  }
  // After a rename the old descriptor still refers to the replaced file, and lines added there
  // would be missing at the next load.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  return true;
}

// The record is built under another name and renamed over the old one, so a stop at any point
// leaves a whole record, old or new, under path_.
bool FinishedJobs::RewriteLocked(std::string& error) {
  const std::string fresh = path_ + ".new-" + std::to_string(getpid());
  // A leftover under the same process id would make the O_EXCL open fail.
  unlink(fresh.c_str());
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = Errno("cannot create " + fresh);
    return false;
  }
  std::string bytes;
  for (const Entry& entry : order_) bytes += EncodeLine(entry.At, entry.Key);
  // The data is flushed before the rename; otherwise a crash could leave the name on a file whose
  // contents never reached the disk.
  const bool written = fchmod(fd, 0600) == 0 && WriteAllTo(fd, bytes) && fdatasync(fd) == 0;
  // Saved because close may change errno before the message is made.
  const int writeErrno = errno;
  close(fd);
  if (!written) {
    errno = writeErrno;
    error = Errno("cannot write " + fresh);
    unlink(fresh.c_str());
    return false;
  }
  if (rename(fresh.c_str(), path_.c_str()) != 0) {
    error = Errno("cannot rename " + fresh + " to " + path_);
    unlink(fresh.c_str());
    return false;
  }
  FlushDirectory(DirectoryOf(path_));
  // Every entry gave one line, repeated keys included, so the count for the next rewrite starts
  // from here.
  linesInFile_ = order_.size();
  return OpenForAppendLocked(error);
}

}  // namespace spooler_service
