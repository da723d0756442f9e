// Every program of the build, run for real, keeps the same habits: help on
// standard output with status 0 and the exit codes in it, the version on
// standard output, and a bad option refused on standard error with a
// non-zero status and nothing on standard output.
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
      {{bin + "/spooler_host", "reg"}, "spooler_host reg", 2, false},
      {{bin + "/spooler_host", "serve"}, "spooler_host serve", 2, false},
      {{bin + "/spooler_host", "ctl"}, "spooler_host ctl", 2, true},
      {{bin + "/report_reader"}, "report_reader", 1, false},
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

// The shim and the platform library carry the project's version as their
// version resource, read the way the shim reads a monitor's.
TEST(ToolsProgramHabits, TheShimAndThePlatformLibraryCarryTheProjectVersion) {
  const std::string libraries[] = {PORTSHIM_BIN_DIR "/libportshim.so",
                                   PORTSHIM_BIN_DIR "/../lib/libplatform.so.1"};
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
