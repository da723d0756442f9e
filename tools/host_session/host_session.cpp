// Loading, initialising and unloading the monitor; the spooler's EnumPortsW.
#include "host_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "host_text.h"
#include "monitor_registry.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "portshim_install_layout.h"

namespace spooler_host {
namespace {

const char kMonitorsKey[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\";
const char kDefaultMonitorFile[] = "KVMONIMP.DLL";

// The token handed to the monitor as hSpooler; the MONITORREG members do
// not need it, but monitors may pass it back and expect it non-null.
int gSpoolerToken;

HostSession* gSession = nullptr;
FILE* gErrorStream = nullptr;  // null: standard error

FILE* ErrorStream() { return gErrorStream != nullptr ? gErrorStream : stderr; }
std::atomic<uint32_t> gEnumPortsCalls{0};

std::string LastErrorText() { return ErrorText(GetLastError()); }

// The spooler's EnumPortsW: the local spooler's ports are this monitor's.
BOOL HostEnumPortsW(LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf, LPDWORD pcbNeeded,
                    LPDWORD pcReturned) {
  ++gEnumPortsCalls;
  HostSession* session = gSession;
  return AnswerEnumPorts(session != nullptr ? session->Table() : nullptr,
                         session != nullptr ? session->Monitor() : nullptr, pName, Level, pPorts,
                         cbBuf, pcbNeeded, pcReturned);
}

// The monitor file that PM names, as the loader would find it.
std::string ConfiguredMonitorFile(HKEY key, const std::string& binDir,
                                  const std::string& monitorDir) {
  char16_t buffer[512] = {};
  DWORD bytes = sizeof(buffer) - sizeof(char16_t);
  DWORD type = 0;
  std::string name = kDefaultMonitorFile;
  if (RegQueryValueExW(key, u"PM", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &bytes) ==
          ERROR_SUCCESS &&
      buffer[0] != 0) {
    name = Narrow(std::u16string(buffer));
  }
  if (name.find('/') != std::string::npos) return name;
  // As the loader looks for a bare name: beside the executable first, then
  // in the monitor directory (where an installed platform library finds it).
  std::error_code missing;
  if (std::filesystem::exists(binDir + "/" + name, missing)) return binDir + "/" + name;
  return monitorDir + "/" + name;
}

}  // namespace

void SetSessionErrorStream(FILE* stream) { gErrorStream = stream; }

std::string HostDirectory() {
  std::error_code failure;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
  return failure ? std::string(".") : self.parent_path().string();
}

std::string MonitorDirectory(const std::string& hostDir) {
  std::error_code failure;
  if (std::filesystem::exists(hostDir + "/libportshim.so", failure)) return hostDir;
  std::filesystem::path installed =
      std::filesystem::path(hostDir) / PORTSHIM_MODULEDIR_FROM_BINDIR;
  std::filesystem::path normal = std::filesystem::weakly_canonical(installed, failure);
  return (failure ? installed : normal).string();
}

BOOL AnswerEnumPorts(const MONITOR2* table, HANDLE monitor, LPWSTR name, DWORD level,
                     LPBYTE ports, DWORD bufferBytes, LPDWORD needed, LPDWORD returned) {
  try {
    if (table == nullptr || table->pfnEnumPorts == nullptr) {
      std::printf("spooler EnumPortsW called: level %u, buffer %u bytes: no monitor to ask\n",
                  level, bufferBytes);
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    BOOL result = table->pfnEnumPorts(monitor, name, level, ports, bufferBytes, needed, returned);
    DWORD error = GetLastError();
    std::printf("spooler EnumPortsW called: level %u, buffer %u bytes: %s, %u bytes needed%s\n",
                level, bufferBytes, result ? "TRUE" : "FALSE", needed ? *needed : 0,
                result ? "" : (", last error " + ErrorText(error)).c_str());
    std::fflush(stdout);
    SetLastError(error);  // the caller sees the monitor's answer, not ours
    return result;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_INVALID_FUNCTION);
  }
  return FALSE;
}

uint32_t HostSession::EnumPortsCalls() const { return gEnumPortsCalls.load(); }

namespace {

// A missing work directory is made 0750 whatever the umask; one that
// exists keeps its mode.
bool MakeWorkDir(const std::string& dir) {
  std::error_code failure;
  if (std::filesystem::is_directory(dir, failure)) return true;
  std::filesystem::create_directories(dir, failure);
  if (failure) {
    std::fprintf(ErrorStream(), "spooler_host: cannot create the work directory %s: %s\n", dir.c_str(),
                 failure.message().c_str());
    return false;
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fchmod(fd, 0750) != 0) {
    std::fprintf(ErrorStream(), "spooler_host: cannot set the mode of the work directory %s: %s\n",
                 dir.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

// The running copy is never wider than 0755 (whatever the source's mode or
// the umask) and must be a regular file; it is changed through its own
// descriptor, never through a link.
bool NarrowRunningCopy(const std::string& copy) {
  int fd = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    std::fprintf(ErrorStream(), "spooler_host: the running monitor %s is no regular file%s%s\n",
                 copy.c_str(), fd < 0 ? ": " : "", fd < 0 ? std::strerror(errno) : "");
    if (fd >= 0) close(fd);
    return false;
  }
  const mode_t narrowed = status.st_mode & 0755;
  const bool ok = (status.st_mode & 07777) == narrowed || fchmod(fd, narrowed) == 0;
  close(fd);
  if (!ok) {
    std::fprintf(ErrorStream(), "spooler_host: cannot narrow the mode of the running monitor %s\n",
                 copy.c_str());
  }
  return ok;
}

}  // namespace

bool HostSession::PrepareWorkDir(const SessionOptions& options) {
  if (!MakeWorkDir(options.WorkDir)) return false;
  const std::string& source = configuredPath_;
  const std::string copy =
      options.WorkDir + "/" + std::filesystem::path(source).filename().string();
  struct stat existing {};
  const bool keep = options.KeepRunningCopy && lstat(copy.c_str(), &existing) == 0;
  if (!keep && !CopyFileW(Wide(source).c_str(), Wide(copy).c_str(), FALSE)) {
    std::fprintf(ErrorStream(), "spooler_host: cannot copy the monitor %s to %s: last error %s\n",
                source.c_str(), copy.c_str(), LastErrorText().c_str());
    return false;
  }
  copiedAtStart_ = !keep;
  if (!NarrowRunningCopy(copy)) return false;
  // A replacement during this run overwrites the copy, never the original,
  // and the registry is left as it was: PM is answered from memory.
  SetRootValueOverride(key_, u"PM", Wide(copy));
  runningPath_ = copy;
  if (keep) {
    std::printf("work directory %s: the monitor runs from %s, kept from an earlier start (the "
                "configured file is %s; PM answered as the kept file for this run)\n",
                options.WorkDir.c_str(), copy.c_str(), source.c_str());
  } else {
    std::printf("work directory %s: the monitor runs from a copy of %s (PM answered as %s for "
                "this run)\n",
                options.WorkDir.c_str(), source.c_str(), copy.c_str());
  }
  return true;
}

bool HostSession::Start(const SessionOptions& options) {
  const std::string keyPath = kMonitorsKey + options.MonitorName;
  DWORD disposition = 0;
  LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(keyPath).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_,
                                &disposition);
  if (status != ERROR_SUCCESS) {
    std::fprintf(ErrorStream(), "spooler_host: cannot open the monitor key HKEY_LOCAL_MACHINE\\%s: %s\n",
                 keyPath.c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
    if (RegLastDiagnostic()[0] != '\0') {
      std::fprintf(ErrorStream(), "spooler_host: the store says: %s\n", RegLastDiagnostic());
    }
    return false;
  }
  std::printf("monitor key HKEY_LOCAL_MACHINE\\%s (%s, store %s)\n", keyPath.c_str(),
              disposition == REG_CREATED_NEW_KEY ? "created" : "exists", RegStoreDirectory());
  configuredPath_ = ConfiguredMonitorFile(key_, options.BinDir, options.MonitorDir);
  runningPath_ = configuredPath_;
  copiedAtStart_ = false;
  if (!options.WorkDir.empty() && !PrepareWorkDir(options)) return false;

  path_ = options.ShimPath;
  leaveOpen_ = options.LeaveOpen;
  module_ = LoadLibraryW(Wide(path_).c_str());
  if (module_ == nullptr) {
    std::fprintf(ErrorStream(), "spooler_host: cannot load the monitor library %s: last error %s\n",
                path_.c_str(), LastErrorText().c_str());
    return false;
  }
  std::printf("loaded %s\n", path_.c_str());
  auto entry = reinterpret_cast<InitializePrintMonitor2Fn>(
      GetProcAddress(module_, "InitializePrintMonitor2"));
  if (entry == nullptr) {
    std::fprintf(ErrorStream(), "spooler_host: %s has no InitializePrintMonitor2 export: last error %s\n",
                path_.c_str(), LastErrorText().c_str());
    return false;
  }
  init_.cbSize = sizeof(MONITORINIT);
  init_.hSpooler = &gSpoolerToken;
  init_.hckRegistryRoot = key_;
  init_.pMonitorReg = HostMonitorReg();
  init_.bLocal = TRUE;
  init_.pszServerName = nullptr;
  gSession = this;
  SetEnumPortsWHandler(HostEnumPortsW);
  SetLastError(0);
  table_ = entry(&init_, &monitor_);
  if (table_ == nullptr) {
    std::fprintf(ErrorStream(), "spooler_host: InitializePrintMonitor2 of %s refused (returned null): "
                 "last error %s\n",
                path_.c_str(), LastErrorText().c_str());
    return false;
  }
  std::printf("initialised: monitor handle %s, table of %u bytes\n",
              monitor_ != nullptr ? "set" : "null", table_->cbSize);
  PrintTable();
  return true;
}

void HostSession::PrintTable() const {
  struct Member {
    const char* Name;
    bool Present;
  };
  const Member members[] = {
      {"pfnEnumPorts", table_->pfnEnumPorts != nullptr},
      {"pfnOpenPort", table_->pfnOpenPort != nullptr},
      {"pfnOpenPortEx", table_->pfnOpenPortEx != nullptr},
      {"pfnStartDocPort", table_->pfnStartDocPort != nullptr},
      {"pfnWritePort", table_->pfnWritePort != nullptr},
      {"pfnReadPort", table_->pfnReadPort != nullptr},
      {"pfnEndDocPort", table_->pfnEndDocPort != nullptr},
      {"pfnClosePort", table_->pfnClosePort != nullptr},
      {"pfnAddPort", table_->pfnAddPort != nullptr},
      {"pfnAddPortEx", table_->pfnAddPortEx != nullptr},
      {"pfnConfigurePort", table_->pfnConfigurePort != nullptr},
      {"pfnDeletePort", table_->pfnDeletePort != nullptr},
      {"pfnGetPrinterDataFromPort", table_->pfnGetPrinterDataFromPort != nullptr},
      {"pfnSetPortTimeOuts", table_->pfnSetPortTimeOuts != nullptr},
      {"pfnXcvOpenPort", table_->pfnXcvOpenPort != nullptr},
      {"pfnXcvDataPort", table_->pfnXcvDataPort != nullptr},
      {"pfnXcvClosePort", table_->pfnXcvClosePort != nullptr},
      {"pfnShutdown", table_->pfnShutdown != nullptr},
      {"pfnSendRecvBidiDataFromPort", table_->pfnSendRecvBidiDataFromPort != nullptr},
  };
  std::string present;
  std::string absent;
  for (const Member& member : members) {
    std::string& list = member.Present ? present : absent;
    list += (list.empty() ? "" : " ") + std::string(member.Name);
  }
  std::printf("members present: %s\n", present.c_str());
  std::printf("members absent: %s\n", absent.empty() ? "(none)" : absent.c_str());
}

void HostSession::CloseLeftOpen() {
  // As a spooler does when it stops: handles still open are closed before
  // the monitor is shut down, so the monitor can release what it holds.
  for (const auto& [name, named] : handles_) {
    BOOL (*close)(HANDLE) =
        named.Kind == HandleKind::Port ? table_->pfnClosePort : table_->pfnXcvClosePort;
    if (close == nullptr) continue;
    SetLastError(0);
    BOOL ok = close(named.Handle);
    std::printf("spooler: closing %s handle %s left open: %s%s\n",
                named.Kind == HandleKind::Port ? "port" : "Xcv", name.c_str(),
                ok ? "TRUE" : "FALSE", ok ? "" : (", last error " + LastErrorText()).c_str());
  }
  handles_.clear();
}

void HostSession::Stop() {
  if (table_ != nullptr && !shutDown_ && leaveOpen_) {
    // As a spooler that drops its handles: the monitor is unloaded with
    // them still open and never told to shut down, so whatever it holds
    // for them is still held when it goes.
    std::printf("spooler: leaving %zu handle(s) open and the monitor running at unload\n",
                handles_.size());
    shutDown_ = true;
  }
  if (table_ != nullptr && !shutDown_) CloseLeftOpen();
  if (table_ != nullptr && !shutDown_ && table_->pfnShutdown != nullptr) {
    std::printf("spooler: shutting the monitor down\n");
    table_->pfnShutdown(monitor_);
    shutDown_ = true;
  }
  table_ = nullptr;
  handles_.clear();
  if (module_ != nullptr) {
    BOOL freed = FreeLibrary(module_);
    std::printf("unloaded %s%s\n", path_.c_str(), freed ? "" : " (FreeLibrary failed)");
    module_ = nullptr;
  }
  SetEnumPortsWHandler(nullptr);
  gSession = nullptr;
  std::printf("spooler EnumPortsW calls: %u\n", gEnumPortsCalls.load());
  SetRootValueOverride(nullptr, u"", u"");
  if (key_ != nullptr) RegCloseKey(key_);
  key_ = nullptr;
  std::fflush(stdout);
}

}  // namespace spooler_host
