// The spooler host as a program: build/bin/spooler_host run as a child
// process in a registry sandbox of the test's own, against the shim and
// the sample monitor.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/registry.h"
#include "portshim_version.h"
#include "tools/tool_test_support.h"

using namespace tools_test;

namespace {

const std::string kHost = PORTSHIM_BIN_DIR "/spooler_host";

class ToolsSpoolerHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(box_.Ready()); }

  // stdout and stderr together, in order, unless `split`.
  ProcessResult Host(std::vector<std::string> args, test_support::Environment env = {},
                     bool split = false, const std::string& input = "") {
    args.insert(args.begin(), kHost);
    RunOptions options;
    options.Env = box_.Env();
    options.Env.insert(options.Env.end(), env.begin(), env.end());
    options.SplitStreams = split;
    options.Input = input;
    return RunProgram(args, options);
  }

  ProcessResult Script(const std::string& text, std::vector<std::string> args = {},
                       bool split = false) {
    WriteAll(box_ / "script.txt", text);
    args.push_back("--script");
    args.push_back(box_ / "script.txt");
    return Host(args, {}, split);
  }

  static bool Has(const ProcessResult& result, const std::string& text) {
    return result.Output.find(text) != std::string::npos;
  }

  // The test reads the same store as the host it runs.
  test_support::RegistrySandbox box_;
};

TEST_F(ToolsSpoolerHostTest, ScriptThroughTheShimPrintsResultsAndWritesExactJobs) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  WriteAll(box_ / "binary.bin", binary);
  const std::string jobs = box_ / "jobs";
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
      "writefile job " + box_ / "binary.bin" + "\n"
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
      "write job: TRUE, 12 of 12 bytes written\n",
      "write job: TRUE, 10 of 10 bytes written\n",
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
    ProcessResult result = Host({"--workdir", box_ / "work", "--script",
                                 PORTSHIM_SOURCE_DIR "/examples/print_job.txt"},
                                {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(0, result.ExitStatus) << result.Output;
    EXPECT_TRUE(Has(result, "spooler EnumPortsW called: level 2, buffer 0 bytes")) << result.Output;
    EXPECT_TRUE(Has(result, "output text \"1.1\"")) << result.Output;
    EXPECT_TRUE(Has(result, "/upgrade/KVMONIMP.DLL: replaced: 1.0.0.0 -> 1.1.0.0 (result 0 "))
        << result.Output;
    EXPECT_TRUE(Has(result, "spooler EnumPortsW calls: 1")) << result.Output;
    EXPECT_EQ(newer, ReadAll(box_ / "work/KVMONIMP.DLL"));
    EXPECT_EQ(original, ReadAll(PORTSHIM_BIN_DIR "/KVMONIMP.DLL"));
  }
  // Each run: two documents by 1.0 and one by 1.1, exactly as written.
  const std::string jobs = box_.Temp() + "/portshim-jobs";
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
      {box_ / "missing/libportshim.so", "cannot load the monitor library"},
      {PORTSHIM_FIXTURE_DIR "/tools_exportless_module.so", "has no InitializePrintMonitor2 export"},
      {PORTSHIM_FIXTURE_DIR "/tools_refusing_monitor.so",
       "refused (returned null): last error 21 ERROR_NOT_READY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Library);
    ProcessResult result = Script("echo never reached\n", {"--shim", c.Library}, true);
    EXPECT_EQ(3, result.ExitStatus) << result.Output << result.Errors;
    // The diagnostic goes to standard error, not among the results.
    EXPECT_NE(std::string::npos, result.Errors.find(c.Message)) << result.Errors;
    EXPECT_FALSE(Has(result, c.Message)) << result.Output;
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
  const std::string storeBefore = ReadAll(box_.Store() + "/HKLM.reg");
  ASSERT_NE("", storeBefore);
  for (const auto& args : bad) {
    SCOPED_TRACE(args[4 < args.size() ? 4 : args.size() - 1]);
    ProcessResult result = Host(args, {}, true);
    EXPECT_EQ(2, result.ExitStatus) << result.Output;
    EXPECT_EQ("", result.Output);
    EXPECT_EQ(0u, result.Errors.rfind("spooler_host reg: ", 0)) << result.Errors;
    EXPECT_NE(std::string::npos, result.Errors.find("\ntry 'spooler_host reg")) << result.Errors;
    EXPECT_EQ(storeBefore, ReadAll(box_.Store() + "/HKLM.reg")) << "a refused command changed the store";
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

// The forms beyond set, show and delete: list walks the keys below a key,
// a bare hive included, and show prints binary text as its text too (the
// tracker's LeakedModule note is a path stored as binary). A script's reg
// takes the same forms and refuses the same mistakes, with the line
// number and the hint.
TEST_F(ToolsSpoolerHostTest, RegistryListsKeysAndShowsBinaryTextAndScriptsShareTheForms) {
  const std::string tracker = "HKLM\\SOFTWARE\\Varnholt\\VAZadovevu";
  const std::string monitor =
      "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Shim Port Monitor";
  ASSERT_EQ(0, Host({"reg", "set", tracker, "TrackMemoryAllocation", "dword", "3"}).ExitStatus);
  ASSERT_EQ(0, Host({"reg", "set", monitor, "PM", "sz", "KVMONIMP.DLL"}).ExitStatus);
  ProcessResult list = Host({"reg", "list", "HKLM"}, {}, true);
  EXPECT_EQ(0, list.ExitStatus) << list.Errors;
  EXPECT_EQ("", list.Errors);
  const std::vector<std::string> keys = test_support::SplitLines(list.Output);
  for (const std::string& expected :
       {std::string("HKEY_LOCAL_MACHINE\\SOFTWARE"), std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt"),
        std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt\\VAZadovevu"),
        std::string("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Shim "
                    "Port Monitor"),
        std::string("reg list HKEY_LOCAL_MACHINE: 0 ERROR_SUCCESS")}) {
    EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), expected)) << expected << "\n"
                                                                          << list.Output;
  }
  ProcessResult below = Host({"reg", "list", "HKLM\\SOFTWARE\\Varnholt"}, {}, true);
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt\\VAZadovevu\n"
            "reg list HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnholt: 0 ERROR_SUCCESS\n",
            below.Output);
  ProcessResult missing = Host({"reg", "list", "HKLM\\NoSuchKey"}, {}, true);
  EXPECT_EQ(1, missing.ExitStatus);
  EXPECT_EQ("reg list HKEY_LOCAL_MACHINE\\NoSuchKey: 2 ERROR_FILE_NOT_FOUND\n", missing.Output);

  // The note as the tracker writes it: the path's bytes, binary, no NUL.
  const std::string note = "Software\\Varnholt\\VAD-Iri";
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, note.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const std::string path = "/tmp/reports/host_lib.so_7_1.mlk.log";
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "LeakedModule", 0, REG_BINARY,
                                          reinterpret_cast<const BYTE*>(path.data()),
                                          static_cast<DWORD>(path.size())));
  RegCloseKey(key);
  ProcessResult shown = Host({"reg", "show", "HKCU\\" + note, "LeakedModule"});
  EXPECT_EQ(0, shown.ExitStatus) << shown.Output;
  EXPECT_TRUE(Has(shown, "  \"LeakedModule\" REG_BINARY hex:2f746d70"));
  EXPECT_TRUE(Has(shown, " text \"" + path + "\"\n")) << shown.Output;

  ProcessResult script = Script(
      "reg set " + tracker + " TrackMemoryAllocation dword 1 2\n"
      "reg show " + tracker + " TrackMemoryAllocation extra\n"
      "reg list HKCU\n"
      "reg set --help\n");
  EXPECT_EQ(1, script.ExitStatus) << script.Output;
  EXPECT_TRUE(Has(script, "line 1: extra argument '2' (a dword takes one VALUE) (try 'reg set "
                          "--help')"))
      << script.Output;
  EXPECT_TRUE(Has(script, "line 2: extra argument 'extra' (try 'reg show --help')")) << script.Output;
  EXPECT_TRUE(Has(script, "HKEY_CURRENT_USER\\Software\\Varnholt\\VAD-Iri\n")) << script.Output;
  EXPECT_TRUE(Has(script, "Usage: reg set [OPTIONS] KEY NAME TYPE VALUE...")) << script.Output;
  EXPECT_TRUE(Has(script, "4 commands, 2 failed")) << script.Output;
  ProcessResult kept = Host({"reg", "show", tracker, "TrackMemoryAllocation"});
  EXPECT_TRUE(Has(kept, "REG_DWORD 0x00000003 (3)")) << "the refused set changed the value\n"
                                                     << kept.Output;
}

// Help and version on standard output with status 0; bad options on
// standard error with status 2; the --opt=value forms and "-" for standard
// input are accepted.
TEST_F(ToolsSpoolerHostTest, HelpVersionOptionFormsAndExitCodes) {
  WriteAll(box_ / "ok.txt", "echo fine\n");
  struct Case {
    std::vector<std::string> Args;
    std::string Input;
    int Status;
    std::vector<std::string> Out;  // each appears on standard output
    std::string Err;               // appears on standard error; "" means it stays empty
  };
  const Case cases[] = {
      {{"--help"}, "", 0, {"Usage: spooler_host [OPTIONS]", "--workdir DIR", "Exit status:\n",
                           "  3  the monitor library cannot be loaded"}, ""},
      {{"-h"}, "", 0, {"Usage: spooler_host [OPTIONS]"}, ""},
      {{"--version"}, "", 0, {std::string("spooler_host ") + PORTSHIM_VERSION_STRING + "\n"}, ""},
      {{"reg", "--help"}, "", 0, {"Usage: spooler_host reg [OPTIONS] SUBCOMMAND", "Exit status:"}, ""},
      {{"--frobnicate"}, "", 2, {}, "--frobnicate"},
      {{"--script"}, "", 2, {}, "--script"},
      {{"--script=" + (box_ / "missing.txt")}, "", 2, {}, "cannot read the script"},
      {{"--script=" + (box_ / "ok.txt")}, "", 0, {"> echo fine\nfine\n", "1 commands, 0 failed"}, ""},
      {{"--script", "-"}, "echo from stdin\n", 0, {"from stdin\n", "1 commands, 0 failed"}, ""},
      {{}, "echo piped\n", 0, {"piped\n"}, ""},
      {{"--workdir=" + (box_ / "w"), "--script=-"}, "echo x\n", 0, {"work directory "}, ""},
      {{"--script=-"}, "frob\necho after\n", 1, {"after\n", "2 commands, 1 failed"},
       "line 1: unknown command \"frob\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    ProcessResult result = Host(c.Args, {}, true, c.Input);
    EXPECT_EQ(c.Status, result.ExitStatus) << result.Output << result.Errors;
    for (const std::string& text : c.Out) EXPECT_TRUE(Has(result, text)) << text << "\n" << result.Output;
    if (c.Err.empty()) {
      EXPECT_EQ("", result.Errors);
    } else {
      EXPECT_NE(std::string::npos, result.Errors.find(c.Err)) << result.Errors;
      EXPECT_FALSE(Has(result, c.Err)) << result.Output;
    }
  }
}

// A call's last error is shown when it failed and left out when it
// succeeded, where the thread's value is no part of the answer.
TEST_F(ToolsSpoolerHostTest, LastErrorIsShownOnlyForFailedCalls) {
  ProcessResult result = Script(
      "xcvopen x - admin\n"
      "xcvdata x AddPort P|" + (box_ / "jobs") + "\n"
      "openport job P\n"
      "write job early\n"
      "startdoc job doc 7\n"
      "write job hello\n"
      "enddoc job\n"
      "closeport job\n"
      "closeport job\n"
      "xcvclose x\n");
  const char* lines[] = {
      "\nxcvopen x (-): TRUE, access 0x1\n",
      "\nopenport job (P): TRUE\n",
      "\nwrite job: FALSE, 0 of 5 bytes written, last error 21 ERROR_NOT_READY\n",
      "\nstartdoc job: TRUE, job 7 \"doc\"\n",
      "\nwrite job: TRUE, 5 of 5 bytes written\n",
      "\nenddoc job: TRUE\n",
      "\ncloseport job: TRUE\n",
      "\nxcvclose x: TRUE\n",
  };
  for (const char* line : lines) EXPECT_TRUE(Has(result, line)) << line << "\n" << result.Output;
  // The second close names a handle the host no longer holds.
  EXPECT_TRUE(Has(result, "no port handle named \"job\"")) << result.Output;
}

// After "UpgradePrintMonitor" the host says what happened, from the
// answer and the versions it saw before and after.
TEST_F(ToolsSpoolerHostTest, UpgradeOutcomeIsSaidInWords) {
  struct Case {
    const char* Name;
    std::string Access;
    std::string Offered;
    std::string Words;
    std::string Outcome;  // what expect sees; "" when it is whatever the monitor left
  };
  const Case cases[] = {
      {"newer", "admin", "$MONITORS/upgrade/KVMONIMP.DLL", "replaced: 1.0.0.0 -> 1.1.0.0", "success"},
      {"same", "admin", "$MONITORS/KVMONIMP.DLL",
       "not replaced: the offered file is not newer (1.0.0.0, running 1.0.0.0)", ""},
      // Newer, but once copied over the running file it cannot find the
      // libraries beside its own directory: the load fails and the previous
      // monitor is put back.
      {"failing", "admin", PORTSHIM_FIXTURE_DIR "/shim_monitor_nullinit_v4000.so",
       "failed and rolled back: 126 ERROR_MOD_NOT_FOUND; the previous monitor 1.0.0.0 runs again",
       "ERROR_MOD_NOT_FOUND"},
      {"missing", "admin", box_ / "no-such.DLL", "not replaced: the offered file does not exist",
       ""},
      {"versionless", "admin", PORTSHIM_FIXTURE_DIR "/tools_exportless_module.so",
       "not replaced: the offered file has no version", ""},
      {"enumerate", "enumerate", "$MONITORS/upgrade/KVMONIMP.DLL",
       "refused: the Xcv handle was not opened with administrator access", "ERROR_ACCESS_DENIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string work = box_ / (std::string("work-") + c.Name);
    WriteAll(box_ / "script.txt",
             "xcvopen x - " + c.Access + "\nupgrade x " + c.Offered + "\n" +
                 (c.Outcome.empty() ? "" : "expect " + c.Outcome + "\n") +
                 "xcvopen v - admin\nxcvdata v MonitorVersion\n");
    ProcessResult result = Host({"--workdir", work, "--script", box_ / "script.txt"},
                                {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(0, result.ExitStatus) << result.Output;
    EXPECT_TRUE(Has(result, ": " + c.Words + " (result ")) << result.Output;
    const bool replaced = c.Words.rfind("replaced", 0) == 0;
    EXPECT_TRUE(Has(result, replaced ? "output text \"1.1\"" : "output text \"1.0\""))
        << result.Output;
  }
}

// On a terminal the host prompts with line editing: the Up key brings the
// last line back, and the history outlives the run.
TEST_F(ToolsSpoolerHostTest, PromptOnATerminalEditsLinesAndKeepsHistory) {
  const std::string home = box_ / "home";
  std::filesystem::create_directories(home);
  int terminal = -1;
  pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const auto& [name, value] : box_.Env()) setenv(name.c_str(), value.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("TERM", "xterm", 1);
    execl(kHost.c_str(), kHost.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Reads what the host writes until `text` has appeared `times` times, or
  // the host is gone (the terminal reads as ended). No clock: a host that
  // never answers is the test's time-out to catch, however busy the
  // machine.
  std::string screen;
  auto readUntil = [&](const std::string& text, int times = 1) {
    auto count = [&] {
      int found = 0;
      for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) {
        ++found;
      }
      return found;
    };
    while (count() < times) {
      char buffer[4096];
      ssize_t got = read(terminal, buffer, sizeof(buffer));
      if (got <= 0) break;
      screen.append(buffer, static_cast<size_t>(got));
    }
    return count() >= times;
  };
  auto type = [&](const std::string& keys) {
    ASSERT_EQ(static_cast<ssize_t>(keys.size()), write(terminal, keys.data(), keys.size()));
  };
  ASSERT_TRUE(readUntil("spooler> ")) << screen;
  type("echo typed once\r");
  ASSERT_TRUE(readUntil("spooler> ", 2)) << screen;
  type("\x1b[A\r");  // Up, then Enter: the same line again
  // The line is shown as typed and again as recalled, and answered twice.
  EXPECT_TRUE(readUntil("spooler> ", 3)) << screen;
  EXPECT_TRUE(readUntil("\ntyped once\r\n", 2)) << screen;
  type("quit\r");
  readUntil("commands, 0 failed");
  EXPECT_NE(std::string::npos, screen.find("3 commands, 0 failed")) << screen;
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_NE(std::string::npos,
            ReadAll(home + "/.local/state/portshim-host-history").find("typed"));
}
}  // namespace
