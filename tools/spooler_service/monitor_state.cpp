// The running monitor in the state directory, and the offer of a newer
// packaged monitor at start.
#include "monitor_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host_text.h"
#include "monitor_file.h"
#include "platform/errors.h"
#include "platform/spooler.h"
#include "trusted_path.h"

namespace spooler_service {
namespace {

// Decides at start whether a newer packaged monitor file is handed to the loaded monitor as its
// replacement. PlaceRunningMonitor comes first, before the session starts, and leaves its decision
// in KeepRunningCopy. OfferPackagedMonitor reads that flag once the session runs, then rules out a
// file just copied, one that is not newer and one with a crashed twin before Offer makes the call.
// The file version read before and after that call shows whether the running file really changed.
constexpr char kCrashedInfix[] = ".crashed-";

// Opens a file for comparison: regular files only, never through a link,
// never blocking.
int OpenRegular(const std::string& path, struct stat& status) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // The type is checked on the open descriptor, not on the path, so the check and the later reads
  // concern the same file even if the path is renamed in between.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Both descriptors must stand at the start of their files, and both are left advanced. A read may
// return less than asked, so the inner loop fills `right` until it holds as many bytes as `left`:
// if a gives 65536 and b first gives 40000, the next read of b asks for 25536. A read error on
// either side counts as a difference.
bool SameBytes(int a, int b) {
  char left[65536];
  char right[65536];
  for (;;) {
    const ssize_t got = read(a, left, sizeof(left));
    if (got < 0) return false;
    size_t matched = 0;
    while (matched < static_cast<size_t>(got)) {
      const ssize_t more = read(b, right + matched, static_cast<size_t>(got) - matched);
      if (more <= 0) return false;
      matched += static_cast<size_t>(more);
    }
    // At the end of a, b must be at its end too; one byte more, or a failed read, means the files
    // differ. This also catches a b that grew after the sizes were compared.
    if (got == 0) return read(b, right, 1) == 0;
    if (std::memcmp(left, right, static_cast<size_t>(got)) != 0) return false;
  }
}

bool SameFileBytes(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  int fa = OpenRegular(a, first);
  if (fa < 0) return false;
  int fb = OpenRegular(b, second);
  // The order matters: a failed second open stops here before fb is read, and unequal sizes spare
  // reading the contents.
  bool same = fb >= 0 && first.st_size == second.st_size && SameBytes(fa, fb);
  close(fa);
  if (fb >= 0) close(fb);
  return same;
}

struct OfferOutcome {
  bool Called = false;
  DWORD Error = 0;  // of the open or of the data call
  const char* Call = "";
};

// The replacement as an administrator asks for it, through a configuration
// handle of the service's own.
OfferOutcome Offer(ServiceContext& context, const std::string& file) {
  OfferOutcome outcome;
  MONITOR2* table = context.Session.Table();
  if (table->pfnXcvOpenPort == nullptr || table->pfnXcvDataPort == nullptr) {
    outcome.Error = ERROR_CALL_NOT_IMPLEMENTED;
    outcome.Call = "XcvOpenPort";
    return outcome;
  }
  HANDLE xcv = nullptr;
  SetLastError(0);
  if (table->pfnXcvOpenPort(context.Session.Monitor(), nullptr, SERVER_ACCESS_ADMINISTER, &xcv) !=
      TRUE) {
    outcome.Error = GetLastError();
    outcome.Call = "XcvOpenPort";
    return outcome;
  }
  const std::u16string wide = spooler_host::Wide(file);
  // The data is counted in bytes and includes the terminating null: a path of 10 UTF-16 units
  // gives (10 + 1) * 2 = 22 bytes.
  std::vector<BYTE> in(reinterpret_cast<const BYTE*>(wide.c_str()),
                       reinterpret_cast<const BYTE*>(wide.c_str() + wide.size() + 1));
  BYTE out[1024] = {};
  DWORD needed = 0;
  // Cleared because a result of 0 makes the last error the outcome; a value left by an earlier
  // call would read as a failed replacement.
  SetLastError(0);
  const DWORD result = table->pfnXcvDataPort(xcv, u"UpgradePrintMonitor", in.data(),
                                             static_cast<DWORD>(in.size()), out, sizeof(out),
                                             &needed);
  // The shim answers 0 and tells the outcome in the last error.
  outcome.Called = true;
  // Taken before the handle is closed, since the close may set the last error itself. A nonzero
  // result wins over the last error.
  outcome.Error = result != ERROR_SUCCESS ? result : GetLastError();
  outcome.Call = "UpgradePrintMonitor";
  if (table->pfnXcvClosePort != nullptr) table->pfnXcvClosePort(xcv);
  return outcome;
}

}  // namespace

bool PlaceRunningMonitor(ServiceSettings& settings, std::string& why) {
  spooler_host::SessionOptions& session = settings.Session;
  // Must be read before the next line fills WorkDir. A second call with the same settings would
  // find it filled and take it for a --workdir.
  session.KeepRunningCopy = session.WorkDir.empty();
  if (session.KeepRunningCopy) session.WorkDir = settings.StateDirectory + "/monitor";
  int fd = MakeTrustedDirectory(session.WorkDir, 0750, why);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string CrashedTwinOf(const std::string& candidate, const std::string& running) {
  const std::filesystem::path runningPath(running);
  // For a running file m.so the prefix is "m.so.crashed-", so m.so.crashed-1 is compared and m.so
  // itself is not.
  const std::string prefix = runningPath.filename().string() + kCrashedInfix;
  const std::string dir = runningPath.parent_path().string();
  DIR* listing = opendir(dir.c_str());
  // A directory that cannot be listed counts as holding no twin, so the caller goes on to offer
  // the file.
  if (listing == nullptr) return "";
  std::string twin;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (SameFileBytes(candidate, dir + "/" + name)) {
      twin = dir + "/" + name;
      break;
    }
  }
  closedir(listing);
  return twin;
}

void OfferPackagedMonitor(ServiceContext& context) {
  if (!context.Settings.Session.KeepRunningCopy) return;
  const std::string packaged = context.Session.ConfiguredMonitorPath();
  const std::string& running = context.MonitorFile;
  const FileVersionNumber offered = ReadFileVersionNumber(packaged);
  const FileVersionNumber before = ReadFileVersionNumber(running);
  if (context.Session.CopiedAtStart()) {
    Log("the monitor runs from %s, copied from the packaged monitor %s (%s)", running.c_str(),
        packaged.c_str(), offered.Text().c_str());
    return;
  }
  if (!offered.Present || !offered.NewerThan(before)) {
    Log("the packaged monitor %s (%s) is not newer than the running %s (%s); not offered",
        packaged.c_str(), offered.Text().c_str(), running.c_str(), before.Text().c_str());
    return;
  }
  const std::string twin = CrashedTwinOf(packaged, running);
  if (!twin.empty()) {
    LogAt(LogLevel::Warning,
          "the packaged monitor %s (%s) has the bytes of %s, set aside after it crashed at its "
          "initialisation; not offered (the running monitor stays %s)",
          packaged.c_str(), offered.Text().c_str(), twin.c_str(), before.Text().c_str());
    return;
  }
  const OfferOutcome outcome = Offer(context, packaged);
  const FileVersionNumber after = ReadFileVersionNumber(running);
  // A last error of 0 is not enough: if the version was 1.2 before and is 1.2 after, nothing was
  // replaced and the warning below is logged.
  if (outcome.Called && outcome.Error == ERROR_SUCCESS && !(after == before)) {
    Log("the packaged monitor %s replaced the running one at start: %s -> %s", packaged.c_str(),
        before.Text().c_str(), after.Text().c_str());
    return;
  }
  LogAt(LogLevel::Warning,
        "the packaged monitor %s (%s) was offered at start and not taken: %s: %s; the running "
        "monitor is %s",
        packaged.c_str(), offered.Text().c_str(), outcome.Call, ErrorWords(outcome.Error).c_str(),
        after.Text().c_str());
}

}  // namespace spooler_service
