// Every program of the build, run for real, keeps the same habits: help on
// standard output with status 0 and the exit codes in it, the version on
// standard output, and a bad option refused on standard error with a
// non-zero status and nothing on standard output; every usage error in one
// style ("<program>: <what is wrong>", then a hint at the fitting help,
// status 2), naming the first misplaced word before anything missing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/files.h"
#include "platform/version_resource.h"
#include "portshim_version.h"
#include "tools/tool_test_support.h"

using namespace tools_test;

namespace {

TEST(ToolsProgramHabits, HelpVersionAndBadOptionsThroughTheRealPrograms) {
  struct Program {
    std::vector<std::string> Command;  // the program and the words before its options
    std::string Name;                  // as --version names it
    int BadOptionStatus;               // its documented status for a usage error
    bool NamesBadOption;               // the refusal names the option
  };
  const std::string bin = PORTSHIM_BIN_DIR;
  const Program programs[] = {
      {{bin + "/spooler_host"}, "spooler_host", 2, true},
      {{bin + "/spooler_host", "reg"}, "spooler_host reg", 2, true},
      {{bin + "/spooler_host", "serve"}, "spooler_host serve", 2, true},
      {{bin + "/spooler_host", "ctl"}, "spooler_host ctl", 2, true},
      {{bin + "/report_reader"}, "report_reader", 2, true},
      // backend(7): 1 is CUPS_BACKEND_FAILED
      {{bin + "/cups/portshim"}, "portshim", 1, false},
  };
  test_support::RegistrySandbox box;
  ASSERT_TRUE(box.Ready());
  RunOptions options;
  options.Env = box.Env();
  options.SplitStreams = true;
  for (const Program& program : programs) {
    SCOPED_TRACE(program.Name);
    if (!fs::exists(program.Command[0])) {
      ADD_FAILURE() << program.Command[0] << " was not built";
      continue;
    }
    auto run = [&](const std::string& option) {
      std::vector<std::string> argv = program.Command;
      argv.push_back(option);
      return RunProgram(argv, options);
    };
    ProcessResult help = run("--help");
    EXPECT_EQ(0, help.ExitStatus) << help.Errors;
    EXPECT_EQ("", help.Errors);
    EXPECT_NE(std::string::npos, help.Output.find("sage")) << help.Output;  // Usage / usage
    EXPECT_NE(std::string::npos, help.Output.find("xit")) << "no exit codes in\n" << help.Output;

    ProcessResult version = run("--version");
    EXPECT_EQ(0, version.ExitStatus) << version.Errors;
    EXPECT_EQ(program.Name + " " + PORTSHIM_VERSION_STRING + "\n", version.Output);
    EXPECT_EQ("", version.Errors);

    ProcessResult bad = run("--no-such-option");
    EXPECT_EQ(program.BadOptionStatus, bad.ExitStatus) << bad.Output << bad.Errors;
    EXPECT_EQ("", bad.Output);
    EXPECT_NE("", bad.Errors);
    if (program.NamesBadOption) {
      EXPECT_NE(std::string::npos, bad.Errors.find("no-such-option")) << bad.Errors;
    }
  }
}

struct UsageCase {
  std::vector<std::string> Args;  // after the program; "%d" stands for a scratch directory
  std::string Error;              // standard error's first line, exactly
  std::string Hint;               // its second line, exactly
  bool Prefix = false;            // Error is only the first line's start
};

// The error texts and exit statuses of every program, as a table of
// command lines run through the real binaries. Nothing on standard output,
// and nothing touched: no registry store and no socket appear.
TEST(ToolsProgramHabits, UsageErrorsNameTheMistakeFirstInOneStyle) {
  const std::string bin = PORTSHIM_BIN_DIR;
  const std::string host = bin + "/spooler_host";
  const std::string reader = bin + "/report_reader";
  const std::string key = "HKLM\\SOFTWARE\\Varnholt\\VAZadovevu";
  test_support::RegistrySandbox box;
  ASSERT_TRUE(box.Ready());
  const std::string socket = box / "spooler.sock";
  const UsageCase cases[] = {
      {{host, "--frobnicate"}, "spooler_host: unknown option '--frobnicate'",
       "try 'spooler_host --help'"},
      {{host, "--frob", "--script"}, "spooler_host: unknown option '--frob'",
       "try 'spooler_host --help'"},
      {{host, "--frob=1"}, "spooler_host: unknown option '--frob'", "try 'spooler_host --help'"},
      {{host, "frob"}, "spooler_host: unknown command 'frob' (commands: reg, serve, ctl)",
       "try 'spooler_host --help'"},
      {{host, "--workdir", "x", "extra"}, "spooler_host: extra argument 'extra'",
       "try 'spooler_host --help'"},
      {{host, "--script"}, "spooler_host: --script: 1 required FILE missing",
       "try 'spooler_host --help'"},
      // A word cannot forge a line of its own.
      {{host, "--x\nspooler_host: forged"}, "spooler_host: unknown option '--x\\x0Aspooler_host: forged'",
       "try 'spooler_host --help'"},

      {{host, "reg"}, "spooler_host reg: a command is required (commands: set, show, delete, list)",
       "try 'spooler_host reg --help'"},
      {{host, "reg", "frob", key},
       "spooler_host reg: unknown command 'frob' (commands: set, show, delete, list)",
       "try 'spooler_host reg --help'"},
      {{host, "reg", "--frob", "show", key}, "spooler_host reg: unknown option '--frob'",
       "try 'spooler_host reg show --help'"},
      {{host, "reg", "set", key, "TrackMemoryAllocation", "dword", "1", "2"},
       "spooler_host reg: extra argument '2' (a dword takes one VALUE)",
       "try 'spooler_host reg set --help'"},
      {{host, "reg", "set", key, "TrackMemoryLogLocation", "sz", "/a", "/b"},
       "spooler_host reg: extra argument '/b' (a sz takes one VALUE)",
       "try 'spooler_host reg set --help'"},
      {{host, "reg", "set", "--bogus"}, "spooler_host reg: unknown option '--bogus'",
       "try 'spooler_host reg set --help'"},
      {{host, "reg", "set", key, "Name"}, "spooler_host reg: TYPE is required",
       "try 'spooler_host reg set --help'"},
      {{host, "reg", "set", key, "Name", "colour", "red"},
       "spooler_host reg: unknown type 'colour' (dword, qword, sz, expand_sz, binary, multi_sz)",
       "try 'spooler_host reg set --help'"},
      {{host, "reg", "set", key, "Name", "dword", "12x"},
       "spooler_host reg: a dword value must be a number (decimal or 0x-hex) that fits, not '12x'",
       "try 'spooler_host reg set --help'"},
      {{host, "reg", "set", "HKLM", "Name", "sz", "x"},
       "spooler_host reg: refusing to change a whole hive; name a key below it",
       "try 'spooler_host reg set --help'"},
      {{host, "reg", "delete", "HKCU\\"},
       "spooler_host reg: refusing to change a whole hive; name a key below it",
       "try 'spooler_host reg delete --help'"},
      {{host, "reg", "show", key, "TrackMemoryAllocation", "extra"},
       "spooler_host reg: extra argument 'extra'", "try 'spooler_host reg show --help'"},
      {{host, "reg", "list", "HKXX\\Software"},
       "spooler_host reg: unknown hive 'HKXX' (HKLM\\... or HKCU\\...)",
       "try 'spooler_host reg list --help'"},
      {{host, "reg", "list", "HKLM", "more"}, "spooler_host reg: extra argument 'more'",
       "try 'spooler_host reg list --help'"},

      {{host, "serve", "--sockt", socket}, "spooler_host serve: unknown option '--sockt'",
       "try 'spooler_host serve --help'"},
      {{host, "serve", "--socket", socket, "extra"}, "spooler_host serve: extra argument 'extra'",
       "try 'spooler_host serve --help'"},
      {{host, "serve", "--socket"}, "spooler_host serve: --socket: 1 required PATH missing",
       "try 'spooler_host serve --help'"},

      {{host, "ctl", "--bogus", "ports"}, "spooler_host ctl: unknown option '--bogus'",
       "try 'spooler_host ctl ports --help'"},
      {{host, "ctl", "bogus"}, "spooler_host ctl: unknown command 'bogus' (commands: ports, ",
       "try 'spooler_host ctl --help'", true},
      {{host, "ctl"}, "spooler_host ctl: a command is required (commands: ports, ",
       "try 'spooler_host ctl --help'", true},
      {{host, "ctl", "addport"}, "spooler_host ctl: NAME is required",
       "try 'spooler_host ctl addport --help'"},
      {{host, "ctl", "--socket", socket, "ports", "extra"}, "spooler_host ctl: extra argument 'extra'",
       "try 'spooler_host ctl ports --help'"},
      {{host, "ctl", "version", "--frob"}, "spooler_host ctl: unknown option '--frob'",
       "try 'spooler_host ctl version --help'"},

      {{reader, "--bogus"}, "report_reader: unknown option '--bogus'", "try 'report_reader --help'"},
      {{reader}, "report_reader: PATH is required", "try 'report_reader --help'"},
      {{reader, "--json", "--summary", "x.mlk"}, "report_reader: --summary excludes --json",
       "try 'report_reader --help'"},
      {{reader, "-", "-"}, "report_reader: standard input ('-') can be read once",
       "try 'report_reader --help'"},
  };
  RunOptions options;
  options.Env = box.Env();
  options.SplitStreams = true;
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const ProcessResult run = RunProgram(c.Args, options);
    EXPECT_EQ(2, run.ExitStatus) << run.Errors;
    EXPECT_EQ("", run.Output);
    const size_t end = run.Errors.find('\n');
    ASSERT_NE(std::string::npos, end) << run.Errors;
    const std::string first = run.Errors.substr(0, end);
    if (c.Prefix) {
      EXPECT_EQ(0u, first.rfind(c.Error, 0)) << first;
    } else {
      EXPECT_EQ(c.Error, first);
    }
    EXPECT_EQ(c.Hint + "\n", run.Errors.substr(end + 1));
  }
  EXPECT_FALSE(fs::exists(box.Store())) << "a refused command wrote the registry store";
  EXPECT_FALSE(fs::exists(socket)) << "a refused serve made its socket";
}

// Help is the fitting command's own: a subcommand's help shows its form.
TEST(ToolsProgramHabits, HelpOfASubcommandIsItsOwn) {
  const std::string host = PORTSHIM_BIN_DIR "/spooler_host";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{host, "reg", "set", "--help"}, "Usage: spooler_host reg set [OPTIONS] KEY NAME TYPE VALUE..."},
      {{host, "reg", "show", "-h"}, "Usage: spooler_host reg show [OPTIONS] KEY [NAME]"},
      {{host, "reg", "list", "HKLM", "--help"}, "Usage: spooler_host reg list [OPTIONS] KEY"},
      {{host, "reg", "--help"}, "Usage: spooler_host reg [OPTIONS] SUBCOMMAND"},
      {{host, "ctl", "addport", "--help"}, "Usage: spooler_host ctl addport [OPTIONS] NAME"},
  };
  RunOptions options;
  options.SplitStreams = true;
  for (const auto& [args, usage] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ProcessResult run = RunProgram(args, options);
    EXPECT_EQ(0, run.ExitStatus) << run.Errors;
    EXPECT_EQ("", run.Errors);
    EXPECT_NE(std::string::npos, run.Output.find(usage)) << run.Output;
  }
}

// The shim and the platform library carry the project's version as their
// version resource, read the way the shim reads a monitor's.
// The platform library is the one this test runs with, whatever its file
// is called.
std::string PlatformLibraryFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetFileVersionInfoSizeW), &info) == 0) return "";
  return info.dli_fname != nullptr ? info.dli_fname : "";
}

TEST(ToolsProgramHabits, TheShimAndThePlatformLibraryCarryTheProjectVersion) {
  const std::string platform = PlatformLibraryFile();
  ASSERT_NE(std::string::npos, platform.find(".so")) << platform;
  const std::string libraries[] = {PORTSHIM_BIN_DIR "/libportshim.so", platform};
  const DWORD expectedMS = (PORTSHIM_VERSION_MAJOR << 16) | PORTSHIM_VERSION_MINOR;
  const DWORD expectedLS = PORTSHIM_VERSION_PATCH << 16;
  for (const std::string& library : libraries) {
    SCOPED_TRACE(library);
    const std::u16string path(library.begin(), library.end());
    DWORD unused = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &unused);
    ASSERT_GE(size, 40u + sizeof(VS_FIXEDFILEINFO));
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, block.data() + 40, sizeof(fixed));  // a standard block's place
    EXPECT_EQ(VS_FFI_SIGNATURE, fixed.dwSignature);
    EXPECT_EQ(expectedMS, fixed.dwFileVersionMS);
    EXPECT_EQ(expectedLS, fixed.dwFileVersionLS);
  }
}

}  // namespace
