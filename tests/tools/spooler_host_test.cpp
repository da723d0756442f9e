// The spooler host as a program: build/bin/spooler_host run as a child
// process with a registry store of the test's own, against the shim and
// the sample monitor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/registry.h"
#include "tools/tool_test_support.h"

using namespace tools_test;

namespace {

const std::string kHost = PORTSHIM_BIN_DIR "/spooler_host";

class ToolsSpoolerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    // The test reads the same store as the host it runs.
    setenv("PLATFORM_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
  }

  ProcessResult Host(std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), kHost);
    env.emplace_back("PLATFORM_REGISTRY_DIR", dir_ / "registry");
    env.emplace_back("TMPDIR", dir_.Path());
    return RunProgram(args, env, dir_ / "output.txt");
  }

  ProcessResult Script(const std::string& text, std::vector<std::string> args = {}) {
    WriteAll(dir_ / "script.txt", text);
    args.push_back("--script");
    args.push_back(dir_ / "script.txt");
    return Host(args);
  }

  static bool Has(const ProcessResult& result, const std::string& text) {
    return result.Output.find(text) != std::string::npos;
  }

  TempDir dir_;
};

TEST_F(ToolsSpoolerHostTest, ScriptThroughTheShimPrintsResultsAndWritesExactJobs) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  WriteAll(dir_ / "binary.bin", binary);
  const std::string jobs = dir_ / "jobs";
  ProcessResult result = Script(
      "# comment lines and blank lines are skipped\n"
      "\n"
      "xcvopen x - admin\n"
      "xcvdata x AddPort P|" + jobs + "\n"
      "expect success\n"
      "xcvdata x PortExists P\n"
      "openport job P\n"
      "startdoc job doc 42\n"
      "write job hello world\\n\n"
      "write job tab\\there\\x00\\xff\n"
      "writefile job " + dir_ / "binary.bin" + "\n"
      "read job\n"
      "enddoc job\n"
      "write job late\n"
      "expect ERROR_NOT_READY\n"
      "closeport job\n"
      "xcvclose x\n");
  EXPECT_EQ(0, result.ExitStatus) << result.Output;
  EXPECT_TRUE(Has(result, "loaded " PORTSHIM_BIN_DIR "/libportshim.so")) << result.Output;
  EXPECT_TRUE(Has(result, "members present: pfnEnumPorts pfnOpenPort")) << result.Output;
  const char* lines[] = {
      "xcvdata x PortExists \"P\": result 0 ERROR_SUCCESS, 4 bytes needed, output dword 1",
      "write job: TRUE, 12 of 12 bytes written, last error ",
      "write job: TRUE, 10 of 10 bytes written, last error ",
      "writefile job " ,
      "read job: TRUE, 46 bytes \"sample monitor 1.0: printing job 42, 278 bytes\"",
      "write job: FALSE, 0 of 4 bytes written, last error 21 ERROR_NOT_READY",
      "expect: held (21 ERROR_NOT_READY)",
      "15 commands, 0 failed",
  };
  for (const char* line : lines) EXPECT_TRUE(Has(result, line)) << line << "\n" << result.Output;
  std::vector<std::string> files = FilesIn(jobs);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("hello world\ntab\there" + std::string(1, '\0') + "\xff" + binary,
            ReadAll(jobs + "/" + files[0]));
}

TEST_F(ToolsSpoolerHostTest, TheExampleRunsRepeatablyAndLeavesTheBuildAtVersion1_0) {
  const std::string original = ReadAll(PORTSHIM_BIN_DIR "/KVMONIMP.DLL");
  const std::string newer = ReadAll(PORTSHIM_BIN_DIR "/upgrade/KVMONIMP.DLL");
  ASSERT_FALSE(original.empty());
  ASSERT_NE(original, newer);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A replaced monitor is unloaded without a shutdown and its handles are
    // never closed, so its instance stays allocated by design; a leak
    // checker in a sanitizer build must not count that as a failure.
    ProcessResult result = Host({"--workdir", dir_ / "work", "--script",
                                 PORTSHIM_SOURCE_DIR "/examples/print_job.txt"},
                                {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(0, result.ExitStatus) << result.Output;
    EXPECT_TRUE(Has(result, "spooler EnumPortsW called: level 2, buffer 0 bytes")) << result.Output;
    EXPECT_TRUE(Has(result, "output text \"1.1\"")) << result.Output;
    EXPECT_TRUE(Has(result, "spooler EnumPortsW calls: 1")) << result.Output;
    EXPECT_EQ(newer, ReadAll(dir_ / "work/KVMONIMP.DLL"));
    EXPECT_EQ(original, ReadAll(PORTSHIM_BIN_DIR "/KVMONIMP.DLL"));
  }
  // Each run: two documents by 1.0 and one by 1.1, exactly as written.
  const std::string jobs = dir_ / "portshim-jobs";
  int byNewer = 0;
  for (const std::string& file : FilesIn(jobs)) {
    if (file.find("-v1.1.prn") == std::string::npos) continue;
    ++byNewer;
    EXPECT_EQ("Written by monitor 1.1 after the replacement.\n", ReadAll(jobs + "/" + file));
  }
  EXPECT_EQ(2, byNewer);
  EXPECT_EQ(6u, FilesIn(jobs).size());
}

TEST_F(ToolsSpoolerHostTest, UnusableMonitorLibrariesGiveAClearMessageAndStatus3) {
  struct Case {
    std::string Library;
    std::string Message;
  };
  const Case cases[] = {
      {dir_ / "missing/libportshim.so", "cannot load the monitor library"},
      {PORTSHIM_FIXTURE_DIR "/tools_exportless_module.so", "has no InitializePrintMonitor2 export"},
      {PORTSHIM_FIXTURE_DIR "/tools_refusing_monitor.so",
       "refused (returned null): last error 21 ERROR_NOT_READY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Library);
    ProcessResult result = Script("echo never reached\n", {"--shim", c.Library});
    EXPECT_EQ(3, result.ExitStatus) << result.Output;
    EXPECT_TRUE(Has(result, c.Message)) << result.Output;
    EXPECT_FALSE(Has(result, "never reached")) << result.Output;
  }
}

TEST_F(ToolsSpoolerHostTest, ScriptsThatFailGiveNonZeroStatus) {
  struct Case {
    const char* Script;
    int Status;
    const char* Message;
  };
  const Case cases[] = {
      {"xcvopen x - admin\nexpect ERROR_ACCESS_DENIED\n", 1,
       "expect: FAILED, the outcome was 0 ERROR_SUCCESS"},
      {"expect success\n", 1, "expect: FAILED, the command before gave no result"},
      {"frobnicate\n", 1, "unknown command \"frobnicate\""},
      {"write nosuch text\n", 1, "no port handle named \"nosuch\""},
      {"openport\n", 1, "usage: openport NAME PORTNAME"},
      {"echo $NO_SUCH_VARIABLE_HERE\n", 1, "unknown variable $NO_SUCH_VARIABLE_HERE"},
      {"shutdown\nenumports 1\n", 1, "the monitor has been shut down"},
      {"xcvopen x - admin\nexpect ERROR_ACCESS_DENIED success\necho fine\n", 0,
       "expect: held (0 ERROR_SUCCESS)"},
      {"xcvopen x - admin\nxcvdata x NoSuchRequest\nexpect ERROR_INVALID_PARAMETER\nquit\nfrob\n", 0,
       "result 87 ERROR_INVALID_PARAMETER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Script);
    ProcessResult result = Script(c.Script);
    EXPECT_EQ(c.Status, result.ExitStatus) << result.Output;
    EXPECT_TRUE(Has(result, c.Message)) << result.Output;
  }
}

TEST_F(ToolsSpoolerHostTest, RegistryCommandLineConfiguresWithoutLoadingAMonitor) {
  const std::string key = "HKLM\\SOFTWARE\\Varnholt\\VAZadovevu";
  struct Case {
    const char* Name;
    std::vector<std::string> Value;  // type, then the value words
    DWORD Type;
    std::string Bytes;
    const char* Shown;
  };
  const std::string sz("C\0:\0\\\0L\0o\0g\0s\0\0\0", 16);
  const Case cases[] = {
      {"TrackMemoryAllocation", {"dword", "3"}, REG_DWORD, std::string("\3\0\0\0", 4),
       "REG_DWORD 0x00000003 (3)"},
      {"TrackMemoryFailSize", {"dword", "0x1000"}, REG_DWORD, std::string("\0\x10\0\0", 4),
       "REG_DWORD 0x00001000 (4096)"},
      {"Big", {"qword", "4294967296"}, REG_QWORD, std::string("\0\0\0\0\1\0\0\0", 8),
       "REG_QWORD 0x0000000100000000"},
      {"TrackMemoryLogLocation", {"sz", "C:\\Logs"}, REG_SZ, sz, "REG_SZ \"C:\\\\Logs\""},
      {"Expand", {"expand_sz", "C:\\Logs"}, REG_EXPAND_SZ, sz, "REG_EXPAND_SZ"},
      {"Blob", {"binary", "00,ff,10"}, REG_BINARY, std::string("\0\xff\x10", 3),
       "REG_BINARY hex:00ff10"},
      {"List", {"multi_sz", "a", "b"}, REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10),
       "REG_MULTI_SZ [\"a\", \"b\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = {"reg", "set", key, c.Name};
    args.insert(args.end(), c.Value.begin(), c.Value.end());
    ProcessResult set = Host(args);
    ASSERT_EQ(0, set.ExitStatus) << set.Output;
    HKEY opened = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnholt\\VAZadovevu", 0,
                                           KEY_READ, &opened));
    BYTE data[64] = {};
    DWORD size = sizeof(data);
    DWORD type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(opened, c.Name, nullptr, &type, nullptr, &size));
    std::u16string wideName(c.Name, c.Name + std::strlen(c.Name));
    size = sizeof(data);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(opened, wideName.c_str(), nullptr, &type, data, &size));
    RegCloseKey(opened);
    EXPECT_EQ(c.Type, type);
    EXPECT_EQ(c.Bytes, std::string(reinterpret_cast<char*>(data), size));
    ProcessResult show = Host({"reg", "show", key, c.Name});
    EXPECT_EQ(0, show.ExitStatus);
    EXPECT_TRUE(Has(show, c.Shown)) << show.Output;
  }

  // Bad input: a clear message, status 2, and nothing written.
  const std::vector<std::vector<std::string>> bad = {
      {"reg", "set", key, "Bad", "dword", "12x"},
      {"reg", "set", key, "Bad", "dword", "4294967296"},
      {"reg", "set", key, "Bad", "binary", "abc"},
      {"reg", "set", key, "Bad", "colour", "red"},
      {"reg", "set", "HKXX\\Software", "Bad", "sz", "x"},
      {"reg", "set", key, "Bad"},
      {"reg", "frob", key},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[4 < args.size() ? 4 : args.size() - 1]);
    ProcessResult result = Host(args);
    EXPECT_EQ(2, result.ExitStatus) << result.Output;
    EXPECT_TRUE(Has(result, "spooler_host: ")) << result.Output;
  }
  ProcessResult show = Host({"reg", "show", key});
  EXPECT_EQ(0, show.ExitStatus);
  EXPECT_FALSE(Has(show, "\"Bad\"")) << show.Output;
  EXPECT_TRUE(Has(show, "\"TrackMemoryAllocation\" REG_DWORD")) << show.Output;

  ProcessResult removed = Host({"reg", "delete", key, "Blob"});
  EXPECT_EQ(0, removed.ExitStatus) << removed.Output;
  ProcessResult missing = Host({"reg", "show", key, "Blob"});
  EXPECT_EQ(1, missing.ExitStatus);
  EXPECT_TRUE(Has(missing, "2 ERROR_FILE_NOT_FOUND")) << missing.Output;
}

}  // namespace
