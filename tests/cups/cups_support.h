// Helpers of the spooler service and CUPS tests: a temporary tree that
// other users may traverse (cupsd runs the backend as lp), programs run as
// children with their output captured, the spooler service in a sandbox of
// its own (registry store, work directory, socket, log), and a private
// cupsd in the foreground with its own directories, a Unix-socket Listen
// and a ServerBin whose backend/ holds a root-owned copy of our backend.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"

namespace cups_test {

using test_support::Environment;
using test_support::ReadAll;
using test_support::ReadLines;
using test_support::SplitLines;
using test_support::WriteAll;

std::string HostPath();          // bin/spooler_host
std::string BackendPath();       // bin/cups/portshim
std::string ShimPath();          // bin/libportshim.so
std::string MonitorPath();       // bin/KVMONIMP.DLL, version 1.0
std::string UpgradeMonitorPath();  // bin/upgrade/KVMONIMP.DLL, version 1.1

// Bytes that differ from job to job, so that a mixed-up job shows.
std::string PatternBytes(size_t size, unsigned seed);

// Polls `done` every `stepMs` until it holds or `limitMs` passed.
bool WaitFor(const std::function<bool()>& done, int limitMs, int stepMs = 20);
// Polls `done` every `stepMs` until it holds, or until `progress` (a count
// that grows while the work goes on, jobs printed say) has not grown for
// `stallMs`: a bound on a hang, never on how long a long run of work may
// take on a busy machine.
bool WaitWhileProgressing(const std::function<bool()>& done, const std::function<size_t()>& progress,
                          int stallMs, int stepMs = 20);

bool IsRoot();

// Whether `part` occurs in `text`.
bool Has(const std::string& text, const std::string& part);

// A fresh temporary directory, mode 0755 so that lp and nobody can reach
// what the tests put inside for them; removed with its contents.
class TempTree {
 public:
  TempTree();
  bool Ready() const { return dir_.Ready(); }
  const std::string& Root() const { return dir_.Path(); }
  std::string Path(const std::string& name) const { return dir_ / name; }
  // A subdirectory (created with its parents), then given `mode`.
  std::string Dir(const std::string& name, unsigned mode = 0755) const;

 private:
  test_support::TempDir dir_;
};

struct RunResult {
  int Status = -1;  // the exit status; -1 when it did not exit normally
  std::string Out;
  std::string Err;
  std::string Both() const { return "stdout:\n" + Out + "stderr:\n" + Err; }
};

// Runs argv (argv[0] looked for in PATH when it has no '/') with `env`
// added, `input` as standard input, and waits for it; stdout and stderr
// come back apart.
RunResult RunProgram(const std::vector<std::string>& argv, const Environment& env = {},
              const std::string& input = "");

// A program running in the background, its stdout and stderr in one file.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Start(const std::vector<std::string>& argv, const Environment& env,
             const std::string& logPath, int stdinFd = -1);
  bool Running();
  pid_t Pid() const { return pid_; }
  // Sends `signal` and waits up to limitMs; the exit status, or -1 (a
  // signal ended it, or it did not end in time and was killed).
  int Stop(int signal, int limitMs);
  // Waits for it to end by itself.
  int Wait(int limitMs);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Whether a stream socket at `path` accepts a connection now.
bool SocketAnswers(const std::string& path);

// The spooler service in a sandbox below `tree`: socket svc/spooler.sock,
// work directory svc/work, state directory svc/state (with the registry
// store), log svc/serve.log, no socket group (owner-only) unless `extra`
// names one; its temporary directory is a registry sandbox's.
class ServiceRun {
 public:
  explicit ServiceRun(const TempTree& tree, const std::string& name = "svc");
  ~ServiceRun();
  // Starts `spooler_host serve` with `extra` options (through `launcher`,
  // a command that runs the rest, when one is given) and waits until it
  // listens.
  bool Start(const std::vector<std::string>& extra = {}, const Environment& env = {},
             const std::vector<std::string>& launcher = {});
  // SIGTERM; the exit status.
  int Stop();
  bool Running() { return child_.Running(); }
  pid_t Pid() const { return child_.Pid(); }
  const std::string& Socket() const { return socket_; }
  std::string Log() const { return ReadAll(log_); }
  // The registry store: the state directory's (svc/state/registry).
  std::string Store() const { return tree_.Path(name_ + "/state/registry"); }
  // The registry sandbox's variables with the store above, and no debugger
  // simulated.
  Environment Env() const;
  // `spooler_host ctl --socket ... words...`
  RunResult Ctl(const std::vector<std::string>& words) const;
  // Adds a port writing job files to a new directory below the tree;
  // returns the directory, or "" when the service refused.
  std::string AddPort(const std::string& port);
  // From the next Start on, no --workdir: the monitor runs from the state
  // directory's copy (svc/state/monitor/), which a restart keeps.
  void RunFromStateDirectory() { workDir_ = false; }
  // Waits up to limitMs for a service that ends by itself (a crash); its
  // exit status, or -1 when a signal ended it or it still runs.
  int WaitForEnd(int limitMs) { return child_.Wait(limitMs); }

 private:
  const TempTree& tree_;
  std::string name_;
  std::string socket_;
  std::string log_;
  test_support::RegistrySandbox registry_;
  Child child_;
  bool workDir_ = true;
};

// The job files that the sample monitor wrote for one job id in `dir`.
std::vector<std::string> JobFiles(const std::string& dir, unsigned jobId);

// A private cupsd below `tree` (cups/...), listening on a Unix socket, with
// SetEnv PORTSHIM_SOCKET naming the service's socket.
class PrivateCupsd {
 public:
  explicit PrivateCupsd(const TempTree& tree);
  ~PrivateCupsd();
  // False with a reason in Problem() when it cannot start. `backend` is the
  // file installed as ServerBin's backend/portshim: ours from the build
  // tree unless another (an unpacked package's) is named.
  bool Start(const std::string& serviceSocket, const std::string& backend = "");
  void Stop();
  const std::string& Problem() const { return problem_; }
  Environment ClientEnv() const { return {{"CUPS_SERVER", socket_}}; }
  RunResult Client(const std::vector<std::string>& argv) const;
  // lpadmin -p queue -v uri -E -m raw
  bool AddRawQueue(const std::string& queue, const std::string& uri, std::string& output) const;
  // lp -d queue file: the job id, or 0 with `output` telling why.
  unsigned Print(const std::string& queue, const std::string& file, std::string& output) const;
  // The ids `lpstat -W completed` lists for `queue`.
  std::vector<unsigned> Completed(const std::string& queue) const;
  // Waits until every one of `ids` is completed, or until none more was
  // for limitMs.
  bool WaitCompleted(const std::string& queue, const std::vector<unsigned>& ids, int limitMs) const;
  std::string ErrorLog() const { return ReadAll(root_ + "/log/error_log"); }
  // The backend as cupsd runs it, from this cupsd's ServerBin.
  std::string InstalledBackend() const { return root_ + "/serverbin/backend/portshim"; }
  bool HasDeviceDaemon() const;

 private:
  bool Prepare(const std::string& serviceSocket, const std::string& backend);
  const TempTree& tree_;
  std::string root_;
  std::string socket_;
  std::string problem_;
  Child child_;
};

}  // namespace cups_test
