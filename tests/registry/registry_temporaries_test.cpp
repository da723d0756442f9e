// Temporary files of writers that were killed before their rename: a
// child process is killed (SIGKILL, by the fault that ends the process at
// the rename) after its temporary is written, and the next write of that
// hive removes what it left. Temporaries of live processes, of the other
// hive and names that are no temporary of the store are never touched,
// and a reused process id is told by its start stamp.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/faults.h"
#include "platform/process_identity.h"
#include "registry/registry_test_support.h"
#include "support/child_process.h"

namespace {

using RegistryTemporariesTest = RegistryTest;

std::string ReadPm(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, "SOFTWARE\\Kill", 0, KEY_READ, &key) != ERROR_SUCCESS) return "(no key)";
  char value[64] = {};
  DWORD size = sizeof value - 1;
  LONG result = RegQueryValueExA(key, "PM", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? value : "(error " + std::to_string(result) + ")";
}

LONG SetPm(HKEY root, const char* text) {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExA(root, "SOFTWARE\\Kill", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) return result;
  result = RegSetValueExA(key, "PM", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
  RegCloseKey(key);
  return result;
}

std::vector<std::string> TemporariesIn(const std::string& store) {
  std::vector<std::string> found;
  for (const std::string& name : FilesIn(store)) {
    if (name.find(".tmp.") != std::string::npos) found.push_back(name);
  }
  return found;
}

// A child that stays alive until it is let go, so that its id and stamp
// name a live writer.
struct LiveChild {
  pid_t Pid = -1;
  int Release = -1;
  LiveChild() {
    int ends[2];
    if (pipe(ends) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      close(ends[1]);
      char byte;
      while (read(ends[0], &byte, 1) < 0) {
      }
      _exit(0);
    }
    close(ends[0]);
    Release = ends[1];
  }
  ~LiveChild() {
    close(Release);
    int status;
    waitpid(Pid, &status, 0);
  }
};

std::string Stamped(const char* hive, unsigned long long pid, unsigned long long stamp) {
  return std::string(hive) + ".tmp." + std::to_string(pid) + "-" + std::to_string(stamp) + ".00112233aabbccdd";
}

DWORD ImpossiblePid() { return static_cast<DWORD>(std::stoul(ReadAll("/proc/sys/kernel/pid_max"))) + 1; }

TEST_F(RegistryTemporariesTest, AKilledWritersTemporaryGoesAtTheNextWriteOfItsHive) {
  ASSERT_EQ(SetPm(HKEY_LOCAL_MACHINE, "first"), ERROR_SUCCESS);
  ASSERT_EQ(SetPm(HKEY_CURRENT_USER, "theirs"), ERROR_SUCCESS);
  const std::string hive = HivePath("HKLM.reg");
  const std::string before = ReadAll(hive);

  test_support::ChildOutcome killed = test_support::RunInChild([] {
    if (!InjectFault("RegistryRename", 0, FAULT_KILLS_PROCESS)) return 1;
    SetPm(HKEY_LOCAL_MACHINE, "second");
    return 2;  // never reached: the fault ends the process before the rename
  });
  ASSERT_FALSE(killed.Exited) << "exit " << killed.Code;
  ASSERT_EQ(killed.Signal, SIGKILL);

  // What the kill left: the whole new hive under a temporary name that
  // names the dead writer, and the old hive untouched.
  std::vector<std::string> left = TemporariesIn(StoreDir);
  ASSERT_EQ(left.size(), 1u);
  unsigned pid = 0;
  unsigned long long stamp = 0;
  ASSERT_EQ(std::sscanf(left[0].c_str(), "HKLM.reg.tmp.%u-%llu.", &pid, &stamp), 2) << left[0];
  EXPECT_NE(stamp, 0u);
  EXPECT_NE(ReadAll(StoreDir + "/" + left[0]).find("\"PM\"=\"second\""), std::string::npos);
  EXPECT_EQ(ReadAll(hive), before);
  EXPECT_EQ(ReadPm(HKEY_LOCAL_MACHINE), "first");

  // Neither a read nor a write of the other hive is the one to remove it.
  ASSERT_EQ(SetPm(HKEY_CURRENT_USER, "still theirs"), ERROR_SUCCESS);
  EXPECT_EQ(TemporariesIn(StoreDir), left);

  ASSERT_EQ(SetPm(HKEY_LOCAL_MACHINE, "third"), ERROR_SUCCESS);
  EXPECT_EQ(TemporariesIn(StoreDir), std::vector<std::string>{});
  EXPECT_EQ(ReadPm(HKEY_LOCAL_MACHINE), "third");
  EXPECT_EQ(ReadPm(HKEY_CURRENT_USER), "still theirs");
  struct stat status;
  ASSERT_EQ(stat(hive.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(RegistryTemporariesTest, OnlyTemporariesOfEndedWritersAreRemoved) {
  ASSERT_EQ(SetPm(HKEY_LOCAL_MACHINE, "first"), ERROR_SUCCESS);
  const DWORD self = static_cast<DWORD>(getpid());
  const ULONGLONG selfStamp = GetProcessStartStamp(self);
  LiveChild live;
  ASSERT_GT(live.Pid, 0);
  const ULONGLONG liveStamp = GetProcessStartStamp(static_cast<DWORD>(live.Pid));
  ASSERT_NE(liveStamp, 0u);
  pid_t reaped = fork();
  if (reaped == 0) _exit(0);
  const ULONGLONG reapedStamp = GetProcessStartStamp(static_cast<DWORD>(reaped));
  int status;
  ASSERT_EQ(waitpid(reaped, &status, 0), reaped);
  const DWORD impossible = ImpossiblePid();
  const std::string victim = ScratchDir + "/victim";
  WriteAll(victim, "victim's bytes");

  struct Case {
    const char* What;
    std::string Name;
    bool Removed;
    bool AsLink;  // a link to the victim instead of a file
  };
  const Case cases[] = {
      {"this process", Stamped("HKLM.reg", self, selfStamp), false, false},
      {"this process, earlier form", "HKLM.reg.tmp." + std::to_string(self) + ".00112233aabbccdd", false, false},
      {"a live child", Stamped("HKLM.reg", live.Pid, liveStamp), false, false},
      {"a live id with an earlier process's stamp", Stamped("HKLM.reg", live.Pid, liveStamp - 1), true, false},
      {"a reaped child", Stamped("HKLM.reg", reaped, reapedStamp), true, false},
      {"an id no process has", Stamped("HKLM.reg", impossible, 12345), true, false},
      {"an id no process has, earlier form", "HKLM.reg.tmp." + std::to_string(impossible) + ".0fedcba987654321",
       true, false},
      {"an id no process has, bare", "HKLM.reg.tmp." + std::to_string(impossible), true, false},
      {"a link named as an ended writer's", Stamped("HKLM.reg", impossible, 7), true, true},
      {"the other hive's", Stamped("HKCU.reg", impossible, 12345), false, false},
      {"no id", "HKLM.reg.tmp.x", false, false},
      {"id without a stamp after its dash", "HKLM.reg.tmp." + std::to_string(impossible) + "-", false, false},
      {"bits that are no number", "HKLM.reg.tmp." + std::to_string(impossible) + ".zz", false, false},
      {"something after the bits", Stamped("HKLM.reg", impossible, 12345) + ".old", false, false},
  };
  for (const Case& c : cases) {
    const std::string path = StoreDir + "/" + c.Name;
    if (c.AsLink) {
      ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0) << c.What;
    } else {
      WriteAll(path, "planted");
      ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }
  }
  ASSERT_EQ(SetPm(HKEY_LOCAL_MACHINE, "second"), ERROR_SUCCESS) << RegLastDiagnostic();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    struct stat planted;
    const bool present = lstat((StoreDir + "/" + c.Name).c_str(), &planted) == 0;
    EXPECT_EQ(present, !c.Removed);
    if (present && !c.AsLink) {
      EXPECT_EQ(ReadAll(StoreDir + "/" + c.Name), "planted");
    }
  }
  EXPECT_EQ(ReadAll(victim), "victim's bytes");
  EXPECT_EQ(ReadPm(HKEY_LOCAL_MACHINE), "second");
}

}  // namespace
