// Directories, the temporary path, moves, deletes and attributes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform_files/test_files.h"

namespace {

using namespace platform_files_test;

// Runs path-based calls against real files in a ScratchDirectory, mostly as tables whose rows pair
// an input with the expected result and last error. The last error is set to 0 before a call where
// success is also checked through it, so a 0 in a row means the call left it alone. The disk is
// then read back, since a right error code says nothing of what was left behind. State that
// outlives a test is put back: the umask, TMPDIR and injected faults.
TEST(PlatformFilesCreateDirectory, Cases) {
  ScratchDirectory scratch;
  WriteWhole(scratch / "file", "x");
  // Mode 0500 lets the owner enter the directory but not add to it, so creating readonly/logs
  // fails on permission and not on a missing parent.
  ASSERT_EQ(mkdir((scratch / "readonly").c_str(), 0500), 0);
  ASSERT_EQ(mkdir((scratch / "existing").c_str(), 0755), 0);
  struct Case {
    const char* Name;
    std::string Path;
    BOOL Result;
    DWORD Error;
    // Root is not held back by permission bits, so such a row goes through ErrorAsUnprivileged;
    // run directly as root, the directory would be created.
    bool NeedsNonRoot;
  };
  const Case cases[] = {
      {"new", scratch / "logs", TRUE, 0, false},
      {"new with trailing separator", scratch / "logs2/", TRUE, 0, false},
      {"existing", scratch / "existing", FALSE, ERROR_ALREADY_EXISTS, false},
      {"existing file", scratch / "file", FALSE, ERROR_ALREADY_EXISTS, false},
      {"missing parent", scratch / "missing/logs", FALSE, ERROR_PATH_NOT_FOUND, false},
      {"parent is a file", scratch / "file/logs", FALSE, ERROR_PATH_NOT_FOUND, false},
      {"empty", "", FALSE, ERROR_PATH_NOT_FOUND, false},
      {"no permission", scratch / "readonly/logs", FALSE, ERROR_ACCESS_DENIED, true},
  };
  // With a umask such as 0077, a directory requested with 0777 would also end up as 0700 and pass
  // the mode check below. Clearing it shows the mode the call itself asks for. The mask belongs to
  // the whole process, hence the restore after the loop.
  mode_t previousMask = umask(0);
  for (const Case& c : cases) {
    auto create = [&]() -> DWORD {
      SetLastError(0);
      BOOL created = CreateDirectoryA(c.Path.c_str(), nullptr);
      // Folds result and error into one DWORD. A wrong result yields 0xEE, which matches no Error
      // in the table, so it fails the comparison even in rows that expect 0.
      return created == c.Result ? GetLastError() : 0xEE;
    };
    EXPECT_EQ(c.NeedsNonRoot ? ErrorAsUnprivileged(scratch.Path(), create) : create(), c.Error) << c.Name;
    if (c.Result) {
      EXPECT_EQ(ModeOf(c.Path), 0700u) << c.Name;
    }
  }
  umask(previousMask);
  // The failed "missing/logs" row must not have created the parent on its way.
  EXPECT_FALSE(Exists(scratch / "missing"));
  std::u16string wide = Wide(scratch / "wide");
  EXPECT_TRUE(CreateDirectoryW(wide.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(wide.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryA(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Keeps TMPDIR as it was at construction and puts it back at destruction, so later tests in the
// process see the old environment. setenv is not synchronized with readers in other threads, so
// use this only while no other thread touches the environment.
class TemporaryDirectoryVariable {
 public:
  TemporaryDirectoryVariable() {
    const char* value = std::getenv("TMPDIR");
    // Copied into a string, because a later setenv may invalidate the pointer that getenv
    // returned.
    if (value != nullptr) saved_ = value;
  }
  ~TemporaryDirectoryVariable() {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // Null removes the variable, while "" leaves it set but empty; the table below tests both.
  void Set(const char* value) {
    if (value != nullptr)
      setenv("TMPDIR", value, 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  // No value means TMPDIR was unset, which the destructor must tell apart from set to "".
  std::optional<std::string> saved_;
};

TEST(PlatformFilesGetTempPath, ComesFromTheEnvironmentAndEndsInASeparator) {
  TemporaryDirectoryVariable variable;
  struct Case {
    const char* Tmpdir;
    const char* Expected;
  };
  // Unset and empty both fall back to /tmp/. A separator is added only where one is lacking, so
  // "/" does not become "//".
  const Case cases[] = {
      {nullptr, "/tmp/"},
      {"", "/tmp/"},
      {"/var/spool/x", "/var/spool/x/"},
      {"/var/spool/x/", "/var/spool/x/"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    variable.Set(c.Tmpdir);
    DWORD length = static_cast<DWORD>(std::strlen(c.Expected));
    // The size needed counts the terminator, the length written does not. For "/tmp/", length is
    // 5: sizes 0 and 5 both return 6, and size 6 fits and returns 5.
    EXPECT_EQ(GetTempPathA(0, nullptr), length + 1) << c.Expected;
    char buffer[64];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(GetTempPathA(length, buffer), length + 1) << "one short: the size needed";
    EXPECT_EQ(buffer[0], 'Z') << "a short buffer stays untouched";
    EXPECT_EQ(GetTempPathA(length + 1, buffer), length);
    EXPECT_STREQ(buffer, c.Expected);
  }
  // TMPDIR is still "/" from the last row, so 8 characters would be plenty: the refusal is about
  // the null buffer, which is accepted only with size 0.
  EXPECT_EQ(GetTempPathA(8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlatformFilesMoveFileEx, Cases) {
  struct Case {
    const char* Name;
    bool TargetExists;
    DWORD Flags;
    const char* Source;  // relative to the scratch directory
    const char* Target;
    BOOL Result;
    DWORD Error;
    // The source holds "A" and an old target "B", so the content tells which file now lies at the
    // target name; "<missing>" stands for no file there.
    const char* TargetAfter;
  };
  const Case cases[] = {
      {"to a new name", false, 0, "a", "b", TRUE, 0, "A"},
      {"onto an existing name", true, 0, "a", "b", FALSE, ERROR_ALREADY_EXISTS, "B"},
      {"replacing an existing name", true, MOVEFILE_REPLACE_EXISTING, "a", "b", TRUE, 0, "A"},
      {"missing source", false, 0, "none", "b", FALSE, ERROR_FILE_NOT_FOUND, "<missing>"},
      {"missing target folder", false, 0, "a", "none/b", FALSE, ERROR_PATH_NOT_FOUND, "<missing>"},
      {"unknown flag", false, 0x4, "a", "b", FALSE, ERROR_INVALID_PARAMETER, "<missing>"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each row, since a successful move takes "a" away.
    ScratchDirectory scratch;
    WriteWhole(scratch / "a", "A");
    if (c.TargetExists) WriteWhole(scratch / "b", "B");
    std::u16string source = Wide(scratch / c.Source);
    std::u16string target = Wide(scratch / c.Target);
    SetLastError(0);
    EXPECT_EQ(MoveFileExW(source.c_str(), target.c_str(), c.Flags), c.Result) << c.Name;
    EXPECT_EQ(GetLastError(), c.Error) << c.Name;
    EXPECT_EQ(ReadWhole(scratch / c.Target), c.TargetAfter) << c.Name;
    // The source goes exactly when the move succeeds. This catches a copy that leaves the source
    // behind, and a failed replacement that has already removed it.
    EXPECT_EQ(Exists(scratch / "a"), !c.Result) << c.Name;
  }
}

TEST(PlatformFilesDeleteAndAttributes, Cases) {
  ScratchDirectory scratch;
  WriteWhole(scratch / "file", "x");
  ASSERT_EQ(mkdir((scratch / "dir").c_str(), 0755), 0);
  struct Case {
    const char* Name;
    DWORD Attributes;
    DWORD AttributesError;
    BOOL Deletes;
    DWORD DeleteError;
  };
  const Case cases[] = {
      {"file", FILE_ATTRIBUTE_NORMAL, 0, TRUE, 0},
      {"dir", FILE_ATTRIBUTE_DIRECTORY, 0, FALSE, ERROR_ACCESS_DENIED},
      {"missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND, FALSE, ERROR_FILE_NOT_FOUND},
      {"missing/below", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND, FALSE, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    std::u16string path = Wide(scratch / c.Name);
    SetLastError(0);
    // Attributes are asked for before the delete, because the "file" row removes its own file.
    EXPECT_EQ(GetFileAttributesW(path.c_str()), c.Attributes) << c.Name;
    EXPECT_EQ(GetLastError(), c.AttributesError) << c.Name;
    SetLastError(0);
    EXPECT_EQ(DeleteFileW(path.c_str()), c.Deletes) << c.Name;
    EXPECT_EQ(GetLastError(), c.DeleteError) << c.Name;
  }
  EXPECT_FALSE(Exists(scratch / "file"));
  EXPECT_TRUE(Exists(scratch / "dir"));
}

TEST(PlatformFilesDirectoryFaults, InjectedFaultsFailWithTheirError) {
  ScratchDirectory scratch;
  std::string path = scratch / "logs";
  // The path is new and its parent exists, so without the fault this call would succeed; the error
  // can come only from the injection.
  ASSERT_TRUE(InjectFault("CreateDirectoryA", 0, ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CreateDirectoryA(path.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Exists(path));
  ASSERT_TRUE(InjectFault("GetTempPathA", 0, ERROR_NOT_ENOUGH_MEMORY));
  char buffer[64] = "untouched";
  EXPECT_EQ(GetTempPathA(sizeof buffer, buffer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_STREQ(buffer, "untouched");
  // Nothing armed here may reach a later test in the same process.
  ClearFaults();
}

TEST(PlatformFilesCreateHardLink, Cases) {
  struct Case {
    const char* Name;
    const char* Existing;  // relative to the scratch directory
    const char* Created;
    DWORD Error;  // 0: linked
  };
  // The row "link" wants the new name refused although it is a symbolic link: the call must
  // neither replace the link nor create anything through it. Directories cannot be hard linked
  // here, whatever the new name.
  const Case cases[] = {
      {"a new name", "a", "b", 0},
      {"an existing name", "a", "taken", ERROR_ALREADY_EXISTS},
      {"a link at the new name, not followed", "a", "link", ERROR_ALREADY_EXISTS},
      {"a missing file", "none", "b", ERROR_FILE_NOT_FOUND},
      {"a missing folder for the new name", "a", "none/b", ERROR_PATH_NOT_FOUND},
      {"a directory", "dir", "b", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    ScratchDirectory scratch;
    // Mode 0640 is checked again through the new name: a hard link shares the file's mode, while a
    // separate copy could come out with another.
    WriteWhole(scratch / "a", "A", 0640);
    WriteWhole(scratch / "taken", "T");
    WriteWhole(scratch / "target", "untouched");
    ASSERT_EQ(symlink((scratch / "target").c_str(), (scratch / "link").c_str()), 0);
    ASSERT_EQ(mkdir((scratch / "dir").c_str(), 0755), 0);
    std::u16string existing = Wide(scratch / c.Existing);
    std::u16string created = Wide(scratch / c.Created);
    SetLastError(0);
    // The new name comes first and the existing file second, the reverse of POSIX link().
    BOOL linked = CreateHardLinkW(created.c_str(), existing.c_str(), nullptr);
    EXPECT_EQ(linked ? 0u : GetLastError(), c.Error) << c.Name;
    if (c.Error == 0) {
      // One file under two names: a change through one shows in the other.
      EXPECT_EQ(ReadWhole(scratch / c.Created), "A") << c.Name;
      EXPECT_EQ(ModeOf(scratch / c.Created), 0640u) << c.Name;
      WriteWhole(scratch / "a", "changed", 0640);
      EXPECT_EQ(ReadWhole(scratch / c.Created), "changed") << c.Name;
    }
    // Checked in every row, so neither a refused nor a successful link may disturb the occupied
    // name or the file behind the symbolic link.
    EXPECT_EQ(ReadWhole(scratch / "taken"), "T") << c.Name;
    EXPECT_EQ(ReadWhole(scratch / "target"), "untouched") << c.Name;
  }
}

}  // namespace
