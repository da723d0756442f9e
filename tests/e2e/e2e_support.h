// Helpers of the end-to-end tests: one sandbox per run of the real host
// (its own registry store, temporary directory, report directory and
// debugger sink), the host and other programs as child processes, the
// decoded debugger messages, and the pieces of a leak report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/files.h"
#include "support/registry_sandbox.h"

namespace e2e {

// Programs, files and lines through the shared test support. A result's
// Pid is the child's process id, which the report names carry.
using test_support::FilesIn;
using test_support::ProcessResult;
using test_support::ReadAll;
using test_support::RunProgram;
using test_support::SplitLines;
using test_support::WriteAll;

// The real programs and libraries of the build.
std::string HostPath();  // canonical: the path the process itself reports
std::string ShimPath();
std::string ReportReaderPath();
std::string FixturePath(const std::string& fileName);

// A fresh directory tree for one run of the host, removed afterwards: a
// registry sandbox (whose store is also this process's while it lives)
// with a report directory and a debugger sink.
class Sandbox {
 public:
  Sandbox();

  bool Ready() const { return ready_; }
  std::string Path(const std::string& name) const { return box_ / name; }
  std::string Reports() const { return Path("reports"); }
  std::string Temp() const { return box_.Temp(); }
  std::string Sink() const { return Path("debug-sink"); }

  // `spooler_host reg ...` in this sandbox's store.
  ProcessResult Reg(const std::vector<std::string>& words) const;
  // Tracking mode (or none: the tracker's key is left absent) and the
  // report directory.
  bool ConfigureTracking(int mode) const;
  // The host with `script` and `options`, in this sandbox.
  ProcessResult RunHost(const std::string& script, const std::vector<std::string>& options) const;
  // Every message the run sent to the debugger, decoded.
  std::vector<std::string> DebugMessages() const;
  // The LeakedModule value's bytes, or false when it is absent.
  bool LeakedModule(std::string& bytes) const;

 private:
  test_support::Environment Environment() const;
  test_support::RegistrySandbox box_;
  bool ready_ = false;
};

// A leak report's name, split: <exe>_<module>_<pid>_<stamp>.mlk[.log].
struct ReportName {
  std::string Exe, Module;
  long Pid = -1;
  long long Stamp = -1;
  bool Log = false;
};
bool ParseReportName(const std::string& name, ReportName& out);

// One text record of either kind, split into its fields.
struct Record {
  std::string Kind;  // MemoryLeak or MemoryAccessViolation
  uint32_t AllocPtr = 0, MemHdrPtr = 0;  // MemoryAccessViolation only
  std::string Module, Function, File;
  long Id = -1, Size = -1, Release = -1, Line = -1, Overrun = -1, Underrun = -1;
};
// Parses one record, "\r\n" ending included; false when it is no record
// in the exact format.
bool ParseRecord(const std::string& text, Record& out);

// The fields of one 504-byte header image of a ".mlk" file.
struct HeaderImage {
  uint32_t Id = 0;
  uint64_t Size = 0;
  uint64_t Owner = 0;
  uint64_t UserData = 0;
  uint64_t RawBlock = 0;
  uint8_t Released = 0, Underrun = 0, Overrun = 0;
};
std::vector<HeaderImage> ReadImages(const std::string& mlkBytes);

// The shim's offset whose answer from addr2line is `function`'s: the
// offset inside that function's symbol that shares the owner address's
// page offset (the library is mapped at a page boundary). Empty when no
// single offset fits.
std::string OwnerOffset(const std::string& library, const std::string& function, uint64_t owner);

// Whether addr2line's name of a function and a record's name of it are one
// function: the same text, or addr2line's the bare name of the record's.
// addr2line names a function that holds inlined frames by its debugging
// information's name, which for a function of an unnamed namespace has no
// qualifiers and no parameters; the record gives the symbol's demangled
// name.
bool SameFunctionName(const std::string& addr2lineName, const std::string& recordName);

// Lines of a text file, or -1 when it cannot be read.
long LineCount(const std::string& path);

// The teardown report's fixed texts: its opening (banner, process and
// module names), the three messages that announce the report files, and
// its closing banner.
std::vector<std::string> TeardownOpening();
std::vector<std::string> ReportFilesNote(const std::string& logPath);
std::vector<std::string> TeardownClosing();
inline const char kLeakedBanner[] = "\r\n********** Memory was leaked **********\r\n";
inline const char kCleanBanner[] = "\r\n********** Clean System **********\r\n";

// One port and one configuration handle, both opened through the sample
// monitor; the host closes them at the end unless told to leave them open.
inline const char kTwoHandlesScript[] =
    "xcvopen admin - admin\n"
    "expect success\n"
    "xcvdata admin AddPort Leaky|$TMP/jobs\n"
    "expect success\n"
    "openport job Leaky\n"
    "expect success\n";

// A tracking mode for a parameterised test, named for the test's name.
struct ModeCase {
  const char* Name;
  int Mode;
};
inline std::string ModeName(const testing::TestParamInfo<ModeCase>& info) { return info.param.Name; }
inline const ModeCase kTrackingModes[] = {
    {"Headers", 1}, {"GuardPages", 2}, {"GuardAreasProcessHeap", 3}, {"GuardAreasRuntimeHeap", 4}};

}  // namespace e2e
