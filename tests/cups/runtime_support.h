// Helpers of the service-runtime tests: the service started with exactly
// the options a test gives (no work directory unless named), connections
// made as another user and handed back to the test, planting as user
// nobody, and a file's owner and mode.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "cups/cups_support.h"

namespace runtime_test {

using cups_test::Environment;
using cups_test::RunResult;

struct Account {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Group;  // the account's primary group's name
};

// False when the account or its group is unknown.
bool FindAccount(const std::string& name, Account& account);

// Why the tests that plant as nobody cannot run here ("" when they can):
// not root, no runuser, no user nobody.
std::string WhyNoPlanting();

// Runs argv as `user` (group `group`, or the user's own) through runuser.
RunResult RunAs(const std::string& user, const std::vector<std::string>& argv,
                const std::string& group = "");

// The owner, group and permission bits of `path` (not following a link);
// false when it cannot be examined.
struct FileState {
  uid_t Uid = 0;
  gid_t Gid = 0;
  mode_t Mode = 0;  // permission bits and the sticky bit
  bool operator==(const FileState& other) const {
    return Uid == other.Uid && Gid == other.Gid && Mode == other.Mode;
  }
};
bool StateOf(const std::string& path, FileState& state);
FileState StateOf(const std::string& path);  // all zero when it cannot be examined

// The spooler service with exactly `args` after "serve" (the sandbox's
// registry variables are not given: the store is the state directory's),
// its standard output and error in `log`.
class Service {
 public:
  Service(std::string log, std::string socket) : log_(std::move(log)), socket_(std::move(socket)) {}
  ~Service();
  // Starts it and waits until it says it listens and its socket answers;
  // false when it ended first (its exit status is then Status()).
  bool Start(const std::vector<std::string>& args, const Environment& env = {},
             const std::vector<std::string>& launcher = {});
  // Starts it and waits for it to end by itself: its exit status, or -1
  // when it was still running after the limit (it is then killed).
  int RunToEnd(const std::vector<std::string>& args, const Environment& env = {},
               const std::vector<std::string>& launcher = {});
  int Stop(int signal = SIGTERM);
  bool Running() { return child_.Running(); }
  pid_t Pid() const { return child_.Pid(); }
  int Status() const { return status_; }
  std::string Log() const { return cups_test::ReadAll(log_); }
  const std::string& Socket() const { return socket_; }
  // `spooler_host ctl --socket <socket> words...` as root.
  RunResult Ctl(const std::vector<std::string>& words) const;

 private:
  std::string log_;
  std::string socket_;
  cups_test::Child child_;
  int status_ = -1;
};

// Opens `count` connections to the socket at `path` as uid/gid, from a
// child process that hands the descriptors over and ends; the peer's
// credentials the service sees are that user's. Empty when the child
// could not run; fewer than count when connections failed.
std::vector<int> ConnectAs(uid_t uid, gid_t gid, const std::string& path, int count);

// Whether the service ended the connection: it answered (the answer's
// text in `answer`) and closed, or closed or reset it without an answer.
// Waits up to limitMs for the end.
bool EndedByService(int fd, std::string& answer, int limitMs);

// The backend as cupsd runs it for job `jobId` on portshim:/<port>, the
// job's bytes on its standard input, as `user` when one is named.
RunResult PrintThroughBackend(const std::string& socket, const std::string& port,
                              unsigned jobId, const std::string& bytes,
                              const std::string& user = "", const std::string& group = "");

// How many threads of process `pid` serve a connection (the service names
// them "connection"): an admitted connection has one until it ends; a
// turned-away one never has.
int ConnectionThreads(pid_t pid);

// The backend as cupsd runs it for one job (as root), reading the job from
// a pipe the test writes as it pleases: a document that goes on, pauses or
// hangs for as long as the test wants.
class FedBackend {
 public:
  FedBackend() = default;
  ~FedBackend();
  FedBackend(const FedBackend&) = delete;
  FedBackend& operator=(const FedBackend&) = delete;
  bool Start(const std::string& socket, const std::string& port, unsigned jobId,
             const std::string& log);
  bool Write(const std::string& bytes);
  // Ends the job's input and waits for the backend: its exit status.
  int Finish(int limitMs);

 private:
  cups_test::Child child_;
  int feed_ = -1;
};

// `spooler_host reg set <monitor key> PM sz <file>` in the store.
bool SetMonitorFile(const std::string& store, const std::string& file);

}  // namespace runtime_test
