// Replacements that do not finish: a process killed (SIGKILL) at chosen
// points of one, then a start on the same files; records left as a killed
// process leaves them; and the lock that keeps a start or a second
// replacement off a live replacement's files.
//
// The killed process is a real one (shim_replacement_child), stopped for
// good by a fixture monitor at the chosen point (FIXTURE_STOP_AT) and
// killed once it says it got there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "shim_harness.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/other_user.h"

namespace {

using test_support::ReadAll;

constexpr auto kStopLimit = std::chrono::seconds(60);

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// A replacement child stopped at a point, then killed.
class StoppedChild {
 public:
  ~StoppedChild() { Kill(); }
  // Starts the child and waits until it reports the stop (true), or ends
  // on its own first (false; its output says why).
  bool RunUntilStopped(const std::vector<std::string>& argv, const test_support::Environment& env,
                       const std::string& stopFile) {
    test_support::PreparedExec exec(argv, env);
    Pid = fork();
    if (Pid == 0) exec.Exec();
    if (Pid < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    while (!Exists(stopFile)) {
      int status = 0;
      if (waitpid(Pid, &status, WNOHANG) == Pid) {
        Pid = -1;
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void Kill() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
  }
  pid_t Id() const { return Pid; }

 private:
  pid_t Pid = -1;
};

class ReplacementRecoveryTest : public harness::ServingShimTest {
 protected:
  void SetUp() override {
    ServingShimTest::SetUp();
    // The running file is the test's; no shim of this process holds it.
    harness::CloseEverything(Shim(), Table);
    Library.reset();
    Sink = Dir.Path() + ".sink";
    ASSERT_EQ(setenv("PLATFORM_DEBUG_SINK", Sink.c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("PLATFORM_DEBUG_SINK");
    std::remove(Sink.c_str());
    ServingShimTest::TearDown();
  }
  void StartOnTheFiles() {
    StopShim();
    ServingShimTest::StartOnTheFiles();
    harness::InstallEnumPortsCounter();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names = test_support::FilesIn(Dir.Path());
    names.erase(std::remove(names.begin(), names.end(), "monitor.so.lock"), names.end());
    return names;
  }
  std::string Messages() const { return ReadAll(Sink); }
  std::string Record() const { return MonitorPath + ".intent"; }
  void Plant(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(test_support::WriteAll(path, bytes)) << path;
  }
  // Writes on a port, so the test sees which monitor version serves.
  int ServingVersion() {
    HANDLE port = OpenPort(u"Probe");
    BYTE data[1] = {'x'};
    DWORD written = 0;
    EXPECT_TRUE(Table->pfnWritePort(port, data, 1, &written));
    int version = fixture::Calls().back().Version;
    EXPECT_TRUE(Table->pfnClosePort(port));
    return version;
  }
  // A replacement after the recovery works, and leaves only the new file.
  void ExpectTheNextReplacementWorks(const std::vector<std::string>& alsoThere) {
    HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
    EXPECT_EQ(RequestUpgrade(x, harness::FixturePath("shim_monitor_v2000")), ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(Table->pfnXcvClosePort(x));
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v2000")));
    EXPECT_EQ(ServingVersion(), 2000);
    std::vector<std::string> expected = {"monitor.so"};
    expected.insert(expected.end(), alsoThere.begin(), alsoThere.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
  }

  std::string Sink;
};

// Killed at each point of a replacement of 1.2.3.4 by 1.2.3.5, then
// started again: the running file is a whole file that started before (the
// old one up to the rename, the new one after it), nothing of the killed
// process is left beside it except a copy whose initialisation it died in,
// set aside under the name the service looks for, and the next replacement
// works.
TEST_F(ReplacementRecoveryTest, AStartAfterAKillAtEachPointRunsAWholeGoodFileAndClearsWhatWasLeft) {
  struct Case {
    const char* Name;
    const char* StopAt;  // null: stopped by the child itself after the rename
    const char* Running;
    int Version;
    bool SetAside;
  } cases[] = {
      {"the staged copy's load, after staging", "load:1235", "shim_monitor_v1234", 1234, false},
      {"inside the new monitor's initialisation", "init:1235", "shim_monitor_v1234", 1234, true},
      {"the outgoing monitor's closes, after the swap", "close:1234", "shim_monitor_v1234", 1234, false},
      {"the outgoing monitor's unload, before the rename", "unload:1234", "shim_monitor_v1234", 1234, false},
      {"after the rename, before the record goes", nullptr, "shim_monitor_v1235", 1235, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MonitorPath = Dir.Place("shim_monitor_v1234", "monitor.so");
    std::remove(Sink.c_str());
    const std::string stopFile = Dir.Path() + "/stopped";
    std::vector<std::string> argv = {SHIM_REPLACEMENT_CHILD, std::string(PORTSHIM_BIN_DIR) + "/libportshim.so",
                                     MonitorPath, harness::FixturePath("shim_monitor_v1235")};
    test_support::Environment env = {{"FIXTURE_STOP_FILE", stopFile}};
    if (c.StopAt != nullptr) {
      env.push_back({"FIXTURE_STOP_AT", c.StopAt});
    } else {
      argv.push_back("--stop-after-rename");
    }
    StoppedChild child;
    ASSERT_TRUE(child.RunUntilStopped(argv, env, stopFile)) << "the child did not reach the point";
    const std::string pid = std::to_string(child.Id());
    child.Kill();
    std::filesystem::remove(stopFile);
    // What the kill left: the record, and up to the rename the staged copy.
    EXPECT_TRUE(Exists(Record()));
    EXPECT_EQ(Exists(MonitorPath + ".staged-" + pid + "-0"), c.StopAt != nullptr);

    StartOnTheFiles();
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath(c.Running)));
    EXPECT_EQ(Shim()->RealMonitorHandle, fixture::MonitorHandleFor(c.Version));
    EXPECT_EQ(ServingVersion(), c.Version);
    const std::string crashed = "monitor.so.crashed-" + pid + "-0";
    std::vector<std::string> left = {"monitor.so"};
    if (c.SetAside) left.push_back(crashed);
    EXPECT_EQ(Names(), left);
    std::string messages = Messages();
    if (c.SetAside) {
      EXPECT_TRUE(harness::FilesEqual(Dir.Path() + "/" + crashed, harness::FixturePath("shim_monitor_v1235")));
      EXPECT_NE(messages.find("ended process " + pid + " in its initialisation"), std::string::npos) << messages;
      EXPECT_NE(messages.find("set aside as " + Dir.Path() + "/" + crashed), std::string::npos) << messages;
    } else if (c.StopAt != nullptr) {
      EXPECT_NE(messages.find("by process " + pid + " did not finish"), std::string::npos) << messages;
    }
    ExpectTheNextReplacementWorks(c.SetAside ? std::vector<std::string>{crashed} : std::vector<std::string>{});
  }
}

// Records as killed processes leave them, planted by hand: each is read for
// what it says and no further, and nothing outside what it may name is
// touched.
TEST_F(ReplacementRecoveryTest, RecordsAreFollowedOnlyAsFarAsTheyAreWholeAndNameTheirOwnFiles) {
  const std::string header = "portshim replacement record\npid 4242\nstaged ";
  struct Case {
    const char* Name;
    std::string Tail;  // after "staged "
    bool StagedKept;   // the planted staged copy is still there afterwards
    const char* AsideAs;  // the name it was set aside under, if any
  } cases[] = {
      {"prepared", "<staged>\n", false, nullptr},
      {"refused", "<staged>\ninitialising\nrefused\n", false, nullptr},
      {"serving", "<staged>\ninitialising\nserving\n", false, nullptr},
      {"restoring", "<staged>\ninitialising\nserving\nrestoring\n", false, nullptr},
      {"initialising", "<staged>\ninitialising\n", false, "monitor.so.crashed-4242-1"},
      {"initialising, phase line cut", "<staged>\ninitialising\nserv", false, "monitor.so.crashed-4242-1"},
      {"cut inside the staged line", "<staged>", true, nullptr},
      {"names a file that is no staged copy", "<dir>/victim\ninitialising\n", true, nullptr},
      {"names a staged copy of another file", "<dir>/other.so.staged-4242-0\n", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MonitorPath = Dir.Place("shim_monitor_v1234", "monitor.so");
    // Named after a live process, this process, so that only the record can
    // make a start touch it: the start removes staged copies of processes
    // that are gone whatever a record says.
    const std::string staged = MonitorPath + ".staged-" + std::to_string(getpid()) + "-0";
    Plant(staged, ReadAll(harness::FixturePath("shim_monitor_v1235")));
    Plant(Dir.Path() + "/victim", "keep me");
    Plant(Dir.Path() + "/other.so.staged-4242-0", "keep me too");
    // An earlier crash of the same process number is never overwritten.
    Plant(MonitorPath + ".crashed-4242-0", "an earlier crash");
    std::string tail = c.Tail;
    for (auto [mark, value] : {std::pair<std::string, std::string>{"<staged>", staged}, {"<dir>", Dir.Path()}}) {
      for (size_t at = tail.find(mark); at != std::string::npos; at = tail.find(mark)) tail.replace(at, mark.size(), value);
    }
    Plant(Record(), header + tail);

    StartOnTheFiles();
    EXPECT_EQ(ServingVersion(), 1234);
    EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
    EXPECT_FALSE(Exists(Record())) << "the record goes in every case";
    EXPECT_EQ(Exists(staged), c.StagedKept);
    EXPECT_EQ(ReadAll(Dir.Path() + "/victim"), "keep me");
    EXPECT_EQ(ReadAll(Dir.Path() + "/other.so.staged-4242-0"), "keep me too");
    EXPECT_EQ(ReadAll(MonitorPath + ".crashed-4242-0"), "an earlier crash");
    if (c.AsideAs != nullptr) {
      EXPECT_TRUE(harness::FilesEqual(Dir.Path() + "/" + c.AsideAs, harness::FixturePath("shim_monitor_v1235")));
    }
    harness::CloseEverything(Shim(), Table);
    Library.reset();
  }
}

// A process number that no process has now: a child's, once it ended and
// was waited for.
pid_t GonePid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// A file's status change time in nanoseconds.
long long ChangeTime(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  return static_cast<long long>(status.st_ctim.tv_sec) * 1000000000LL + status.st_ctim.tv_nsec;
}

std::string Hex8(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// What earlier builds left, which no record names: staged copies and kept
// files (8 hexadecimal digits a number). Those of a process that is gone
// go once the running file has started; those of a live process stay. A
// running file that will not start, beside a kept file of a replacement
// that did not finish, is set aside and the newest such kept file runs.
TEST_F(ReplacementRecoveryTest, LeftoversOfGoneProcessesGoAndAnUnfinishedKeptFileRunsWhenTheRunningFileWillNot) {
  struct Case {
    const char* Name;
    const char* Running;
    int Version;  // what runs after the start
    bool PutBack;
  } cases[] = {
      {"the running file starts", "shim_monitor_v1235", 1235, false},
      {"the running file will not load", "shim_monitor_unloadable_v5000", 1234, true},
      {"the running file's initialisation refuses", "shim_monitor_nullinit_v4000", 1234, true},
  };
  const pid_t gone = GonePid();
  const std::string goneHex = Hex8(static_cast<unsigned>(gone));
  const std::string liveHex = Hex8(static_cast<unsigned>(getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MonitorPath = Dir.Place(c.Running, "monitor.so");
    std::remove(Sink.c_str());
    const std::string older = "monitor.so.kept-" + goneHex + "-00000000";
    const std::string newest = "monitor.so.kept-" + goneHex + "-00000001";
    Plant(Dir.Path() + "/" + older, ReadAll(harness::FixturePath("shim_monitor_v1199")));
    // The later keep-aside has the later change time: planted again until
    // the file system's clock has moved on.
    do {
      Plant(Dir.Path() + "/" + newest, ReadAll(harness::FixturePath("shim_monitor_v1234")));
    } while (ChangeTime(Dir.Path() + "/" + newest) <= ChangeTime(Dir.Path() + "/" + older));
    Plant(Dir.Path() + "/monitor.so.staged-" + goneHex + "-00000002", "half a copy");
    Plant(Dir.Path() + "/monitor.so.staged-" + std::to_string(gone) + "-7", "half a copy");
    const std::vector<std::string> live = {"monitor.so.kept-" + liveHex + "-00000003",
                                           "monitor.so.staged-" + std::to_string(getpid()) + "-4",
                                           "monitor.so.kept-notanumber"};
    for (const std::string& name : live) Plant(Dir.Path() + "/" + name, "someone else's");

    StartOnTheFiles();
    EXPECT_EQ(ServingVersion(), c.Version);
    std::vector<std::string> expected = live;
    expected.push_back("monitor.so");
    const std::string aside = "monitor.so.crashed-" + std::to_string(gone) + "-0";
    if (c.PutBack) expected.push_back(aside);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
    for (const std::string& name : live) EXPECT_EQ(ReadAll(Dir.Path() + "/" + name), "someone else's");
    if (c.PutBack) {
      EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
      EXPECT_TRUE(harness::FilesEqual(Dir.Path() + "/" + aside, harness::FixturePath(c.Running)));
      EXPECT_NE(Messages().find("its kept file " + Dir.Path() + "/" + newest + " is the running file again"),
                std::string::npos)
          << Messages();
    }
    EXPECT_NE(Messages().find(older + ", left by process " + std::to_string(gone)), std::string::npos)
        << Messages();
    harness::CloseEverything(Shim(), Table);
    Library.reset();
  }
}

// The inode of a file, as /proc/locks names it ("major:minor:inode").
std::string LockTag(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return "?";
  char tag[64];
  std::snprintf(tag, sizeof tag, ":%llu ", static_cast<unsigned long long>(status.st_ino));
  return tag;
}

// Whether some thread or process waits for a lock on the file now.
bool SomeoneWaitsOn(const std::string& tag) {
  for (const std::string& line : test_support::ReadLines("/proc/locks")) {
    if (line.find("->") != std::string::npos && line.find(tag) != std::string::npos) return true;
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& state) {
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  while (!state()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A start while another process is in the middle of a replacement waits
// for it: the live process's staged copy and record are left alone while it
// runs, and cleared once it is gone.
TEST_F(ReplacementRecoveryTest, AStartLeavesALiveReplacementsFilesAloneUntilItsProcessIsGone) {
  const std::string stopFile = Dir.Path() + "/stopped";
  StoppedChild child;
  ASSERT_TRUE(child.RunUntilStopped({SHIM_REPLACEMENT_CHILD, std::string(PORTSHIM_BIN_DIR) + "/libportshim.so",
                                     MonitorPath, harness::FixturePath("shim_monitor_v1235")},
                                    {{"FIXTURE_STOP_FILE", stopFile}, {"FIXTURE_STOP_AT", "load:1235"}}, stopFile));
  const std::string staged = MonitorPath + ".staged-" + std::to_string(child.Id()) + "-0";
  ASSERT_TRUE(Exists(staged));
  const std::string stagedBytes = ReadAll(staged);
  const std::string recordBytes = ReadAll(Record());
  std::future<void> start = std::async(std::launch::async, [&] { StartOnTheFiles(); });
  ASSERT_TRUE(WaitUntil([&] { return SomeoneWaitsOn(LockTag(MonitorPath + ".lock")); }))
      << "the start did not wait for the live replacement";
  EXPECT_EQ(ReadAll(staged), stagedBytes);
  EXPECT_EQ(ReadAll(Record()), recordBytes);
  child.Kill();
  ASSERT_EQ(start.wait_for(kStopLimit), std::future_status::ready);
  start.get();
  EXPECT_FALSE(Exists(staged));
  EXPECT_FALSE(Exists(Record()));
  EXPECT_EQ(ServingVersion(), 1234);
}

// Between the decision and the staging, the offered file changes in place
// (the replacement waits for the lock meanwhile, held here): the version
// is read again from the staged copy, which is older now, and the request
// installs nothing.
TEST_F(ReplacementRecoveryTest, AnOfferedFileThatChangesBeforeItIsStagedIsReadAgainAndRefused) {
  StartOnTheFiles();
  std::string offered = Dir.Place("shim_monitor_v1235", "offered.so");
  HANDLE lock = CreateFileW(harness::Wide(MonitorPath + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  OVERLAPPED first{};
  ASSERT_TRUE(LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &first));
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  constexpr DWORD kClosersError = 4321;
  fixture::SetBehaviour(fixture::kXcvClosePort, {1, kClosersError, false});
  DWORD error = 0;
  std::future<void> request = std::async(std::launch::async, [&] {
    RequestUpgrade(x, offered);
    error = GetLastError();
  });
  ASSERT_TRUE(WaitUntil([&] { return SomeoneWaitsOn(LockTag(MonitorPath + ".lock")); }));
  {
    // Same inode: the replacement holds the offered file open.
    std::ofstream rewrite(offered, std::ios::binary | std::ios::trunc);
    rewrite << ReadAll(harness::FixturePath("shim_monitor_v1199"));
  }
  CloseHandle(lock);
  ASSERT_EQ(request.wait_for(kStopLimit), std::future_status::ready);
  request.get();
  EXPECT_EQ(error, kClosersError) << "not replaced: the last error is the real monitor's";
  EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
  EXPECT_EQ(fixture::Count(fixture::kInit), 1u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"monitor.so", "offered.so"}));
  EXPECT_EQ(ServingVersion(), 1234);
}

// Links planted at the lock's and the record's names (by nobody, where the
// test runs as root) are never followed: the lock refuses one, so a
// replacement makes and opens nothing where it points, and a record that is
// a link is taken away as a record it cannot read, its target untouched.
TEST_F(ReplacementRecoveryTest, LinksPlantedAtTheLockOrTheRecordAreNeverFollowed) {
  const std::string shared = Dir.Path() + "/shared";
  const test_support::Planter planter = test_support::MakePlantsDirectory(shared);
  ASSERT_NE(planter, test_support::Planter::Failed);
  auto plant = [&](const std::vector<std::string>& command) {
    return test_support::RunAsPlanter(planter, command).ExitStatus == 0;
  };
  MonitorPath = shared + "/monitor.so";
  std::filesystem::copy_file(harness::FixturePath("shim_monitor_v1234"), MonitorPath);
  const std::string nowhere = Dir.Path() + "/made-through-a-link";  // does not exist
  const std::string victim = Dir.Path() + "/victim";
  Plant(victim, "victim's bytes\n");
  ASSERT_TRUE(plant({"ln", "-s", nowhere, MonitorPath + ".lock"}));
  ASSERT_TRUE(plant({"ln", "-s", victim, MonitorPath + ".intent"}));
  // The start runs the running file; the planted lock keeps it from
  // looking at the record.
  StartOnTheFiles();
  EXPECT_TRUE(Exists(MonitorPath + ".intent"));
  EXPECT_FALSE(Exists(nowhere));
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  EXPECT_EQ(RequestUpgrade(x, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Exists(nowhere)) << "a file was made through the planted link";
  EXPECT_EQ(ReadAll(victim), "victim's bytes\n");
  EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1234")));
  EXPECT_EQ(ServingVersion(), 1234);
  // Without the planted lock the next offer takes the record's link away
  // (the link, not its target) and installs.
  ASSERT_EQ(std::remove((MonitorPath + ".lock").c_str()), 0);
  HANDLE again = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  EXPECT_EQ(RequestUpgrade(again, harness::FixturePath("shim_monitor_v1235")), ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(victim), "victim's bytes\n");
  EXPECT_FALSE(Exists(MonitorPath + ".intent"));
  EXPECT_TRUE(harness::FilesEqual(MonitorPath, harness::FixturePath("shim_monitor_v1235")));
}

// The lock under the replacement: an exclusive range of a file, held per
// handle, refused to any other handle (in this process too) while held,
// free again at UnlockFileEx or CloseHandle.
TEST(ReplacementLock, AFileLockIsTheHandlesAndEndsWithItsUnlockOrClose) {
  harness::TempDir dir;
  const std::u16string path = harness::Wide(dir.Path() + "/running.lock");
  auto open = [&](DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE holder = open(GENERIC_READ | GENERIC_WRITE);
  HANDLE other = open(GENERIC_READ | GENERIC_WRITE);
  HANDLE reader = open(GENERIC_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  OVERLAPPED first{};
  const DWORD tryExclusive = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
  struct Refusal {
    const char* Name;
    HANDLE File;
    DWORD Flags;
    DWORD Bytes;
    OVERLAPPED* Where;
    DWORD Error;
  } refusals[] = {
      {"no overlapped record", holder, tryExclusive, 1, nullptr, ERROR_INVALID_PARAMETER},
      {"no bytes", holder, tryExclusive, 0, &first, ERROR_INVALID_PARAMETER},
      {"an unknown flag", holder, 0x10, 1, &first, ERROR_INVALID_PARAMETER},
      {"exclusive through a read-only handle", reader, tryExclusive, 1, &first, ERROR_ACCESS_DENIED},
      {"no file", INVALID_HANDLE_VALUE, tryExclusive, 1, &first, ERROR_INVALID_HANDLE},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.Name);
    SetLastError(0);
    EXPECT_FALSE(LockFileEx(r.File, r.Flags, 0, r.Bytes, 0, r.Where));
    EXPECT_EQ(GetLastError(), r.Error);
  }
  ASSERT_TRUE(LockFileEx(holder, tryExclusive, 0, 1, 0, &first));
  EXPECT_FALSE(LockFileEx(other, tryExclusive, 0, 1, 0, &first));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  EXPECT_FALSE(LockFileEx(reader, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first)) << "shared beside exclusive";
  // Another range of the same file is free.
  OVERLAPPED second{};
  second.Offset = 1;
  EXPECT_TRUE(LockFileEx(other, tryExclusive, 0, 1, 0, &second));
  EXPECT_TRUE(UnlockFileEx(other, 0, 1, 0, &second));
  // Unlocked, then locked again by the holder and closed: free both times.
  EXPECT_TRUE(UnlockFileEx(holder, 0, 1, 0, &first));
  EXPECT_TRUE(LockFileEx(other, tryExclusive, 0, 1, 0, &first));
  EXPECT_TRUE(UnlockFileEx(other, 0, 1, 0, &first));
  ASSERT_TRUE(LockFileEx(holder, tryExclusive, 0, 1, 0, &first));
  CloseHandle(holder);
  EXPECT_TRUE(LockFileEx(other, tryExclusive, 0, 1, 0, &first));
  CloseHandle(other);
  CloseHandle(reader);
}

}  // namespace
