// The sample port monitor, loaded directly (no shim) from build/bin, with
// its ports in a registry store of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <latch>
#include <thread>

#include "monitor_registry.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/faults.h"
#include "platform/modules.h"
#include "platform/process_identity.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/version_resource.h"
#include "support/other_user.h"
#include "tools/tool_test_support.h"

using namespace tools_test;

// Allocation failure on demand. These operators replace the run-time
// library's for every module of the test program, the monitor library
// loaded from bin/ among them. While armed (gAllocationsLeft >= 0), the
// allocation after gAllocationsLeft more fails once, by throwing
// std::bad_alloc or, for the nothrow forms, by answering null; the counter
// then reads -1, which disarms it and tells that the failure was met.
namespace {
// It starts at -1, so nothing fails until a test arms it, and its constant initialisation has it
// ready before other static objects allocate. There is one counter for the whole process: an
// allocation by the test's own code while it is armed uses it up just as one of the monitor's
// does.
std::atomic<long> gAllocationsLeft{-1};

// fetch_sub returns the value before the subtraction. With 2 stored, two allocations see 2 and 1
// and go through, the third sees 0 and fails, and the counter is left at -1. The load in front
// keeps a disarmed counter at -1 instead of letting each allocation count it down further.
bool AllocationFails() {
  if (gAllocationsLeft.load(std::memory_order_relaxed) < 0) return false;
  return gAllocationsLeft.fetch_sub(1, std::memory_order_relaxed) == 0;
}

// Null means either an armed failure or that malloc itself had nothing, and the operators below
// treat both alike. A request for 0 bytes becomes 1 because malloc(0) may answer null, which would
// pass for a failure.
void* Allocate(std::size_t size) {
  if (AllocationFails()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// The exception is thrown at the first null, with no retry through a new-handler, so one armed
// failure gives exactly one std::bad_alloc.
void* operator new(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
// The nothrow forms go straight to Allocate and not through the throwing form, so a failure
// reaches the caller as null and no exception is raised on the way.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
// Kept out of line: inlined, the compiler would see free() meet a block of
// operator new and warn of a mismatch that these operators do not have.
#define TEST_RELEASE __attribute__((noinline))
// Every form of new above takes its block from malloc, so each form of delete has to give it to
// free. The sized forms ignore the size, which malloc keeps for itself.
TEST_RELEASE void operator delete(void* block) noexcept { std::free(block); }
TEST_RELEASE void operator delete[](void* block) noexcept { std::free(block); }
TEST_RELEASE void operator delete(void* block, std::size_t) noexcept { std::free(block); }
TEST_RELEASE void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
TEST_RELEASE void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
TEST_RELEASE void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

// Path below HKEY_LOCAL_MACHINE. The fixture hands the opened key to the monitor as its root, and
// RegisteredDirectory looks for a port under the same path with "\Ports\<name>" added, so both
// must name the same key.
const char kMonitorKey[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Sample Test";
// Only the address is used here, as the spooler handle in MONITORINIT; the number in it is never
// read by these tests.
int gSpoolerToken;

// One loaded monitor library and one initialised instance of it.
class ToolsSampleMonitorTest : public ::testing::Test {
 protected:
  // The order matters: the sandbox has to be ready before the key is created, so that the key
  // lands in the test's own store, and Load passes key_ on to the monitor. If an assertion stops
  // this early, TearDown still runs, which is why it checks table_ and key_ for null.
  void SetUp() override {
    ASSERT_TRUE(dir_.Ready());
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMonitorKey, 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key_, nullptr));
    Load(PORTSHIM_BIN_DIR "/KVMONIMP.DLL");
  }

  // The instance is shut down before any library is freed, since pfnShutdown is code inside that
  // library. The registry key outlives both because the monitor was given it as its root.
  void TearDown() override {
    if (table_ != nullptr && !shutDown_) table_->pfnShutdown(monitor_);
    // Each Load adds one handle, even for a path already loaded, and each is given back once here.
    // Until then an earlier build stays loaded beside the later one.
    for (HMODULE module : modules_) FreeLibrary(module);
    if (key_ != nullptr) RegCloseKey(key_);
  }

  // Loads a build of the monitor and initialises a new instance of it.
  void Load(const std::string& path) {
    HMODULE module = LoadLibraryW(U16(path).c_str());
    ASSERT_NE(nullptr, module) << path << ": " << GetLastError();
    // The handle is stored before the entry point is looked up, so that TearDown frees the library
    // even if the next assertion leaves this function.
    modules_.push_back(module);
    auto entry = reinterpret_cast<InitializePrintMonitor2Fn>(
        GetProcAddress(module, "InitializePrintMonitor2"));
    ASSERT_NE(nullptr, entry);
    entry_ = entry;
    // Kept as a member, not a local, because the out-of-memory test starts further instances from
    // the same block through entry_. The monitor reaches its ports through key_ and the host's
    // registry functions, so every instance sees the same stored ports.
    init_ = {sizeof(MONITORINIT), &gSpoolerToken, key_, spooler_host::HostMonitorReg(), TRUE,
             nullptr};
    // This overwrites the handle and table of the instance before, so a caller that already has
    // one must shut it down first; afterwards nothing here could reach it.
    table_ = entry(&init_, &monitor_);
    ASSERT_NE(nullptr, table_);
    shutDown_ = false;
  }

  // Shuts the instance down and starts a new one, which can know its ports only from what the old
  // one left in the registry. Tests call it to tell a change that was stored from one that was
  // made only in memory.
  void Restart() {
    table_->pfnShutdown(monitor_);
    Load(PORTSHIM_BIN_DIR "/KVMONIMP.DLL");
  }

  // A null object name opens the monitor itself, not one of its ports. The access mask given here
  // is what later data calls on the handle are judged by. After a failure the expectation is
  // recorded and null is returned.
  HANDLE OpenXcv(ACCESS_MASK access) {
    HANDLE xcv = nullptr;
    EXPECT_EQ(TRUE, table_->pfnXcvOpenPort(monitor_, nullptr, access, &xcv));
    return xcv;
  }

  // A data call with a UTF-16 text input; the output lands in `out`.
  DWORD Xcv(HANDLE xcv, const char16_t* name, const std::u16string& input,
            std::vector<BYTE>* out = nullptr, DWORD* needed = nullptr) {
    DWORD ignored = 0;
    std::vector<BYTE> scratch(64);
    std::vector<BYTE>& output = out != nullptr ? *out : scratch;
    // Sizes are in bytes and the input's includes its terminator: u"Gamma" is sent as (5 + 1) * 2
    // = 12 bytes. The capacity of the output is the size the caller gave the vector, or 64 without
    // one. The result is the status itself, not a BOOL with GetLastError.
    return table_->pfnXcvDataPort(
        xcv, name, reinterpret_cast<PBYTE>(const_cast<char16_t*>(input.c_str())),
        static_cast<DWORD>((input.size() + 1) * 2), output.data(),
        static_cast<DWORD>(output.size()), needed != nullptr ? needed : &ignored);
  }

  // The monitor takes a port as one text, "name|directory", and only on a handle with administer
  // access. The directory need not exist yet and is not made by this call: some tests create it
  // with mkdir afterwards and expect that to succeed.
  DWORD AddPort(const std::string& name, const std::string& directory) {
    HANDLE xcv = OpenXcv(SERVER_ACCESS_ADMINISTER);
    DWORD status = Xcv(xcv, u"AddPort", U16(name + "|" + directory));
    table_->pfnXcvClosePort(xcv);
    return status;
  }

  // The name is copied to a buffer of its own because the member takes a writable string. A
  // failure is recorded and answered with null, so the caller goes on with a null handle.
  HANDLE OpenPort(const std::string& name) {
    std::u16string wide = U16(name);
    HANDLE port = nullptr;
    EXPECT_EQ(TRUE, table_->pfnOpenPort(monitor_, wide.data(), &port)) << name;
    return port;
  }

  // Returns the member's own result without an expectation, since several tests want the write to
  // fail. An empty text becomes a write of 0 bytes, and `written` is whatever the monitor stored
  // there.
  BOOL Write(HANDLE port, const std::string& bytes, DWORD* written) {
    std::vector<BYTE> data(bytes.begin(), bytes.end());
    return table_->pfnWritePort(port, data.data(), static_cast<DWORD>(data.size()), written);
  }

  // The text is cut at the count the monitor reports and not at a terminator, so a count that
  // included the NUL would make every comparison with a literal fail.
  std::string Status(HANDLE port) {
    char text[128] = {};
    DWORD read = 0;
    EXPECT_EQ(TRUE, table_->pfnReadPort(port, reinterpret_cast<LPBYTE>(text), sizeof(text), &read));
    return std::string(text, read);
  }

  // The names of one form in a directory: partial documents (".job-...
  // .partial") or whole ones ("job-....prn").
  static std::vector<std::string> Partials(const std::string& directory) {
    std::vector<std::string> found;
    for (const std::string& name : FilesIn(directory)) {
      // 8 is the length of ".partial". The size is checked first because size() - 8 would wrap
      // around for a shorter name.
      if (name.rfind(".job-", 0) == 0 && name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0)
        found.push_back(name);
    }
    return found;
  }
  static std::vector<std::string> Wholes(const std::string& directory) {
    std::vector<std::string> found;
    for (const std::string& name : FilesIn(directory)) {
      // A partial name begins with a dot, so the prefix alone keeps the two kinds apart. The end
      // of the name is not looked at.
      if (name.rfind("job-", 0) == 0) found.push_back(name);
    }
    return found;
  }
  // The document's number in a job name of either form.
  static unsigned NumberOf(const std::string& name) {
    // A leading dot is stepped over so that both forms parse alike: ".job-12-7-v1.0.prn..." and
    // "job-12-7-v1.0.prn" both give 7. A name without two numbers, such as
    // "job-x-990000-v1.0.prn", gives 0.
    unsigned id = 0, number = 0;
    const char* text = name.c_str() + (name[0] == '.' ? 1 : 0);
    return std::sscanf(text, "job-%u-%u-", &id, &number) == 2 ? number : 0;
  }
  // Prints one whole document on `port`; the error of the first call that
  // failed, or 0.
  DWORD PrintDocument(HANDLE port, DWORD jobId, const std::string& bytes) {
    // When the start or the write fails, the error is returned at once and EndDocPort is not
    // called, so after a failed write the document is still open on the port.
    if (!table_->pfnStartDocPort(port, nullptr, jobId, 0, nullptr)) return GetLastError();
    DWORD written = 0;
    if (!Write(port, bytes, &written)) return GetLastError();
    return table_->pfnEndDocPort(port) ? 0 : GetLastError();
  }

  // Asks twice: the first call has no buffer and is expected to fail, but it tells the size in
  // `needed`, and the second fills a buffer of that size. The names are copied out because pName
  // points into the buffer, which ends with this function.
  std::vector<std::string> PortNames() {
    DWORD needed = 0;
    DWORD count = 0;
    table_->pfnEnumPorts(monitor_, nullptr, 1, nullptr, 0, &needed, &count);
    // The extra byte keeps data() from being null when there are no ports and `needed` is 0. The
    // monitor is still told the exact size.
    std::vector<BYTE> buffer(needed + 1);
    EXPECT_EQ(TRUE, table_->pfnEnumPorts(monitor_, nullptr, 1, buffer.data(), needed, &needed,
                                         &count));
    std::vector<std::string> names;
    for (DWORD i = 0; i < count; ++i) {
      const char16_t* name = reinterpret_cast<PORT_INFO_1W*>(buffer.data())[i].pName;
      names.emplace_back(name, name + std::char_traits<char16_t>::length(name));
    }
    return names;
  }

  // Reads the store directly, without asking the monitor, so a test can compare what is stored
  // with what the port table says. The two texts in parentheses are not absolute paths and so
  // cannot equal a directory a test expects.
  std::string RegisteredDirectory(const std::string& port) {
    HKEY portKey = nullptr;
    std::string path = std::string(kMonitorKey) + "\\Ports\\" + port;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &portKey) != ERROR_SUCCESS) {
      return "(no key)";
    }
    char16_t value[512] = {};
    // The size offered is 1024 - 2 = 1022 bytes, so the last character of the zeroed array stays 0
    // and the text ends even if the stored value has no terminator.
    DWORD bytes = sizeof(value) - 2;
    LONG status = RegQueryValueExW(portKey, u"OutputDirectory", nullptr, nullptr,
                                   reinterpret_cast<LPBYTE>(value), &bytes);
    RegCloseKey(portKey);
    if (status != ERROR_SUCCESS) return "(no value)";
    std::u16string wide = value;
    return std::string(wide.begin(), wide.end());
  }

  // The ports' directories and the registry store, which is this process's
  // while the test runs.
  test_support::RegistrySandbox dir_;
  // Kept so that a test can call the entry point again by itself, without loading the library once
  // more.
  InitializePrintMonitor2Fn entry_ = nullptr;
  HKEY key_ = nullptr;
  std::vector<HMODULE> modules_;
  MONITORINIT init_{};
  MONITOR2* table_ = nullptr;
  HANDLE monitor_ = nullptr;
  // Set by a test that shuts the instance down itself and starts no other; without it TearDown
  // would shut the same instance down a second time. Load clears it for the new instance.
  bool shutDown_ = false;
};

// Adds one port through the Xcv call and one through AddPortEx, then restarts after each change. A
// change that reached only the memory of the instance would be gone after the restart, and a
// deletion that missed the registry would bring the port back.
TEST_F(ToolsSampleMonitorTest, PortsLiveInTheMonitorsRegistryKeyAcrossInstances) {
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Alpha", dir_ / "alpha"));
  std::u16string spec = U16("Beta|" + (dir_ / "beta"));
  // Level 1 has just a name field, so the whole "name|directory" text travels in it, as it does in
  // the Xcv call.
  PORT_INFO_1W info{spec.data()};
  ASSERT_EQ(TRUE, table_->pfnAddPortEx(monitor_, nullptr, 1, reinterpret_cast<LPBYTE>(&info),
                                       nullptr));
  EXPECT_EQ(dir_ / "alpha", RegisteredDirectory("Alpha"));
  EXPECT_EQ(dir_ / "beta", RegisteredDirectory("Beta"));

  // A new instance (as after a replacement) reads the ports back.
  Restart();
  EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), PortNames());

  std::u16string alpha = u"alpha";  // names compare without case, as registry keys do
  // The port was added as "Alpha" and is deleted as "alpha"; its key, memory entry and name must
  // all go, which the next checks look at one by one.
  ASSERT_EQ(TRUE, table_->pfnDeletePort(monitor_, nullptr, nullptr, alpha.data()));
  EXPECT_EQ("(no key)", RegisteredDirectory("Alpha"));
  EXPECT_EQ((std::vector<std::string>{"Beta"}), PortNames());
  HANDLE port = nullptr;
  std::u16string name = u"Alpha";
  EXPECT_EQ(FALSE, table_->pfnOpenPort(monitor_, name.data(), &port));
  EXPECT_EQ(ERROR_UNKNOWN_PORT, GetLastError());
  Restart();
  EXPECT_EQ((std::vector<std::string>{"Beta"}), PortNames());
}

// Checks the bytes of a job file against what was written, then puts files in the way of the next
// names. Both parts depend on the number in the file's name, which is read from the file because
// other tests in the process may have moved the counter.
TEST_F(ToolsSampleMonitorTest, JobFileHoldsExactlyTheBytesWrittenAndIsNeverOverwritten) {
  const std::string jobs = dir_ / "jobs";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  HANDLE port = OpenPort("Files");
  EXPECT_EQ("sample monitor 1.0: idle", Status(port));

  // All 256 byte values, NUL and line ends among them, so that a conversion of text or a stop at a
  // NUL would show in the file.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  // The empty chunk checks that a write of 0 bytes succeeds and reports 0. Together the chunks
  // make 11 + 256 + 0 + 6 = 273 bytes, the number the status text has to show.
  const std::vector<std::string> chunks = {"first line\n", binary, "", "last\r\n"};
  ASSERT_EQ(TRUE, table_->pfnStartDocPort(port, nullptr, 5, 0, nullptr));
  std::string expected;
  for (const std::string& chunk : chunks) {
    // 99 is no chunk's size, so a count the monitor failed to store would be noticed.
    DWORD written = 99;
    ASSERT_EQ(TRUE, Write(port, chunk, &written));
    EXPECT_EQ(chunk.size(), written);
    expected += chunk;
  }
  EXPECT_EQ("sample monitor 1.0: printing job 5, " + std::to_string(expected.size()) + " bytes",
            Status(port));
  ASSERT_EQ(TRUE, table_->pfnEndDocPort(port));
  EXPECT_EQ("sample monitor 1.0: idle", Status(port));
  std::vector<std::string> files = FilesIn(jobs);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(expected, ReadAll(jobs + "/" + files[0]));

  // Files that already carry the next names are stepped over, never touched.
  unsigned counter = 0;
  ASSERT_EQ(1, std::sscanf(files[0].c_str(), "job-5-%u-v1.0.prn", &counter)) << files[0];
  // Takes the five numbers after the first document's under job 9. If that document got number 3,
  // then 4 to 8 are occupied and the second document has to go past them.
  for (unsigned next = counter + 1; next <= counter + 5; ++next) {
    WriteAll(jobs + "/job-9-" + std::to_string(next) + "-v1.0.prn", "keep");
  }
  ASSERT_EQ(TRUE, table_->pfnStartDocPort(port, nullptr, 9, 0, nullptr));
  DWORD written = 0;
  ASSERT_EQ(TRUE, Write(port, "second", &written));
  ASSERT_EQ(TRUE, table_->pfnEndDocPort(port));
  files = FilesIn(jobs);
  // One file from the first document, five planted and one from the second. Fewer would mean that
  // something was overwritten or removed.
  ASSERT_EQ(7u, files.size());
  int seconds = 0;
  for (const std::string& file : files) {
    std::string content = ReadAll(jobs + "/" + file);
    if (file == files[0] || file.rfind("job-5-", 0) == 0) {
      EXPECT_EQ(expected, content);
    } else if (content == "second") {
      ++seconds;
    } else {
      EXPECT_EQ("keep", content) << file;
    }
  }
  EXPECT_EQ(1, seconds);
  EXPECT_EQ(TRUE, table_->pfnClosePort(port));
}

// The same refusals are wanted from a handle that never had a document and from one whose document
// has ended. The second case shows that EndDocPort really closes the document for writing and
// leaves the finished file alone.
TEST_F(ToolsSampleMonitorTest, DocumentCallsOutsideADocumentAreRefusedAndWriteNothing) {
  const std::string jobs = dir_ / "jobs";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  struct Case {
    const char* What;
    bool EndOneDocumentFirst;
  };
  const Case cases[] = {{"before any document", false}, {"after EndDocPort", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    HANDLE port = OpenPort("Files");
    std::string before;
    if (c.EndOneDocumentFirst) {
      ASSERT_EQ(TRUE, table_->pfnStartDocPort(port, nullptr, 1, 0, nullptr));
      DWORD written = 0;
      ASSERT_EQ(TRUE, Write(port, "done", &written));
      ASSERT_EQ(TRUE, table_->pfnEndDocPort(port));
    }
    // The list is taken after the optional first document and compared after the refused calls, so
    // a new file, a missing one or a changed name would show.
    std::vector<std::string> files = FilesIn(jobs);
    // Preset to something other than 0, because a refused write must set the count to 0 and not
    // leave it as it was.
    DWORD written = 77;
    EXPECT_EQ(FALSE, Write(port, "stray bytes", &written));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    EXPECT_EQ(0u, written);
    EXPECT_EQ(FALSE, table_->pfnEndDocPort(port));
    EXPECT_EQ(ERROR_NOT_READY, GetLastError());
    EXPECT_EQ(files, FilesIn(jobs));
    for (const std::string& file : files) EXPECT_EQ("done", ReadAll(jobs + "/" + file));
    EXPECT_EQ(TRUE, table_->pfnClosePort(port));
  }
}

// Runs both valid levels with no buffer, one a byte short, an exact one and a larger one, and two
// levels that are refused whatever the buffer. A failed call must report 0 ports and leave the
// buffer untouched; a successful one must stay within the size it was told.
TEST_F(ToolsSampleMonitorTest, EnumPortsFollowsTheBufferRules) {
  ASSERT_EQ(ERROR_SUCCESS, AddPort("One", dir_ / "one"));
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Second", dir_ / "second"));
  enum Size { Null, Short, Exact, Larger };
  struct Case {
    DWORD Level;
    Size Buffer;
    BOOL Result;
    DWORD Error;
  };
  const Case cases[] = {
      {1, Null, FALSE, ERROR_INSUFFICIENT_BUFFER}, {1, Short, FALSE, ERROR_INSUFFICIENT_BUFFER},
      {1, Exact, TRUE, 0},                         {1, Larger, TRUE, 0},
      {2, Null, FALSE, ERROR_INSUFFICIENT_BUFFER}, {2, Short, FALSE, ERROR_INSUFFICIENT_BUFFER},
      {2, Exact, TRUE, 0},                         {2, Larger, TRUE, 0},
      {0, Exact, FALSE, 124},                      {3, Exact, FALSE, 124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.Level) + " buffer " + std::to_string(c.Buffer));
    DWORD needed = 0;
    DWORD count = 0;
    // Asks for the real size first. For levels 0 and 3 the size of level 1 is used, so the buffer
    // is a plausible one and the level is the only thing wrong with the call.
    table_->pfnEnumPorts(monitor_, nullptr, c.Level == 2 ? 2 : 1, nullptr, 0, &needed, &count);
    const DWORD size = c.Buffer == Null ? 0 : c.Buffer == Short ? needed - 1
                     : c.Buffer == Exact ? needed : needed + 101;
    // The buffer is 8 bytes longer than the monitor is told and filled with 0xAB. A changed byte
    // at or beyond `size` is a write past the end, and any changed byte after a failure is a write
    // that should not have happened.
    std::vector<BYTE> buffer(size + 8, 0xAB);
    // Cleared because a successful call is compared with error 0, and the size query just before
    // left ERROR_INSUFFICIENT_BUFFER behind.
    SetLastError(0);
    BOOL result = table_->pfnEnumPorts(monitor_, nullptr, c.Level,
                                       c.Buffer == Null ? nullptr : buffer.data(), size,
                                       &needed, &count);
    EXPECT_EQ(c.Result, result);
    EXPECT_EQ(c.Error, GetLastError());
    if (!result) {
      EXPECT_EQ(0u, count);
      if (c.Error == ERROR_INSUFFICIENT_BUFFER) {
        EXPECT_GT(needed, 0u);
      }
      for (DWORD i = 0; i < size; ++i) ASSERT_EQ(0xAB, buffer[i]) << "byte " << i << " written";
      continue;
    }
    ASSERT_EQ(2u, count);
    EXPECT_EQ(0xAB, buffer[size]) << "written past the buffer";
    // The fixed records come first in the buffer and the strings they point to follow. For two
    // ports at level 1 the strings may start no earlier than 2 * sizeof(PORT_INFO_1W).
    const size_t records = count * (c.Level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W));
    // A pointer passes only if it lies behind the records and inside the size given, so a string
    // kept in the monitor's own memory or overlapping a record is caught.
    auto inStrings = [&](const char16_t* text) {
      const BYTE* at = reinterpret_cast<const BYTE*>(text);
      return at >= buffer.data() + records && at < buffer.data() + size;
    };
    std::vector<std::string> names;
    for (DWORD i = 0; i < count; ++i) {
      const char16_t* name = c.Level == 1 ? reinterpret_cast<PORT_INFO_1W*>(buffer.data())[i].pName
                                          : reinterpret_cast<PORT_INFO_2W*>(buffer.data())[i].pPortName;
      ASSERT_TRUE(inStrings(name));
      names.emplace_back(name, name + std::char_traits<char16_t>::length(name));
      if (c.Level == 2) {
        const PORT_INFO_2W& record = reinterpret_cast<PORT_INFO_2W*>(buffer.data())[i];
        EXPECT_TRUE(inStrings(record.pMonitorName));
        EXPECT_TRUE(inStrings(record.pDescription));
        EXPECT_EQ(PORT_TYPE_WRITE | PORT_TYPE_READ, record.fPortType);
      }
    }
    EXPECT_EQ((std::vector<std::string>{"One", "Second"}), names);
  }
}

// Each request is made with a given access mask, and after each one the existence of Gamma is read
// back. The order of the cases matters, since each row starts from the state the row before it
// left.
TEST_F(ToolsSampleMonitorTest, XcvChangesNeedAdministerAccess) {
  struct Case {
    ACCESS_MASK Access;
    const char16_t* Name;
    const char* Input;
    DWORD Expected;
  };
  const std::string spec = "Gamma|" + (dir_ / "gamma");
  const Case cases[] = {
      {SERVER_ACCESS_ENUMERATE, u"AddPort", spec.c_str(), ERROR_ACCESS_DENIED},
      {0, u"AddPort", spec.c_str(), ERROR_ACCESS_DENIED},
      {SERVER_ACCESS_ENUMERATE, u"PortExists", "Gamma", ERROR_SUCCESS},
      {SERVER_ACCESS_ENUMERATE, u"MonitorVersion", "", ERROR_SUCCESS},
      {SERVER_ACCESS_ADMINISTER, u"AddPort", spec.c_str(), ERROR_SUCCESS},
      {SERVER_ACCESS_ENUMERATE, u"DeletePort", "Gamma", ERROR_ACCESS_DENIED},
      {SERVER_ACCESS_ADMINISTER, u"NoSuchRequest", "", ERROR_INVALID_PARAMETER},
      {SERVER_ACCESS_ADMINISTER, u"UpgradePrintMonitor", "/x", ERROR_INVALID_PARAMETER},
  };
  // The denied AddPorts come first: the port must not exist until the admin one.
  std::vector<DWORD> existence;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Input));
    HANDLE xcv = OpenXcv(c.Access);
    EXPECT_EQ(c.Expected, Xcv(xcv, c.Name, U16(c.Input)));
    // A second handle with enumerate access asks the question, so the answer does not depend on
    // the rights of the handle under test.
    HANDLE probe = OpenXcv(SERVER_ACCESS_ENUMERATE);
    std::vector<BYTE> out(4);
    DWORD needed = 0;
    ASSERT_EQ(ERROR_SUCCESS, Xcv(probe, u"PortExists", u"Gamma", &out, &needed));
    EXPECT_EQ(4u, needed);
    DWORD exists = 0;
    std::memcpy(&exists, out.data(), 4);
    existence.push_back(exists);
    EXPECT_EQ(TRUE, table_->pfnXcvClosePort(probe));
    EXPECT_EQ(TRUE, table_->pfnXcvClosePort(xcv));
  }
  // One entry for each case, in order. Gamma appears at the fifth, the AddPort with administer
  // access, and is still there after the sixth, the DeletePort that was denied.
  EXPECT_EQ((std::vector<DWORD>{0, 0, 0, 0, 1, 1, 1, 1}), existence);
}

// Feeds the monitor malformed names, paths, sizes and handles and expects a particular error for
// each. At the end the port table and the registry must hold just the one port added at the start,
// also after a restart.
TEST_F(ToolsSampleMonitorTest, BadInputGetsAClearErrorAndLosesNothing) {
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Kept", dir_ / "kept"));
  HANDLE xcv = OpenXcv(SERVER_ACCESS_ADMINISTER);
  struct Case {
    const char* What;
    const char16_t* Name;
    std::u16string Input;
    bool WithoutTerminator;  // the input's NUL lies outside cbInputData
    DWORD OutputBytes;
    DWORD Expected;
    DWORD Needed;
  };
  // 64 characters are refused as a port name. The directory in the table is "/" and 511 letters,
  // 512 characters in all, and is refused with ERROR_BAD_PATHNAME, a different error from the one
  // for a relative path.
  const std::u16string longName(64, u'n');
  const std::u16string dir = U16(dir_ / "x");
  const Case cases[] = {
      {"name of 64 characters", u"AddPort", longName + u"|" + dir, false, 64, ERROR_INVALID_NAME, 0},
      {"empty name", u"AddPort", u"|" + dir, false, 64, ERROR_INVALID_NAME, 0},
      {"name with a backslash", u"AddPort", u"a\\b|" + dir, false, 64, ERROR_INVALID_NAME, 0},
      {"no directory part", u"AddPort", u"Lonely", false, 64, ERROR_INVALID_PARAMETER, 0},
      {"relative directory", u"AddPort", u"Rel|jobs", false, 64, ERROR_INVALID_PARAMETER, 0},
      {"directory of 512 characters", u"AddPort", u"Long|/" + std::u16string(511, u'd'), false, 64,
       ERROR_BAD_PATHNAME, 0},
      {"existing port", u"AddPort", u"Kept|/elsewhere", false, 64, ERROR_ALREADY_EXISTS, 0},
      {"text without terminator", u"AddPort", u"Cut|" + dir, true, 64, ERROR_INVALID_PARAMETER, 0},
      {"unknown port deleted", u"DeletePort", u"Missing", false, 64, ERROR_UNKNOWN_PORT, 0},
      {"dword output too small", u"PortExists", u"Kept", false, 3, ERROR_INSUFFICIENT_BUFFER, 4},
      {"version output too small", u"MonitorVersion", u"", false, 2, ERROR_INSUFFICIENT_BUFFER, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Four bytes of 0xCD follow the size the monitor is told; the first of them shows a write just
    // past the end.
    std::vector<BYTE> out(c.OutputBytes + 4, 0xCD);
    // Preset so that the monitor has to store a value even on errors. It must be 0 where no output
    // was wanted and the full size where the buffer was too small: 4 for a DWORD, and 8 for u"1.0"
    // with its terminator, 4 characters of 2 bytes.
    DWORD needed = 0xFFFF;
    // A size in bytes, with the terminator unless the case leaves it out: u"Missing" gives (7 + 1)
    // * 2 = 16. In the case without it, a NUL does follow in memory, but the monitor must go by
    // the size and refuse the text.
    DWORD inputBytes = static_cast<DWORD>((c.Input.size() + (c.WithoutTerminator ? 0 : 1)) * 2);
    EXPECT_EQ(c.Expected,
              table_->pfnXcvDataPort(xcv, c.Name,
                                     reinterpret_cast<PBYTE>(const_cast<char16_t*>(c.Input.c_str())),
                                     inputBytes, out.data(), c.OutputBytes, &needed));
    EXPECT_EQ(c.Needed, needed);
    EXPECT_EQ(0xCD, out[c.OutputBytes]);
  }
  // Without any input buffer at all.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            table_->pfnXcvDataPort(xcv, u"AddPort", nullptr, 0, nullptr, 0, nullptr));
  // Unknown ports and missing arguments of the members.
  std::u16string unknown = u"Unknown";
  HANDLE port = nullptr;
  EXPECT_EQ(FALSE, table_->pfnOpenPort(monitor_, unknown.data(), &port));
  EXPECT_EQ(ERROR_UNKNOWN_PORT, GetLastError());
  EXPECT_EQ(FALSE, table_->pfnOpenPort(monitor_, nullptr, &port));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_EQ(FALSE, table_->pfnConfigurePort(monitor_, nullptr, nullptr, unknown.data()));
  EXPECT_EQ(ERROR_UNKNOWN_PORT, GetLastError());
  // The address of a live string is readable memory that is not a port. The monitor must recognise
  // that the handle is not its own and answer ERROR_INVALID_HANDLE, here and in the Xcv call
  // below.
  EXPECT_EQ(FALSE, table_->pfnWritePort(&unknown, nullptr, 0, nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(ERROR_INVALID_HANDLE, table_->pfnXcvDataPort(&unknown, u"PortExists", nullptr, 0,
                                                         nullptr, 0, nullptr));

  // Nothing was lost or half-added, in memory or in the registry.
  EXPECT_EQ((std::vector<std::string>{"Kept"}), PortNames());
  EXPECT_EQ(dir_ / "kept", RegisteredDirectory("Kept"));
  Restart();
  EXPECT_EQ((std::vector<std::string>{"Kept"}), PortNames());
}

// Four threads print on a port each and four share one port, each through its own handle, while
// another adds ports. Every byte names its thread, document and chunk, so bytes lost or mixed
// between documents change a file's expected content.
TEST_F(ToolsSampleMonitorTest, ManyThreadsPrintAtOnceWithoutLosingBytes) {
  constexpr int kOwnPortThreads = 4;
  constexpr int kSharedPortThreads = 4;
  constexpr int kThreads = kOwnPortThreads + kSharedPortThreads;
  constexpr int kDocuments = 3;
  constexpr int kChunks = 40;
  for (int t = 0; t < kOwnPortThreads; ++t) {
    ASSERT_EQ(ERROR_SUCCESS, AddPort("Own" + std::to_string(t), dir_ / ("own" + std::to_string(t))));
  }
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Shared", dir_ / "shared"));
  auto chunk = [](int thread, int document, int index) {
    return "thread " + std::to_string(thread) + " document " + std::to_string(document) +
           " chunk " + std::to_string(index) + "\n";
  };
  // Counts the eight printing threads and the one that adds ports. The main thread does not wait
  // on it, so the count has to follow the number of threads started or they would wait forever.
  std::latch start(kThreads + 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Failures are
    // counted and checked after the join, since a fatal assertion would leave only the function it
    // stands in.
    threads.emplace_back([&, t] {
      const std::string portName = t < kOwnPortThreads ? "Own" + std::to_string(t) : "Shared";
      std::u16string wide = U16(portName);
      start.arrive_and_wait();
      HANDLE port = nullptr;
      if (table_->pfnOpenPort(monitor_, wide.data(), &port) != TRUE) return void(++failures);
      for (int d = 0; d < kDocuments; ++d) {
        // The job number carries the thread and the document: thread 6, document 2 prints job
        // 1062. The check after the join takes it apart again, which works as long as a thread
        // prints no more than ten documents.
        if (!table_->pfnStartDocPort(port, nullptr, 1000 + t * 10 + d, 0, nullptr)) ++failures;
        for (int i = 0; i < kChunks; ++i) {
          DWORD written = 0;
          if (!Write(port, chunk(t, d, i), &written) || written != chunk(t, d, i).size()) {
            ++failures;
          }
        }
        if (!table_->pfnEndDocPort(port)) ++failures;
      }
      if (!table_->pfnClosePort(port)) ++failures;
    });
  }
  // Ports are added while the others print: the port table changes under them.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 10; ++i) {
      if (AddPort("Extra" + std::to_string(i), dir_ / "extra") != ERROR_SUCCESS) ++failures;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());

  int files = 0;
  for (const std::string& directory : {std::string("own0"), std::string("own1"),
                                       std::string("own2"), std::string("own3"),
                                       std::string("shared")}) {
    for (const std::string& file : FilesIn(dir_ / directory)) {
      unsigned jobId = 0;
      ASSERT_EQ(1, std::sscanf(file.c_str(), "job-%u-", &jobId)) << file;
      // For job 1062, 62 / 10 gives thread 6 and 62 % 10 gives document 2, which is enough to
      // build the full text the file must hold.
      const int t = static_cast<int>(jobId - 1000) / 10;
      const int d = static_cast<int>(jobId - 1000) % 10;
      std::string expected;
      for (int i = 0; i < kChunks; ++i) expected += chunk(t, d, i);
      EXPECT_EQ(expected, ReadAll(dir_ / directory + "/" + file)) << file;
      EXPECT_EQ(t < kOwnPortThreads ? "own" + std::to_string(t) : "shared", directory);
      ++files;
    }
  }
  // 8 threads with 3 documents make 24 files. The content check above looks only at files that
  // exist, so this is what notices a missing one.
  EXPECT_EQ(kThreads * kDocuments, files);
  // 4 own ports, the shared one and 10 extra ones make 15, so no port added during the printing
  // was lost.
  EXPECT_EQ(static_cast<size_t>(kOwnPortThreads + 1 + 10), PortNames().size());
}

// Shutdown (and ClosePort) end a document still open as EndDocPort would:
// its bytes stay, under its job name, and its file is closed.
TEST_F(ToolsSampleMonitorTest, ShutdownClosesJobsStillOpenAndKeepsTheirBytes) {
  const std::string jobs = dir_ / "jobs";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  HANDLE port = OpenPort("Files");
  ASSERT_EQ(TRUE, table_->pfnStartDocPort(port, nullptr, 3, 0, nullptr));
  DWORD written = 0;
  ASSERT_EQ(TRUE, Write(port, "unfinished", &written));
  ASSERT_EQ(1u, Partials(jobs).size());
  // The links in /proc/self/fd give resolved paths, so the directory is resolved as well before
  // the two are compared.
  const fs::path directory = fs::canonical(jobs);
  auto openDescriptors = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      // A descriptor that is gone by the time its link is read gives an error and an empty path.
      // That does not match the directory, so it is not counted.
      if (fs::read_symlink(entry.path(), ignored).parent_path() == directory) ++count;
    }
    return count;
  };
  EXPECT_EQ(1, openDescriptors());
  table_->pfnShutdown(monitor_);
  // The test has done the shutdown itself; TearDown must not repeat it.
  shutDown_ = true;
  EXPECT_EQ(0, openDescriptors());
  const std::vector<std::string> files = FilesIn(jobs);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].rfind("job-3-", 0)) << files[0];
  EXPECT_EQ("unfinished", ReadAll(jobs + "/" + files[0]));
}

// Swaps the 1.0 build for the 1.1 build on the same registry key. The new one must find the old
// one's port and write the same bytes, with its version showing in the status text, the file name
// and the data call.
TEST_F(ToolsSampleMonitorTest, TheUpgradeBuildDiffersInVersionNotInJobBytes) {
  const std::string jobs = dir_ / "jobs";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  // The old instance is shut down before Load replaces table_ and monitor_, through which it can
  // still be reached.
  table_->pfnShutdown(monitor_);
  Load(PORTSHIM_BIN_DIR "/upgrade/KVMONIMP.DLL");

  HANDLE xcv = OpenXcv(SERVER_ACCESS_ENUMERATE);
  std::vector<BYTE> out(64);
  DWORD needed = 0;
  ASSERT_EQ(ERROR_SUCCESS, Xcv(xcv, u"MonitorVersion", u"", &out, &needed));
  EXPECT_EQ(std::u16string(u"1.1"), std::u16string(reinterpret_cast<char16_t*>(out.data())));
  table_->pfnXcvClosePort(xcv);

  HANDLE port = OpenPort("Files");  // the port the 1.0 build added
  EXPECT_EQ("sample monitor 1.1: idle", Status(port));
  ASSERT_EQ(TRUE, table_->pfnStartDocPort(port, nullptr, 4, 0, nullptr));
  DWORD written = 0;
  ASSERT_EQ(TRUE, Write(port, "same bytes", &written));
  ASSERT_EQ(TRUE, table_->pfnEndDocPort(port));
  const std::vector<std::string> files = FilesIn(jobs);
  ASSERT_EQ(1u, files.size());
  EXPECT_NE(std::string::npos, files[0].find("-v1.1.prn")) << files[0];
  EXPECT_EQ("same bytes", ReadAll(jobs + "/" + files[0]));

#ifdef TOOLS_HAVE_VERSION_RESOURCE
  struct Build {
    const char* Path;
    DWORD Ms;
    DWORD Ls;
  };
  // The high word is the major version and the low word the minor one, so 0x00010001 stands for
  // 1.1.
  const Build builds[] = {{PORTSHIM_BIN_DIR "/KVMONIMP.DLL", 0x00010000u, 0},
                          {PORTSHIM_BIN_DIR "/upgrade/KVMONIMP.DLL", 0x00010001u, 0}};
  for (const Build& build : builds) {
    SCOPED_TRACE(build.Path);
    std::u16string path = U16(build.Path);
    DWORD unused = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &unused);
    ASSERT_GE(size, 40u + sizeof(VS_FIXEDFILEINFO));
    std::vector<BYTE> block(size);
    ASSERT_EQ(TRUE, GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO info;
    // The fixed part follows a header of three 2-byte fields and the 16 characters of
    // "VS_VERSION_INFO" with its NUL: 6 + 32 = 38, padded to 40. It is copied out because a byte
    // vector promises no alignment for the structure.
    std::memcpy(&info, block.data() + 40, sizeof(info));
    EXPECT_EQ(VS_FFI_SIGNATURE, info.dwSignature);
    EXPECT_EQ(build.Ms, info.dwFileVersionMS);
    EXPECT_EQ(build.Ls, info.dwFileVersionLS);
  }
#endif
}

// What an entry point answered: success, or the error it gave.
struct Outcome {
  bool Ok;
  DWORD Error;
};
// Reads the last error, so it has to be applied directly to the call's result, before another
// platform call can change that error. Any result other than TRUE counts as a failure.
Outcome OfBool(BOOL result) { return {result == TRUE, result == TRUE ? 0 : GetLastError()}; }
Outcome OfStatus(DWORD status) { return {status == ERROR_SUCCESS, status}; }

// One entry point with what the loop needs to repeat it. Call runs while the counter is armed, so
// its inputs are prepared beforehand; Undo and Unchanged run after it is disarmed and may allocate
// freely.
struct OutOfMemoryCase {
  const char* What;
  std::function<Outcome()> Call;
  std::function<void()> Undo;       // after a success, so that the call can run again
  std::function<void()> Unchanged;  // checks after a failure
  // False for calls that are expected to work without memory; for the others the loop insists that
  // at least one failure was really provoked.
  bool Allocates;                   // the call must meet at least one allocation
};

// Every entry point, through the real library, with its first, second, ...
// allocation failing in turn until a run gets through: each run that met
// the failure answers FALSE with ERROR_NOT_ENOUGH_MEMORY (the Xcv data call:
// that status), nothing escapes as an exception, and the port table, the
// registry and the job files are as before the call. The address
// sanitizer's leak check runs over it too.
TEST_F(ToolsSampleMonitorTest, OutOfMemoryAtAnyAllocationFailsTheCallCleanly) {
  const std::string jobs = dir_ / "jobs";
  const std::string moved = dir_ / "moved";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Kept", jobs));
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Doomed", dir_ / "doomed"));
  HANDLE port = OpenPort("Kept");
  HANDLE admin = OpenXcv(SERVER_ACCESS_ADMINISTER);
  // The ports come back ordered by name, not in the order they were added: Kept was added first.
  const std::vector<std::string> ports = {"Doomed", "Kept"};
  auto portsAsBefore = [&] {
    EXPECT_EQ(ports, PortNames());
    EXPECT_EQ(jobs, RegisteredDirectory("Kept"));
    EXPECT_EQ(dir_ / "doomed", RegisteredDirectory("Doomed"));
    // Both a missing key and a key without a directory pass here; what must not remain is a
    // complete entry for a port the failed call did not add.
    EXPECT_NE(dir_ / "new", RegisteredDirectory("New")) << "a port the table does not hold";
  };
  auto nothing = [] {};
  std::u16string newSpec = U16("New|" + (dir_ / "new"));
  std::u16string movedSpec = U16("Kept|" + moved);
  std::u16string keptSpec = U16("Kept|" + jobs);
  std::u16string kept = u"Kept";
  std::u16string doomed = u"Doomed";
  std::u16string newName = u"New";
  std::u16string valueName = u"OutputDirectory";
  HANDLE opened = nullptr;
  HANDLE monitor = nullptr;
  std::vector<BYTE> out(4096);
  DWORD count = 0, needed = 0;
  // Used in place of the fixture's Xcv, which creates a scratch vector on each call. That
  // allocation would be the first to fail and would throw in the test before the monitor was
  // reached.
  auto xcvData = [&](const char16_t* name, const std::u16string& input) {
    return OfStatus(table_->pfnXcvDataPort(
        admin, name, reinterpret_cast<PBYTE>(const_cast<char16_t*>(input.c_str())),
        static_cast<DWORD>((input.size() + 1) * 2), out.data(), static_cast<DWORD>(out.size()),
        &needed));
  };
  auto removeNew = [&] { ASSERT_EQ(ERROR_SUCCESS, Xcv(admin, u"DeletePort", newName)); };
  auto restoreDoomed = [&] { ASSERT_EQ(ERROR_SUCCESS, AddPort("Doomed", dir_ / "doomed")); };
  PORT_INFO_1W newInfo{newSpec.data()};
  COMMTIMEOUTS timeouts{1, 2, 3, 4, 5};

  const OutOfMemoryCase cases[] = {
      {"InitializePrintMonitor2 reading two ports",
       [&] {
         // Reset before each attempt, so that Unchanged can tell whether a failed call stored a
         // handle.
         monitor = nullptr;
         LPMONITOR2 table = entry_(&init_, &monitor);
         // The entry point answers with a table, not a BOOL, so a null table is the failure and
         // its error is read at once.
         return Outcome{table != nullptr, table != nullptr ? 0 : GetLastError()};
       },
       [&] { table_->pfnShutdown(monitor); },
       [&] { EXPECT_EQ(nullptr, monitor); }, true},
      {"OpenPort",
       [&] {
         opened = nullptr;
         return OfBool(table_->pfnOpenPort(monitor_, kept.data(), &opened));
       },
       [&] { ASSERT_EQ(TRUE, table_->pfnClosePort(opened)); },
       [&] { EXPECT_EQ(nullptr, opened); }, true},
      {"XcvOpenPort on a port",
       [&] {
         opened = nullptr;
         return OfBool(table_->pfnXcvOpenPort(monitor_, kept.c_str(), SERVER_ACCESS_ADMINISTER, &opened));
       },
       [&] { ASSERT_EQ(TRUE, table_->pfnXcvClosePort(opened)); },
       [&] { EXPECT_EQ(nullptr, opened); }, true},
      {"Xcv AddPort", [&] { return xcvData(u"AddPort", newSpec); }, removeNew, portsAsBefore, true},
      {"Xcv DeletePort", [&] { return xcvData(u"DeletePort", doomed); }, restoreDoomed, portsAsBefore,
       true},
      {"Xcv PortExists", [&] { return xcvData(u"PortExists", kept); }, nothing, nothing, true},
      {"Xcv MonitorVersion", [&] { return xcvData(u"MonitorVersion", u""); }, nothing, nothing, true},
      {"AddPort", [&] { return OfBool(table_->pfnAddPort(monitor_, newSpec.data(), nullptr, nullptr)); },
       removeNew, portsAsBefore, true},
      {"AddPortEx",
       [&] {
         return OfBool(table_->pfnAddPortEx(monitor_, nullptr, 1, reinterpret_cast<LPBYTE>(&newInfo),
                                            nullptr));
       },
       removeNew, portsAsBefore, true},
      {"ConfigurePort to another directory",
       [&] { return OfBool(table_->pfnConfigurePort(monitor_, nullptr, nullptr, movedSpec.data())); },
       [&] { ASSERT_EQ(TRUE, table_->pfnConfigurePort(monitor_, nullptr, nullptr, keptSpec.data())); },
       portsAsBefore, true},
      {"DeletePort",
       [&] { return OfBool(table_->pfnDeletePort(monitor_, nullptr, nullptr, doomed.data())); },
       restoreDoomed, portsAsBefore, true},
      {"EnumPorts at level 2",
       [&] {
         return OfBool(table_->pfnEnumPorts(monitor_, nullptr, 2, out.data(),
                                            static_cast<DWORD>(out.size()), &needed, &count));
       },
       nothing, [&] { EXPECT_EQ(0u, count); }, true},
      {"StartDocPort",
       [&] { return OfBool(table_->pfnStartDocPort(port, nullptr, 7, 0, nullptr)); },
       [&] { ASSERT_EQ(TRUE, table_->pfnEndDocPort(port)); },
       [&] {
         EXPECT_EQ("sample monitor 1.0: idle", Status(port));
         EXPECT_EQ(0u, FilesIn(jobs).size()) << "a job file without its document";
       },
       true},
      {"ReadPort",
       [&] {
         DWORD read = 0;
         return OfBool(table_->pfnReadPort(port, out.data(), static_cast<DWORD>(out.size()), &read));
       },
       nothing, nothing, true},
      {"GetPrinterDataFromPort",
       [&] {
         DWORD returned = 0;
         return OfBool(table_->pfnGetPrinterDataFromPort(
             port, 0, valueName.data(), nullptr, 0, reinterpret_cast<LPWSTR>(out.data()),
             static_cast<DWORD>(out.size()), &returned));
       },
       nothing, nothing, true},
      {"SetPortTimeOuts", [&] { return OfBool(table_->pfnSetPortTimeOuts(port, &timeouts, 0)); },
       nothing, nothing, false},
      {"WritePort outside a document",
       [&] {
         DWORD written = 0;
         BOOL result = table_->pfnWritePort(port, out.data(), 4, &written);
         // Here the refusal is the right answer: the case counts as passed when the write fails
         // with ERROR_NOT_READY, and any other result is reported as a failure.
         return Outcome{result == FALSE && GetLastError() == ERROR_NOT_READY, GetLastError()};
       },
       nothing, nothing, false},
  };
  for (const OutOfMemoryCase& c : cases) {
    SCOPED_TRACE(c.What);
    long failingAt = 0;
    // For a call with three allocations the rounds 0, 1 and 2 each make one of them fail. In round
    // 3 the counter falls only to 0, the failure is not met, and the loop ends with failingAt at
    // 3.
    for (;; ++failingAt) {
      ASSERT_LT(failingAt, 100000) << "the call never got through";
      gAllocationsLeft.store(failingAt);
      const Outcome outcome = c.Call();
      // Reads and disarms in one step, directly after the call. Were it still armed, the checks
      // below could use up the counter with allocations of their own, or fail on them.
      const bool met = gAllocationsLeft.exchange(-1) < 0;
      if (!outcome.Ok) {
        // A failure is accepted only if an allocation was made to fail; any other error means that
        // the case itself is wrong, or that an earlier round left something behind.
        ASSERT_TRUE(met) << "failed with " << outcome.Error << " without an allocation failing";
        EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, outcome.Error) << "allocation " << failingAt;
        c.Unchanged();
        continue;
      }
      c.Undo();
      // A success although the failure was met means the call coped without that allocation. The
      // loop then goes on to the next one, which is why Undo comes before this line.
      if (!met) break;  // the call made fewer allocations than failingAt
    }
    if (c.Allocates) {
      EXPECT_GT(failingAt, 0) << "no allocation was ever made to fail";
    }
  }
  table_->pfnXcvClosePort(admin);
  table_->pfnClosePort(port);
  // A new instance reads the same table back.
  Restart();
  EXPECT_EQ(ports, PortNames());
}

// ---- job files: whole under a job name, or visibly partial ----------------

std::string PartialOf(DWORD jobId, unsigned number, DWORD pid, ULONGLONG stamp, const char* version = "1.0") {
  // The writer's process id and start stamp follow the job name, so a later process that gets the
  // same id is not taken for the writer. Job 12, number 7, process 4321 and stamp 99 give
  // ".job-12-7-v1.0.prn.4321-99.partial".
  return ".job-" + std::to_string(jobId) + "-" + std::to_string(number) + "-v" + version + ".prn." +
         std::to_string(pid) + "-" + std::to_string(stamp) + ".partial";
}

// The partial name without its leading dot and without the part after ".prn": "job-12-7-v1.0.prn"
// for job 12 and number 7.
std::string WholeOf(DWORD jobId, unsigned number) {
  return "job-" + std::to_string(jobId) + "-" + std::to_string(number) + "-v1.0.prn";
}

// lstat looks at a link itself and not at its target. A missing file gives 0, which differs from
// every mode the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// While a document is written it has only its partial name, which names
// this process; EndDocPort gives it its job name with the same number.
TEST_F(ToolsSampleMonitorTest, ADocumentHasItsJobNameOnlyOnceItIsWhole) {
  const std::string jobs = dir_ / "jobs";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  HANDLE port = OpenPort("Files");
  ASSERT_EQ(TRUE, table_->pfnStartDocPort(port, nullptr, 12, 0, nullptr));
  DWORD written = 0;
  ASSERT_EQ(TRUE, Write(port, "abc", &written));
  const std::vector<std::string> partial = FilesIn(jobs);
  ASSERT_EQ(1u, partial.size());
  // Taken from the file, since earlier documents in this process may have moved the counter; the
  // rest of the name is then compared in full.
  const unsigned number = NumberOf(partial[0]);
  const DWORD self = static_cast<DWORD>(getpid());
  EXPECT_EQ(PartialOf(12, number, self, GetProcessStartStamp(self)), partial[0]);
  EXPECT_EQ("abc", ReadAll(jobs + "/" + partial[0]));
  EXPECT_EQ(0600u, ModeOf(jobs + "/" + partial[0]));
  EXPECT_EQ(0700u, ModeOf(jobs)) << "the directory the monitor made";
  ASSERT_EQ(TRUE, table_->pfnEndDocPort(port));
  EXPECT_EQ(std::vector<std::string>{WholeOf(12, number)}, FilesIn(jobs));
  EXPECT_EQ("abc", ReadAll(jobs + "/" + WholeOf(12, number)));
  EXPECT_EQ(0600u, ModeOf(jobs + "/" + WholeOf(12, number)));

  // ClosePort ends a document still open the same way.
  ASSERT_EQ(TRUE, table_->pfnStartDocPort(port, nullptr, 13, 0, nullptr));
  ASSERT_EQ(TRUE, Write(port, "closed early", &written));
  EXPECT_EQ(1u, Partials(jobs).size());
  EXPECT_EQ(TRUE, table_->pfnClosePort(port));
  EXPECT_TRUE(Partials(jobs).empty());
  ASSERT_EQ(2u, Wholes(jobs).size());
  // Index 1 is the second document because "job-12-" comes before "job-13-" in the list.
  EXPECT_EQ("closed early", ReadAll(jobs + "/" + Wholes(jobs)[1]));
}

// A process killed in the middle of a document leaves only its partial
// file, never a job name; the next open of the port removes it, keeps the
// partial file of a live process, and numbers the next job above both.
TEST_F(ToolsSampleMonitorTest, AKillMidDocumentLeavesAPartialFileThatTheNextOpenRemoves) {
  const std::string jobs = dir_ / "jobs";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  const std::string half(512 * 1024, 'h');
  // The child works on its own copy of the monitor's state. Its return codes tell which step went
  // wrong; the expected end is the signal, so 4 would mean that the kill did not take effect.
  test_support::ChildOutcome killed = test_support::RunInChild([&] {
    HANDLE port = nullptr;
    std::u16string name = u"Files";
    if (!table_->pfnOpenPort(monitor_, name.data(), &port)) return 1;
    if (!table_->pfnStartDocPort(port, nullptr, 77, 0, nullptr)) return 2;
    DWORD written = 0;
    if (!Write(port, half, &written)) return 3;
    kill(getpid(), SIGKILL);  // the rest of the document never comes
    return 4;
  });
  ASSERT_FALSE(killed.Exited) << "exit " << killed.Code;
  ASSERT_EQ(SIGKILL, killed.Signal);
  const std::vector<std::string> left = FilesIn(jobs);
  ASSERT_EQ(1u, left.size());
  EXPECT_TRUE(Wholes(jobs).empty()) << "a job name for half a document";
  unsigned pid = 0;
  // "%*u" reads the document's number without storing it, so the result 1 counts only the process
  // id.
  ASSERT_EQ(1, std::sscanf(left[0].c_str(), ".job-77-%*u-v1.0.prn.%u-", &pid)) << left[0];
  EXPECT_NE(static_cast<unsigned>(getpid()), pid);
  EXPECT_EQ(half, ReadAll(jobs + "/" + left[0]));

  const DWORD self = static_cast<DWORD>(getpid());
  // Names this test process as the writer, so it belongs to a process still running. Its number is
  // 50 above the dead one's, which lets the last check see that the live file raised the counter.
  const std::string live = PartialOf(78, NumberOf(left[0]) + 50, self, GetProcessStartStamp(self));
  WriteAll(jobs + "/" + live, "a live writer's");
  HANDLE port = OpenPort("Files");
  EXPECT_EQ(std::vector<std::string>{live}, FilesIn(jobs)) << "only the dead writer's file goes";
  ASSERT_EQ(0u, PrintDocument(port, 79, "whole"));
  const std::vector<std::string> whole = Wholes(jobs);
  ASSERT_EQ(1u, whole.size());
  EXPECT_GT(NumberOf(whole[0]), NumberOf(live)) << "numbered below a file present";
  EXPECT_EQ("a live writer's", ReadAll(jobs + "/" + live));
  EXPECT_EQ(TRUE, table_->pfnClosePort(port));
}

// The counter of a new monitor starts above every job number its port's
// directory holds, whole or partial of a live writer, whatever the job or
// build; a dead writer's partial file is removed and reserves nothing. (The
// numbers are far above any other test's, so the process's counter is
// below them when this test starts.)
TEST_F(ToolsSampleMonitorTest, TheCounterStartsAboveTheJobFilesPresent) {
  const std::string jobs = dir_ / "jobs";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  // Succeeds only if the directory is not there yet: the files have to be planted before the
  // monitor first opens the port.
  ASSERT_EQ(0, mkdir(jobs.c_str(), 0700));
  const DWORD self = static_cast<DWORD>(getpid());
  // Linux gives out process ids below pid_max, so one above it cannot belong to a running process
  // and the file's writer counts as dead.
  const DWORD impossible = static_cast<DWORD>(std::stoul(ReadAll("/proc/sys/kernel/pid_max"))) + 1;
  const std::vector<std::string> planted = {
      "job-1-500000-v1.0.prn",
      "job-2-600000-v1.1.prn",
      PartialOf(3, 700000, self, GetProcessStartStamp(self), "1.1"),
      "job-x-990000-v1.0.prn",    // no number: not a job name
      "job-4-980000-v1.0.txt",    // no job file
      "jobs-5-970000-v1.0.prn",   // another prefix
  };
  for (const std::string& name : planted) WriteAll(jobs + "/" + name, "planted");
  const std::string dead = PartialOf(6, 800000, impossible, 1);
  WriteAll(jobs + "/" + dead, "dead");
  Restart();  // a new instance, as after a restart of the spooler
  HANDLE port = OpenPort("Files");
  EXPECT_EQ(0u, PrintDocument(port, 9, "next"));
  // The highest number that counts is 700000, from the live partial file of the other build. The
  // three higher numbers in the list are not in job names and the dead writer's 800000 reserves
  // nothing, so 700001 is next.
  EXPECT_EQ("next", ReadAll(jobs + "/" + WholeOf(9, 700001)));
  EXPECT_EQ("", ReadAll(jobs + "/" + dead));
  for (const std::string& name : planted) EXPECT_EQ("planted", ReadAll(jobs + "/" + name)) << name;
  EXPECT_EQ(TRUE, table_->pfnClosePort(port));
}

// Links planted at the names a document would take, whole or partial, are
// stepped over and never followed; a name taken while the document is
// written moves it to the next number at EndDocPort. The link's target
// keeps its bytes and mode.
TEST_F(ToolsSampleMonitorTest, LinksAtJobNamesAreNeverFollowed) {
  const std::string jobs = dir_ / "jobs";
  const std::string victim = dir_ / "victim";
  WriteAll(victim, "victim's bytes");
  // Different from the 0600 of job files, so a mode set through one of the links would show at the
  // end.
  ASSERT_EQ(0, chmod(victim.c_str(), 0644));
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  ASSERT_EQ(0, mkdir(jobs.c_str(), 0700));
  WriteAll(jobs + "/" + WholeOf(1, 900000), "fixes the counter");
  HANDLE port = OpenPort("Files");  // the next number is 900001 now
  const DWORD self = static_cast<DWORD>(getpid());
  const std::string wholeLink = WholeOf(7, 900001);
  // 900001 is blocked by a link at the whole name and 900002 by one at the partial name. The
  // document must avoid both kinds and be written under 900003.
  const std::string partialLink = PartialOf(7, 900002, self, GetProcessStartStamp(self));
  ASSERT_EQ(0, symlink(victim.c_str(), (jobs + "/" + wholeLink).c_str()));
  ASSERT_EQ(0, symlink(victim.c_str(), (jobs + "/" + partialLink).c_str()));
  ASSERT_EQ(TRUE, table_->pfnStartDocPort(port, nullptr, 7, 0, nullptr));
  DWORD written = 0;
  ASSERT_EQ(TRUE, Write(port, "document", &written));
  const std::string partial = PartialOf(7, 900003, self, GetProcessStartStamp(self));
  EXPECT_EQ("document", ReadAll(jobs + "/" + partial)) << "both planted numbers stepped over";
  const std::string lateLink = WholeOf(7, 900003);  // the name EndDocPort would take
  ASSERT_EQ(0, symlink(victim.c_str(), (jobs + "/" + lateLink).c_str()));
  ASSERT_EQ(TRUE, table_->pfnEndDocPort(port));
  // The link planted during the document holds 900003, so EndDocPort moves on to 900004 and does
  // not replace the link.
  EXPECT_EQ("document", ReadAll(jobs + "/" + WholeOf(7, 900004)));
  for (const std::string& link : {wholeLink, partialLink, lateLink}) {
    std::error_code ignored;
    EXPECT_TRUE(fs::is_symlink(jobs + "/" + link)) << link;
    EXPECT_EQ(victim, fs::read_symlink(jobs + "/" + link, ignored).string()) << link;
  }
  EXPECT_EQ("victim's bytes", ReadAll(victim));
  EXPECT_EQ(0644u, ModeOf(victim));
  // The file that fixed the counter, the three links and the one document.
  EXPECT_EQ(5u, FilesIn(jobs).size());
  EXPECT_EQ(TRUE, table_->pfnClosePort(port));
}

// A port directory that is a link (made by nobody where the test can act
// as nobody, as a hostile user would plant it before the monitor makes the
// directory) is never followed: no document starts there, and nothing in
// the link's target is created or removed.
TEST_F(ToolsSampleMonitorTest, APortDirectoryThatIsALinkIsNeverFollowed) {
  const std::string shared = dir_ / "shared";
  const std::string target = dir_ / "target";
  ASSERT_EQ(0, mkdir(target.c_str(), 0700));
  // A partial file of a dead writer is just what opening a port removes. If the monitor went
  // through the link, this file would disappear from the target.
  const std::string dead = PartialOf(6, 5, static_cast<DWORD>(std::stoul(ReadAll("/proc/sys/kernel/pid_max"))) + 1, 1);
  WriteAll(target + "/" + dead, "not the monitor's to remove through a link");
  const std::string linked = shared + "/jobs";
  const test_support::Planter planter = test_support::MakePlantsDirectory(shared);
  ASSERT_NE(planter, test_support::Planter::Failed);
  ASSERT_EQ(0, test_support::RunAsPlanter(planter, {"ln", "-s", target, linked}).ExitStatus);
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Linked", linked));
  HANDLE port = OpenPort("Linked");
  // Adding and opening the port both succeed; the link is refused when a document is to be
  // started.
  EXPECT_EQ(FALSE, table_->pfnStartDocPort(port, nullptr, 1, 0, nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_EQ("sample monitor 1.0: idle", Status(port));
  EXPECT_EQ(std::vector<std::string>{dead}, FilesIn(target));
  EXPECT_EQ(TRUE, table_->pfnClosePort(port));
}

// Disk full during a write or at EndDocPort fails that call with
// ERROR_DISK_FULL and leaves no file under a job name (nor a partial one):
// a document that lost bytes is never passed off as whole. Later writes of
// such a document fail the same way, and the port prints the next one.
struct DiskFullCase {
  const char* What;
  // The name of the platform function that is made to fail.
  const char* Fault;  // armed before the document; null: none
  bool AtWrite;       // the write fails (else EndDocPort)
};

TEST_F(ToolsSampleMonitorTest, DiskFullLeavesNoWholeNamedFile) {
  const std::string jobs = dir_ / "jobs";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  HANDLE port = OpenPort("Files");
  const DiskFullCase cases[] = {
      {"a write's fault", "WriteFile", true},
      {"the document's flush", "FlushFileBuffers", false},
      {"the rename to the job name", "MoveFileExW", false},
  };
  for (const DiskFullCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(TRUE, table_->pfnStartDocPort(port, nullptr, 20, 0, nullptr));
    // Set once the document is open, so that its start is not affected and the failure falls on
    // the write, the flush or the rename of this document.
    ASSERT_TRUE(InjectFault(c.Fault, 0, ERROR_DISK_FULL));
    DWORD written = 99;
    EXPECT_EQ(c.AtWrite ? FALSE : TRUE, Write(port, "bytes", &written));
    if (c.AtWrite) {
      EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
      EXPECT_EQ(FALSE, Write(port, "more", &written)) << "a document with a hole goes on";
      EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
      EXPECT_EQ(0u, written);
    }
    // Fails in all three cases: after a failed write because bytes are missing, otherwise because
    // its own flush or rename fails.
    EXPECT_EQ(FALSE, table_->pfnEndDocPort(port));
    EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
    ClearFaults();
    EXPECT_EQ(std::vector<std::string>{}, FilesIn(jobs));
    // Unlike a lack of memory, a full disk ends the document: the port is idle again and can take
    // the next one.
    EXPECT_EQ("sample monitor 1.0: idle", Status(port));
  }
  EXPECT_EQ(0u, PrintDocument(port, 21, "fits"));
  ASSERT_EQ(1u, Wholes(jobs).size());
  EXPECT_EQ("fits", ReadAll(jobs + "/" + Wholes(jobs)[0]));
  EXPECT_EQ(TRUE, table_->pfnClosePort(port));
}

// The same with a real limit on the file size (RLIMIT_FSIZE), in a child
// process of its own: the write that passes the limit lands what fits and
// fails; nothing keeps a job name; a document that fits still prints.
TEST_F(ToolsSampleMonitorTest, AFileSizeLimitAtAWriteLeavesNoWholeNamedFile) {
  const std::string jobs = dir_ / "jobs";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  // The hard limit is lowered too, and an ordinary process cannot raise it again, so this is done
  // in a child. Each check has its own code, which the parent reports.
  test_support::ChildOutcome outcome = test_support::RunInChild([&] {
    HANDLE port = nullptr;
    std::u16string name = u"Files";
    if (!table_->pfnOpenPort(monitor_, name.data(), &port)) return 10;
    struct rlimit limit {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    if (!table_->pfnStartDocPort(port, nullptr, 30, 0, nullptr)) return 12;
    DWORD written = 0;
    if (!Write(port, std::string(3000, 'a'), &written) || written != 3000) return 13;
    if (Write(port, std::string(3000, 'b'), &written) || GetLastError() != ERROR_DISK_FULL) return 14;
    // The file holds 3000 bytes and may grow to 4096, so 4096 - 3000 = 1096 bytes of the second
    // write fit, and the count must say so although the call failed.
    if (written != 1096) return 15;
    if (table_->pfnEndDocPort(port) || GetLastError() != ERROR_DISK_FULL) return 16;
    if (!FilesIn(jobs).empty()) return 17;
    // The limit applies to each file and not to their sum, so a short document still prints in the
    // same process.
    if (PrintDocument(port, 31, "small") != 0) return 18;
    if (Wholes(jobs).size() != 1 || !Partials(jobs).empty()) return 19;
    return 0;
  });
  // Writing past the limit can raise SIGXFSZ, which ends a process by default. The child has to
  // come back with an error from the write and leave by a normal exit.
  ASSERT_TRUE(outcome.Exited) << "signal " << outcome.Signal;
  EXPECT_EQ(0, outcome.Code) << "the check that failed (see the child's body)";
  const std::vector<std::string> files = FilesIn(jobs);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(0u, files[0].rfind("job-31-", 0)) << files[0];
  EXPECT_EQ("small", ReadAll(jobs + "/" + files[0]));
}

// EndDocPort that cannot get its memory changes nothing: the document is
// still open with its bytes, and a second EndDocPort names it whole.
TEST_F(ToolsSampleMonitorTest, EndDocPortOutOfMemoryKeepsTheDocumentOpen) {
  const std::string jobs = dir_ / "jobs";
  ASSERT_EQ(ERROR_SUCCESS, AddPort("Files", jobs));
  HANDLE port = OpenPort("Files");
  ASSERT_EQ(TRUE, table_->pfnStartDocPort(port, nullptr, 40, 0, nullptr));
  DWORD written = 0;
  ASSERT_EQ(TRUE, Write(port, "kept", &written));
  // 0 makes the very next allocation fail, which is the first one inside EndDocPort.
  gAllocationsLeft.store(0);
  EXPECT_EQ(FALSE, table_->pfnEndDocPort(port));
  // Disarmed before the status and the files are read, since those allocate too.
  const bool met = gAllocationsLeft.exchange(-1) < 0;
  EXPECT_TRUE(met) << "EndDocPort allocates nothing";
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
  EXPECT_EQ("sample monitor 1.0: printing job 40, 4 bytes", Status(port));
  ASSERT_EQ(1u, Partials(jobs).size());
  EXPECT_EQ("kept", ReadAll(jobs + "/" + Partials(jobs)[0]));
  ASSERT_EQ(TRUE, table_->pfnEndDocPort(port));
  ASSERT_EQ(1u, Wholes(jobs).size());
  EXPECT_EQ("kept", ReadAll(jobs + "/" + Wholes(jobs)[0]));
  EXPECT_EQ(TRUE, table_->pfnClosePort(port));
}

}  // namespace
