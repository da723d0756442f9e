/*
 * Runs the host program and the printing backend as child processes for the tests, some of them
 * under other accounts, and reports how they ended. A started service counts as ready once its log
 * has gained a listening line and its socket answers, so the log and the socket path are what ties
 * the steps together. Connections under another identity are made in a forked child and handed
 * back as descriptors, whose end can then be checked. A backend gets its bytes either all at once
 * or through a pipe that is opened, written and finally closed.
 */
#include "cups/runtime_support.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

#include "wire_protocol.h"

namespace runtime_test {
namespace {

// Sanitizer builds start slowly; a test that works is never slowed by it.
constexpr int kStartLimitMs = 30 * 1000;
constexpr int kStopLimitMs = 40 * 1000;
// Start looks for this text in the log, so it must match what the service writes; otherwise no
// start is ever seen as ready.
constexpr char kListening[] = "spooler service: listening on ";
constexpr char kMonitorKey[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Shim Port Monitor";

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> ServeArgv(const std::vector<std::string>& launcher,
                                   const std::vector<std::string>& args) {
  // The launcher's words come first, so it runs the host as its own command. An empty launcher
  // leaves the host path as the program to start.
  std::vector<std::string> argv = launcher;
  argv.push_back(cups_test::HostPath());
  argv.push_back("serve");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// One byte with room for one descriptor beside it, as both ends of the
// hand-over send and receive it. Plain memory, so the forked child may use
// it.
struct DescriptorMessage {
  // A received message thus returns 1 and cannot be mistaken for the end of the channel, which
  // returns 0.
  char Byte = 'c';
  iovec Part{};
  // Read and written through cmsghdr pointers, so it needs that type's alignment. CMSG_SPACE
  // includes the trailing padding, which the CMSG_LEN stored in the header does not.
  alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))] = {};
  msghdr Message{};
  // The pointers lead into this same object, so it must not be copied or moved: a copy would still
  // use the buffers of the first.
  DescriptorMessage() {
    Part = {&Byte, 1};
    Message.msg_iov = &Part;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof(Control);
  }
};

// In the forked child: only system calls, no allocation, no locks.
[[noreturn]] void ConnectAndHandOver(uid_t uid, gid_t gid, const sockaddr_un& address, int count,
                                     int channel) {
  // The order matters: groups, then group id, then user id, because a process that has given up
  // root may no longer change its groups. The direct system calls avoid the C library's wrappers,
  // which coordinate all threads of a process. The exit codes 2 to 5 tell the failed steps apart,
  // and _exit skips the exit handlers copied from the parent.
  if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, gid, gid, gid) != 0 ||
      syscall(SYS_setresuid, uid, uid, uid) != 0) {
    _exit(2);
  }
  for (int made = 0; made < count; ++made) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) _exit(3);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) _exit(4);
    DescriptorMessage out;
    cmsghdr* header = CMSG_FIRSTHDR(&out.Message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    if (sendmsg(channel, &out.Message, 0) != 1) _exit(5);
    // The message in the channel holds its own reference to the connection, so closing this
    // descriptor does not end it.
    close(fd);
  }
  _exit(0);
}

// Returns a descriptor the caller must close, or -1 when the time runs out, the channel has ended
// or the message carries no descriptor. The end of the channel also wakes the poll, and recvmsg
// then returns 0.
int ReceiveDescriptor(int channel) {
  pollfd wait{channel, POLLIN, 0};
  if (poll(&wait, 1, kStartLimitMs) != 1) return -1;  // a child stuck in connect
  DescriptorMessage in;
  // The flag marks the new descriptor close-on-exec. A program started later would otherwise
  // inherit the connection and keep it open after the test closed it.
  if (recvmsg(channel, &in.Message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&in.Message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

}  // namespace

// On false the account may be partly filled: a user whose primary group has no name fails only
// after the name and ids are set. The lookups use the C library's shared static results, so calls
// from several threads must not overlap.
bool FindAccount(const std::string& name, Account& account) {
  passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return false;
  account.Name = name;
  account.Uid = entry->pw_uid;
  account.Gid = entry->pw_gid;
  group* primary = getgrgid(entry->pw_gid);
  if (primary == nullptr) return false;
  account.Group = primary->gr_name;
  return true;
}

// An empty answer means that planting works; any other text is the reason it does not. The user id
// is checked first, which saves starting a program.
std::string WhyNoPlanting() {
  if (geteuid() != 0) return "needs root: plants files and directories as user nobody";
  if (cups_test::RunProgram({"runuser", "--version"}).Status != 0) return "runuser is not installed";
  Account nobody;
  if (!FindAccount("nobody", nobody)) return "there is no user nobody with a named group";
  return "";
}

RunResult RunAs(const std::string& user, const std::vector<std::string>& argv,
                const std::string& group) {
  std::vector<std::string> all = {"runuser", "-u", user};
  if (!group.empty()) {
    all.push_back("-g");
    all.push_back(group);
  }
  // Ends runuser's own options, so that words of argv beginning with a dash reach the program.
  all.push_back("--");
  all.insert(all.end(), argv.begin(), argv.end());
  return cups_test::RunProgram(all);
}

bool StateOf(const std::string& path, FileState& state) {
  struct stat status {};
  // lstat describes a symbolic link itself, not the file it points to.
  if (lstat(path.c_str(), &status) != 0) return false;
  state.Uid = status.st_uid;
  state.Gid = status.st_gid;
  state.Mode = status.st_mode & 07777;
  return true;
}

// When the path cannot be examined this returns a FileState as constructed, without telling;
// callers that must know use the form returning bool.
FileState StateOf(const std::string& path) {
  FileState state;
  StateOf(path, state);
  return state;
}

// A test that fails halfway leaves no service running behind it.
Service::~Service() {
  if (child_.Running()) child_.Stop(SIGKILL, kStopLimitMs);
}

bool Service::Start(const std::vector<std::string>& args, const Environment& env,
                    const std::vector<std::string>& launcher) {
  // The log may still hold the lines of earlier runs, so only an increase counts: after one
  // earlier run the count is 1 and readiness needs 2. It must be taken before the child starts, or
  // its line could be counted already.
  const size_t before = Count(Log(), kListening);
  Environment all = {{"PLATFORM_DEBUGGER_SIMULATE", "0"}};
  all.insert(all.end(), env.begin(), env.end());
  if (!child_.Start(ServeArgv(launcher, args), all, log_)) return false;
  const bool ready = cups_test::WaitFor(
      [&] {
        // An early end of the child stops the wait too, so a failed start does not use up the
        // whole limit.
        return !child_.Running() ||
               (Count(Log(), kListening) > before && cups_test::SocketAnswers(socket_));
      },
      kStartLimitMs);
  // The exit status is kept for a child that ended by itself. One that is merely not ready in time
  // also gives false but goes on running, until Stop or the destructor ends it.
  if (!child_.Running()) {
    status_ = child_.Wait(0);
    return false;
  }
  return ready;
}

// For runs that should end by themselves. Gives the exit status, or -1 when the child did not
// start or outlived the limit and was killed.
int Service::RunToEnd(const std::vector<std::string>& args, const Environment& env,
                      const std::vector<std::string>& launcher) {
  Environment all = {{"PLATFORM_DEBUGGER_SIMULATE", "0"}};
  all.insert(all.end(), env.begin(), env.end());
  if (!child_.Start(ServeArgv(launcher, args), all, log_)) return -1;
  status_ = child_.Wait(kStartLimitMs);
  if (child_.Running()) {
    child_.Stop(SIGKILL, kStopLimitMs);
    return -1;
  }
  return status_;
}

int Service::Stop(int signal) {
  status_ = child_.Stop(signal, kStopLimitMs);
  return status_;
}

RunResult Service::Ctl(const std::vector<std::string>& words) const {
  std::vector<std::string> argv = {cups_test::HostPath(), "ctl", "--socket", socket_};
  argv.insert(argv.end(), words.begin(), words.end());
  return cups_test::RunProgram(argv);
}

// Returns the connections made, possibly fewer than asked, and the caller must close them. The
// address is built before the fork because the child may not allocate.
std::vector<int> ConnectAs(uid_t uid, gid_t gid, const std::string& path, int count) {
  std::vector<int> fds;
  sockaddr_un address{};
  // The path needs room for its final NUL: with the 108 bytes Linux gives sun_path, 107 characters
  // fit and 108 are refused.
  if (path.size() >= sizeof(address.sun_path)) return fds;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int channel[2];
  // Sequenced packets: one descriptor a message, and the end of the
  // child's side ends the reads, however few it could send.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) return fds;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    ConnectAndHandOver(uid, gid, address, count, channel[1]);
  }
  // While the parent held this end open, the child's exit would not end the channel, and a short
  // hand-over would be noticed only when the poll times out.
  close(channel[1]);
  if (child < 0) {
    close(channel[0]);
    return fds;
  }
  // The child ends after its last descriptor; its end of the channel
  // closing ends the reads.
  for (int received = 0; received < count; ++received) {
    int fd = ReceiveDescriptor(channel[0]);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  close(channel[0]);
  // Too few descriptors can mean a child stuck in connect, and waitpid would then never return.
  // The process id is still the child's, even if it has ended, because it has not been waited for
  // yet.
  if (static_cast<int>(fds.size()) < count) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return fds;
}

// True when the connection was closed or failed, with an empty answer, or when one decodable
// answer was followed by the close. Silence gives false. The limit applies to each of the three
// waits, so the whole call may take about three times as long.
bool EndedByService(int fd, std::string& answer, int limitMs) {
  answer.clear();
  pollfd wait{fd, POLLIN, 0};
  if (poll(&wait, 1, limitMs) <= 0) return false;
  spooler_wire::Frame frame;
  spooler_wire::ReadResult read = spooler_wire::ReadFrame(fd, frame, limitMs);
  // Closed, or reset: a connection still waiting in the listener's queue
  // when the service stopped is reset rather than closed.
  if (read.Status == spooler_wire::ReadStatus::Closed ||
      read.Status == spooler_wire::ReadStatus::Failed) {
    return true;
  }
  if (read.Status != spooler_wire::ReadStatus::Frame) return false;
  spooler_wire::Answer decoded;
  if (!spooler_wire::DecodeAnswer(frame.Payload, decoded)) return false;
  answer = decoded.Message;
  // After the answer the service closes its side.
  char byte = 0;
  pollfd end{fd, POLLIN, 0};
  // Here recv returning 0 is the end of the stream; a further byte would return 1 and make the
  // result false.
  return poll(&end, 1, limitMs) == 1 && recv(fd, &byte, 1, 0) == 0;
}

RunResult PrintThroughBackend(const std::string& socket, const std::string& port,
                              unsigned jobId, const std::string& bytes, const std::string& user,
                              const std::string& group) {
  std::vector<std::string> argv;
  if (!user.empty()) {
    argv = {"runuser", "-u", user};
    if (!group.empty()) {
      argv.push_back("-g");
      argv.push_back(group);
    }
    argv.push_back("--");
  }
  // These are a CUPS backend's arguments: job, user, title, copies and options. There is no sixth,
  // the file name, which by convention makes a backend read the document from standard input.
  for (const std::string& word :
       {cups_test::BackendPath(), std::to_string(jobId), std::string(user.empty() ? "root" : user),
        std::string("runtime test"), std::string("1"), std::string()}) {
    argv.push_back(word);
  }
  return cups_test::RunProgram(argv,
                               {{"DEVICE_URI", "portshim:/" + port}, {"PORTSHIM_SOCKET", socket}},
                               bytes);
}

bool SetMonitorFile(const std::string& store, const std::string& file) {
  return cups_test::RunProgram({cups_test::HostPath(), "reg", "set", kMonitorKey, "PM", "sz", file},
                               {{"PLATFORM_REGISTRY_DIR", store}})
             .Status == 0;
}

int ConnectionThreads(pid_t pid) {
  int count = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const std::string& task : test_support::FilesIn(tasks)) {
    // The kernel ends the comm file with a newline, so the comparison includes it. The name has 10
    // characters and fits the 15 that Linux keeps of a thread's name.
    if (cups_test::ReadAll(tasks + "/" + task + "/comm") == "connection\n") ++count;
  }
  return count;
}

FedBackend::~FedBackend() {
  if (feed_ >= 0) close(feed_);
}

bool FedBackend::Start(const std::string& socket, const std::string& port, unsigned jobId,
                       const std::string& log) {
  // A backend that ended early must fail the write, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  // Close-on-exec keeps the write end out of the backend. If it inherited that end, it would hold
  // its own input open and never see the end of it.
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  const bool started = child_.Start(
      {cups_test::BackendPath(), std::to_string(jobId), "root", "fed", "1", ""},
      {{"DEVICE_URI", "portshim:/" + port}, {"PORTSHIM_SOCKET", socket}}, log, ends[0]);
  // With the parent's read end closed, a write after the backend has gone fails. Left open, writes
  // would fill the pipe and then block.
  close(ends[0]);
  feed_ = ends[1];
  return started;
}

// A pipe may take only part of the bytes, so the loop goes on from what was accepted. It blocks
// while the pipe is full and the backend is not reading.
bool FedBackend::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(feed_, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

int FedBackend::Finish(int limitMs) {
  // Closing the pipe is what tells the backend that the document is complete, so it must come
  // before the wait. Setting -1 keeps the destructor from closing a number that may belong to
  // another file by then.
  close(feed_);
  feed_ = -1;
  return child_.Wait(limitMs);
}

}  // namespace runtime_test
