// The store's trust rule and its files in a shared directory: a store
// directory or hive file that another user owns or may write is refused
// and left alone; planted links and files at the lock and temporary names
// are never followed, truncated or renamed over the hive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "registry/registry_test_support.h"
#include "support/thread_state.h"

namespace {

constexpr uid_t kNobody = 65534;

class RegistryTrustTest : public RegistryTest {
 protected:
  // A store with one value in HKLM, as an administrator would leave it.
  void SetUp() override {
    RegistryTest::SetUp();
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Trust");
    ASSERT_EQ(RegSetValueExA(key, "PM", 0, REG_SZ, reinterpret_cast<const BYTE*>("mine.so"), 8), 0);
    RegCloseKey(key);
    Hive = HivePath("HKLM.reg");
    Original = ReadAll(Hive);
    ASSERT_FALSE(Original.empty());
  }

  std::string ReadPm() {
    char value[64] = {};
    DWORD size = sizeof value - 1;
    LONG result = RegQueryValueExA(Key(), "PM", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(value), &size);
    return result == ERROR_SUCCESS ? value : "(error " + std::to_string(result) + ")";
  }

  // An opened handle of the key, made while the store was still trusted.
  HKEY Key() {
    if (Handle == nullptr) {
      EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Trust", 0, KEY_ALL_ACCESS, &Handle),
                0);
    }
    return Handle;
  }

  void TearDown() override {
    if (Handle != nullptr) RegCloseKey(Handle);
    umask(022);
    RegistryTest::TearDown();
  }

  // Every kind of operation on HKLM is refused, says which file and why,
  // and neither the hive nor the directory changes.
  void ExpectRefused(const std::string& named, const char* why) {
    const std::vector<std::string> before = FilesIn(StoreDir);
    HKEY key = Key();
    HKEY opened = nullptr;
    DWORD size = 0;
    const BYTE theirs[] = "theirs.so";
    struct Operation {
      const char* Name;
      std::function<LONG()> Call;
    } operations[] = {
        {"open", [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Trust", 0, KEY_READ, &opened); }},
        {"query", [&] { return RegQueryValueExA(key, "PM", nullptr, nullptr, nullptr, &size); }},
        {"set", [&] { return RegSetValueExA(key, "PM", 0, REG_SZ, theirs, sizeof theirs); }},
        {"create", [&] {
           return RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &opened, nullptr);
         }},
        {"delete", [&] { return RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE"); }},
    };
    for (const Operation& operation : operations) {
      SCOPED_TRACE(operation.Name);
      EXPECT_EQ(operation.Call(), ERROR_ACCESS_DENIED);
      const std::string diagnostic = RegLastDiagnostic();
      const std::string start = named + ": refused: ";
      EXPECT_EQ(diagnostic.substr(0, start.size()), start) << diagnostic;
      EXPECT_NE(diagnostic.find(why), std::string::npos) << diagnostic;
    }
    EXPECT_EQ(FilesIn(StoreDir), before) << "no file was made or removed";
  }

  std::string Hive;
  std::string Original;
  HKEY Handle = nullptr;
};

struct LooseCase {
  const char* What;
  bool OnDirectory;  // else on the hive file
  mode_t Mode;
  const char* Why;
};

const LooseCase kLoose[] = {
    {"directory writable by its group", true, 0770, "writable by its group (mode 0770)"},
    {"directory writable by others", true, 0703, "writable by others (mode 0703)"},
    {"shared sticky directory", true, 01777, "writable by its group and others (mode 1777)"},
    {"hive writable by its group", false, 0660, "writable by its group (mode 0660)"},
    {"hive writable by others", false, 0602, "writable by others (mode 0602)"},
};

TEST_F(RegistryTrustTest, LoosePermissionsAreRefusedAndLoseNothing) {
  Key();
  for (const LooseCase& c : kLoose) {
    SCOPED_TRACE(c.What);
    const std::string& target = c.OnDirectory ? StoreDir : Hive;
    struct stat before;
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    ASSERT_EQ(chmod(target.c_str(), c.Mode), 0);
    ExpectRefused(target, c.Why);
    EXPECT_EQ(ReadAll(Hive), Original);
    // The other hive shares the directory, so only a hive file's own
    // permissions leave it usable.
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(HKEY_CURRENT_USER, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              c.OnDirectory ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
    ASSERT_EQ(chmod(target.c_str(), before.st_mode & 07777), 0);
    EXPECT_EQ(ReadPm(), "mine.so");
  }
}

TEST_F(RegistryTrustTest, FilesOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user (uid 65534)";
  Key();
  for (bool onDirectory : {true, false}) {
    const std::string& target = onDirectory ? StoreDir : Hive;
    SCOPED_TRACE(target);
    if (chown(target.c_str(), kNobody, kNobody) != 0) {
      GTEST_SKIP() << "uid 65534 cannot own a file here: " << std::strerror(errno);
    }
    ExpectRefused(target, "owned by uid 65534; it must be owned by uid 0 (this process) or by root");
    EXPECT_EQ(ReadAll(Hive), Original);
    ASSERT_EQ(chown(target.c_str(), 0, 0), 0);
    EXPECT_EQ(ReadPm(), "mine.so");
  }
}

TEST_F(RegistryTrustTest, HiveThatIsNoPlainFileIsRefused) {
  Key();
  const std::string elsewhere = ScratchDir + "/elsewhere.reg";
  WriteAll(elsewhere, Original);
  struct Case {
    const char* What;
    std::function<int()> Plant;
    const char* Why;
  } cases[] = {
      {"symbolic link", [&] { return symlink(elsewhere.c_str(), Hive.c_str()); }, "symbolic link"},
      {"FIFO", [&] { return mkfifo(Hive.c_str(), 0600); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(unlink(Hive.c_str()), 0);
    ASSERT_EQ(c.Plant(), 0);
    ExpectRefused(Hive, c.Why);
    EXPECT_EQ(ReadAll(elsewhere), Original) << "the link's target is left alone";
    ASSERT_EQ(unlink(Hive.c_str()), 0);
    WriteAll(Hive, Original);
    ASSERT_EQ(chmod(Hive.c_str(), 0600), 0);
    EXPECT_EQ(ReadPm(), "mine.so");
  }
}

// A replaced hive keeps the permissions it had, and a new one is private,
// whatever the umask; the lock file made for it is private too.
TEST_F(RegistryTrustTest, UpdatesKeepTheHivesModeAndMakePrivateFiles) {
  struct Case {
    mode_t Umask;
    mode_t Before;  // 0: no hive file yet
    mode_t After;
  };
  const Case cases[] = {{0, 0600, 0600}, {0, 0644, 0644}, {077, 0644, 0644},
                        {0, 0400, 0400}, {0, 0, 0600},    {077, 0, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.Umask) + " before " + std::to_string(c.Before));
    unlink(Hive.c_str());
    unlink((Hive + ".lock").c_str());
    if (c.Before != 0) {
      WriteAll(Hive, Original);
      ASSERT_EQ(chmod(Hive.c_str(), c.Before), 0);
    }
    umask(c.Umask);
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Trust");
    ASSERT_EQ(RegSetValueExA(key, "Other", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), 0)
        << RegLastDiagnostic();
    RegCloseKey(key);
    umask(022);
    struct stat hive, lock;
    ASSERT_EQ(stat(Hive.c_str(), &hive), 0);
    EXPECT_EQ(hive.st_mode & 07777, c.After);
    ASSERT_EQ(stat((Hive + ".lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_NE(ReadAll(Hive).find("\"Other\"=\"x\""), std::string::npos);
  }
}

// Names another user might plant where the store once wrote or locked: a
// link at the lock file is never followed (an update refuses it, a reader
// goes on unlocked), and files at the old fixed temporary name are neither
// written nor renamed over the hive.
TEST_F(RegistryTrustTest, PlantedLockAndTemporaryFilesAreNeverUsed) {
  const std::string victim = ScratchDir + "/victim";
  const std::string missing = ScratchDir + "/never-made";
  const std::string lockPath = Hive + ".lock";
  for (const std::string& target : {missing, victim}) {
    SCOPED_TRACE(target);
    WriteAll(victim, "victim's bytes");
    unlink(lockPath.c_str());
    ASSERT_EQ(symlink(target.c_str(), lockPath.c_str()), 0);
    EXPECT_EQ(ReadPm(), "mine.so");
    const BYTE theirs[] = "theirs.so";
    EXPECT_EQ(RegSetValueExA(Key(), "PM", 0, REG_SZ, theirs, sizeof theirs), ERROR_CANTWRITE);
    EXPECT_EQ(std::string(RegLastDiagnostic()),
              lockPath + ": refused: the lock file is a symbolic link");
    EXPECT_EQ(access(missing.c_str(), F_OK), -1) << "the link's target was created";
    EXPECT_EQ(ReadAll(victim), "victim's bytes");
    EXPECT_EQ(ReadAll(Hive), Original);
    ASSERT_EQ(unlink(lockPath.c_str()), 0);
  }

  const std::string fixedName = Hive + ".tmp." + std::to_string(getpid());
  for (bool asLink : {true, false}) {
    SCOPED_TRACE(asLink ? "link at the fixed temporary name" : "open file at the fixed temporary name");
    unlink(fixedName.c_str());
    if (asLink) {
      ASSERT_EQ(symlink(victim.c_str(), fixedName.c_str()), 0);
    } else {
      WriteAll(fixedName, "planted");
      ASSERT_EQ(chmod(fixedName.c_str(), 0666), 0);
    }
    const BYTE next[] = "next.so";
    ASSERT_EQ(RegSetValueExA(Key(), "PM", 0, REG_SZ, next, sizeof next), 0) << RegLastDiagnostic();
    EXPECT_EQ(ReadPm(), "next.so");
    EXPECT_EQ(ReadAll(victim), "victim's bytes");
    EXPECT_EQ(ReadAll(fixedName), asLink ? "victim's bytes" : "planted");
    struct stat hive;
    ASSERT_EQ(lstat(Hive.c_str(), &hive), 0);
    EXPECT_TRUE(S_ISREG(hive.st_mode));
    EXPECT_EQ(hive.st_mode & 07777, 0600u);
  }
  unlink(fixedName.c_str());
  for (const std::string& name : FilesIn(StoreDir)) {
    EXPECT_EQ(name.find(".tmp."), std::string::npos) << name << " was left behind";
  }
}

// A FIFO at the lock file's name holds no one: a read goes on unlocked,
// an update is refused, both at once (the calling thread is watched), and
// the hive stays as it was.
TEST_F(RegistryTrustTest, AFifoAtTheLockNameHoldsNoOne) {
  const std::string lockPath = Hive + ".lock";
  unlink(lockPath.c_str());
  ASSERT_EQ(mkfifo(lockPath.c_str(), 0600), 0);
  std::string read;
  std::string diagnostic;  // each thread has its own
  LONG written = ERROR_SUCCESS;
  const bool returned = test_support::ReturnsWithoutBlockingInOpen(
      [&] {
        read = ReadPm();
        const BYTE theirs[] = "theirs.so";
        written = RegSetValueExA(Key(), "PM", 0, REG_SZ, theirs, sizeof theirs);
        diagnostic = RegLastDiagnostic();
      },
      [&] { close(open(lockPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)); });
  EXPECT_TRUE(returned) << "a registry call waited on the lock's FIFO";
  EXPECT_EQ(read, "mine.so");
  EXPECT_EQ(written, ERROR_CANTWRITE);
  EXPECT_EQ(diagnostic, lockPath + ": refused: the lock file is not a regular file");
  EXPECT_EQ(ReadAll(Hive), Original);
  struct stat status;
  ASSERT_EQ(lstat(lockPath.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

}  // namespace
