#include "cups_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

namespace cups_test {
namespace fs = std::filesystem;

namespace {

// Sanitizer builds start slowly; the limits are generous, and a test that
// works is never slowed by them.
constexpr int kStartLimitMs = 30 * 1000;
constexpr int kStopLimitMs = 30 * 1000;
constexpr char kListening[] = "spooler service: listening on ";

int StatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace

namespace {

// Whether every directory from the root down to `path` lets other users
// pass, so that lp and nobody can reach the programs found there.
bool OpenToOthers(const fs::path& path) {
  fs::path walked;
  for (const fs::path& part : fs::absolute(path)) {
    walked /= part;
    struct stat status;
    if (stat(walked.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// A sanitizer's suppressions file named in its options must be readable by
// the programs the tests run as lp and nobody, which inherit the options:
// when the file lies below a closed directory, the options name a copy.
void OpenSanitizerOptionsToOthers(const fs::path& publicDir) {
  for (const char* variable : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    std::string options = value;
    const std::string key = "suppressions=";
    size_t start = options.find(key);
    if (start == std::string::npos) continue;
    start += key.size();
    size_t end = options.find_first_of(" :", start);
    if (end == std::string::npos) end = options.size();
    const fs::path file = options.substr(start, end - start);
    if (OpenToOthers(file.parent_path())) continue;
    const fs::path copy = publicDir / (std::string(variable) + ".supp");
    std::error_code failure;
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, failure);
    if (failure || chmod(copy.c_str(), 0644) != 0) continue;
    options.replace(start, end - start, copy.string());
    setenv(variable, options.c_str(), 1);
  }
}

// The programs and modules the tests run: the build tree's own when other
// users can reach it, else a copy in the temporary directory with the same
// bin/ and lib/ layout (their run paths are relative), made once for the
// test program, so that a checkout below a closed home directory still runs
// every case as lp and nobody.
const std::string& ProgramDir() {
  static const std::string dir = [] {
    const fs::path bin = PORTSHIM_BIN_DIR;
    const fs::path lib = bin.parent_path() / "lib";
    static test_support::TempDir copy("portshim-cups-programs");
    if (!copy.Ready() || chmod(copy.Path().c_str(), 0755) != 0) return bin.string();
    const fs::path root = copy.Path();
    OpenSanitizerOptionsToOthers(root);
    if (OpenToOthers(bin) && OpenToOthers(lib)) return bin.string();
    std::error_code failure;
    for (const char* name : {"spooler_host", "libportshim.so", "KVMONIMP.DLL", "upgrade/KVMONIMP.DLL",
                             "cups/portshim"}) {
      fs::create_directories((root / "bin" / name).parent_path(), failure);
      fs::copy_file(bin / name, root / "bin" / name, fs::copy_options::overwrite_existing, failure);
    }
    fs::create_directories(root / "lib", failure);
    for (const auto& entry : fs::directory_iterator(lib, failure)) {
      if (entry.path().filename().string().rfind("libportshim-platform.so", 0) != 0) continue;
      fs::copy(entry.path(), root / "lib" / entry.path().filename(), fs::copy_options::copy_symlinks,
               failure);
    }
    for (const auto& entry : fs::recursive_directory_iterator(root, failure)) {
      if (!entry.is_symlink()) chmod(entry.path().c_str(), 0755);
    }
    return (root / "bin").string();
  }();
  return dir;
}

}  // namespace

std::string HostPath() { return ProgramDir() + "/spooler_host"; }
std::string BackendPath() { return ProgramDir() + "/cups/portshim"; }
std::string ShimPath() { return ProgramDir() + "/libportshim.so"; }
std::string MonitorPath() { return ProgramDir() + "/KVMONIMP.DLL"; }
std::string UpgradeMonitorPath() { return ProgramDir() + "/upgrade/KVMONIMP.DLL"; }

std::string PatternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

bool WaitFor(const std::function<bool()>& done, int limitMs, int stepMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
}

bool WaitWhileProgressing(const std::function<bool()>& done, const std::function<size_t()>& progress,
                          int stallMs, int stepMs) {
  size_t seen = progress();
  auto stallEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
  for (;;) {
    if (done()) return true;
    const size_t now = progress();
    if (now != seen) {
      seen = now;
      stallEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
    } else if (std::chrono::steady_clock::now() >= stallEnd) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
}

bool IsRoot() { return geteuid() == 0; }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TempTree::TempTree() : dir_("portshim-cups") {
  if (dir_.Ready()) chmod(dir_.Path().c_str(), 0755);
}

std::string TempTree::Dir(const std::string& name, unsigned mode) const {
  const std::string path = Path(name);
  std::error_code ignored;
  fs::create_directories(path, ignored);
  chmod(path.c_str(), mode);
  return path;
}

RunResult RunProgram(const std::vector<std::string>& argv, const Environment& env,
              const std::string& input) {
  test_support::RunOptions options;
  options.Env = env;
  options.Input = input;
  options.SplitStreams = true;
  options.SearchPath = true;
  test_support::ProcessResult run = test_support::RunProgram(argv, options);
  RunResult result;
  result.Status = run.ExitStatus;
  result.Out = std::move(run.Output);
  result.Err = std::move(run.Errors);
  return result;
}

Child::~Child() {
  if (pid_ > 0) Stop(SIGKILL, kStopLimitMs);
}

bool Child::Start(const std::vector<std::string>& argv, const Environment& env,
                  const std::string& logPath, int stdinFd) {
  // Made ready before fork: the child of a process with threads may only
  // make async-signal-safe calls.
  const test_support::PreparedExec program(argv, env, {}, false, true);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // A process group of its own, which whatever it starts (runuser's
    // child, a shell loop's commands) stays in, so a kill reaches them all.
    setpgid(0, 0);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
    if (log < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(log, 1);
    dup2(log, 2);
    program.Exec();
  }
  setpgid(child, child);  // also here: the group exists before Start returns
  pid_ = child;
  status_ = -1;
  return true;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = StatusOf(status);
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::Wait(int limitMs) {
  WaitFor([this] { return !Running(); }, limitMs, 10);
  return pid_ > 0 ? -1 : status_;
}

// A polite signal goes to the child alone (runuser hands it on, and a
// service that got it twice would take the second for an impatient one);
// SIGKILL goes to its whole group, while the child is not yet waited for,
// so that its group id cannot have been given to another process. Killing
// only runuser left its child running for good, a shell loop of a test
// spinning for the rest of the run.
int Child::Stop(int signal, int limitMs) {
  if (!Running()) return status_;
  if (signal == SIGKILL) {
    kill(-pid_, SIGKILL);
  } else {
    kill(pid_, signal);
  }
  if (signal != SIGKILL && (Wait(limitMs) != -1 || pid_ <= 0)) return status_;
  kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  status_ = StatusOf(status);
  return signal == SIGKILL ? status_ : -1;
}

bool SocketAnswers(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return answers;
}

ServiceRun::ServiceRun(const TempTree& tree, const std::string& name)
    : tree_(tree), name_(name) {
  tree_.Dir(name_);
  socket_ = tree_.Path(name_ + "/spooler.sock");
  log_ = tree_.Path(name_ + "/serve.log");
}

ServiceRun::~ServiceRun() {
  if (child_.Running()) child_.Stop(SIGTERM, kStopLimitMs);
}

Environment ServiceRun::Env() const {
  Environment env = registry_.Env();
  // The store is the state directory's, as the service's own default is:
  // what `reg` does in this environment, the service sees, and a second
  // run of the same sandbox finds the first one's ports.
  for (auto& [name, value] : env) {
    if (name == "PLATFORM_REGISTRY_DIR") value = Store();
  }
  env.emplace_back("PLATFORM_DEBUGGER_SIMULATE", "0");
  return env;
}

bool ServiceRun::Start(const std::vector<std::string>& extra, const Environment& env,
                       const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  for (const std::string& word :
       {HostPath(), std::string("serve"), std::string("--socket"), socket_,
        std::string("--state-directory"), tree_.Path(name_ + "/state"), std::string("--socket-group"),
        std::string()}) {
    argv.push_back(word);
  }
  if (workDir_) {
    argv.push_back("--workdir");
    argv.push_back(tree_.Path(name_ + "/work"));
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  Environment all = Env();
  all.insert(all.end(), env.begin(), env.end());
  // Ready once this run logged that it listens (the log may hold earlier
  // runs of the same sandbox) and its socket answers.
  auto listening = [this] {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(kListening); at != std::string::npos;
         at = log.find(kListening, at + 1)) {
      ++count;
    }
    return count;
  };
  const size_t before = listening();
  if (!child_.Start(argv, all, log_)) return false;
  return WaitFor(
             [&] {
               return !child_.Running() || (listening() > before && SocketAnswers(socket_));
             },
             kStartLimitMs) &&
         child_.Running();
}

int ServiceRun::Stop() { return child_.Stop(SIGTERM, kStopLimitMs); }

RunResult ServiceRun::Ctl(const std::vector<std::string>& words) const {
  std::vector<std::string> argv = {HostPath(), "ctl", "--socket", socket_};
  argv.insert(argv.end(), words.begin(), words.end());
  return RunProgram(argv, Env());
}

std::string ServiceRun::AddPort(const std::string& port) {
  std::string safe;
  for (char c : port) safe.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  const std::string dir = tree_.Dir(name_ + "/jobs-" + safe);
  RunResult added = Ctl({"addport", port, dir});
  return added.Status == 0 ? dir : "";
}

std::vector<std::string> JobFiles(const std::string& dir, unsigned jobId) {
  std::vector<std::string> files;
  const std::string prefix = "job-" + std::to_string(jobId) + "-";
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

PrivateCupsd::PrivateCupsd(const TempTree& tree) : tree_(tree) {}

PrivateCupsd::~PrivateCupsd() { Stop(); }

bool PrivateCupsd::Prepare(const std::string& serviceSocket, const std::string& backend) {
  root_ = tree_.Dir("cups");
  for (const char* sub : {"root", "spool", "cache", "state", "log"}) tree_.Dir(std::string("cups/") + sub);
  tree_.Dir("cups/tmp", 01777);
  const std::string serverBin = tree_.Dir("cups/serverbin");
  const std::string backends = tree_.Dir("cups/serverbin/backend");
  std::error_code failure;
  // The real ServerBin's programs (cups-exec runs every backend) beside
  // our backend; only backend/ is a directory of our own.
  for (const auto& entry : fs::directory_iterator(PORTSHIM_CUPS_SERVERBIN_DIR, failure)) {
    const std::string name = entry.path().filename().string();
    if (name != "backend") {
      fs::create_symlink(entry.path(), serverBin + "/" + name, failure);
      continue;
    }
    for (const auto& backend : fs::directory_iterator(entry.path(), failure)) {
      fs::create_symlink(backend.path(), backends + "/" + backend.path().filename().string(),
                         failure);
    }
  }
  // cupsd runs a backend only when root owns it and nobody else may write it.
  const std::string installed = backends + "/portshim";
  fs::copy_file(backend.empty() ? BackendPath() : backend, installed,
                fs::copy_options::overwrite_existing, failure);
  if (failure || chmod(installed.c_str(), 0755) != 0 || chown(installed.c_str(), 0, 0) != 0) {
    problem_ = "cannot install the backend into " + backends;
    return false;
  }
  socket_ = root_ + "/cups.sock";
  WriteAll(root_ + "/cupsd.conf",
           "LogLevel debug\n"
           "Listen " + socket_ + "\n"
           "JobRetryInterval 1\n"
           "JobRetryLimit 1000\n"
           "Browsing No\n"
           "WebInterface No\n"
           "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
           "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  WriteAll(root_ + "/cups-files.conf",
           "ServerRoot " + root_ + "/root\n"
           "RequestRoot " + root_ + "/spool\n"
           "CacheDir " + root_ + "/cache\n"
           "StateDir " + root_ + "/state\n"
           "TempDir " + root_ + "/tmp\n"
           "ServerBin " + serverBin + "\n"
           "DataDir " PORTSHIM_CUPS_DATADIR "\n"
           "AccessLog " + root_ + "/log/access_log\n"
           "ErrorLog " + root_ + "/log/error_log\n"
           "PageLog " + root_ + "/log/page_log\n"
           "Printcap " + root_ + "/printcap\n"
           "SetEnv PORTSHIM_SOCKET " + serviceSocket + "\n"
           "SystemGroup root\n"
           "User lp\n"
           "Group lp\n");
  return true;
}

bool PrivateCupsd::Start(const std::string& serviceSocket, const std::string& backend) {
  if (!Prepare(serviceSocket, backend)) return false;
  if (!child_.Start({"cupsd", "-f", "-c", root_ + "/cupsd.conf", "-s", root_ + "/cups-files.conf"},
                    {}, root_ + "/cupsd.out")) {
    problem_ = "cannot start cupsd";
    return false;
  }
  if (!WaitFor([this] { return !child_.Running() || SocketAnswers(socket_); }, kStartLimitMs) ||
      !child_.Running()) {
    problem_ = "cupsd did not start: " + ReadAll(root_ + "/cupsd.out") + ErrorLog();
    return false;
  }
  return true;
}

void PrivateCupsd::Stop() {
  if (child_.Running()) child_.Stop(SIGTERM, kStopLimitMs);
}

RunResult PrivateCupsd::Client(const std::vector<std::string>& argv) const {
  return RunProgram(argv, ClientEnv());
}

bool PrivateCupsd::AddRawQueue(const std::string& queue, const std::string& uri,
                               std::string& output) const {
  RunResult added = Client({"lpadmin", "-p", queue, "-v", uri, "-E", "-m", "raw"});
  output = added.Both();
  return added.Status == 0;
}

unsigned PrivateCupsd::Print(const std::string& queue, const std::string& file,
                             std::string& output) const {
  RunResult printed = Client({"lp", "-d", queue, file});
  output = printed.Both();
  const std::string marker = "request id is " + queue + "-";
  size_t at = printed.Out.find(marker);
  if (printed.Status != 0 || at == std::string::npos) return 0;
  return static_cast<unsigned>(std::strtoul(printed.Out.c_str() + at + marker.size(), nullptr, 10));
}

std::vector<unsigned> PrivateCupsd::Completed(const std::string& queue) const {
  RunResult listed = Client({"lpstat", "-W", "completed", "-o", queue});
  std::vector<unsigned> ids;
  const std::string prefix = queue + "-";
  for (const std::string& line : SplitLines(listed.Out)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    ids.push_back(static_cast<unsigned>(std::strtoul(line.c_str() + prefix.size(), nullptr, 10)));
  }
  return ids;
}

bool PrivateCupsd::WaitCompleted(const std::string& queue, const std::vector<unsigned>& ids,
                                 int limitMs) const {
  size_t completed = 0;
  return WaitWhileProgressing(
      [&] {
        const std::vector<unsigned> done = Completed(queue);
        completed = 0;
        for (unsigned id : ids) {
          completed += std::find(done.begin(), done.end(), id) != done.end();
        }
        return completed == ids.size();
      },
      [&] { return completed; }, limitMs, 100);
}

bool PrivateCupsd::HasDeviceDaemon() const {
  std::error_code ignored;
  return fs::exists(std::string(PORTSHIM_CUPS_SERVERBIN_DIR) + "/daemon/cups-deviced", ignored);
}

}  // namespace cups_test
