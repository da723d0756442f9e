// CreateFileA/W: the five dispositions, created files' permissions, links,
// access modes and the errors of missing or forbidden paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/kernel_object.h"
#include "platform_files/test_files.h"

namespace {

using namespace platform_files_test;

// Checks CreateFileA and CreateFileW against real files in a ScratchDirectory. A table crosses the
// five dispositions with a present and a missing file and carries each opened handle on through a
// read, a write and a close; the other tests take one rule each, such as links, append access,
// descriptor flags or refusals. Expected failures are read from GetLastError straight after the
// call, before anything else can change it. The umask and injected faults outlast a single call,
// so the tests that set them also undo them.
struct DispositionCase {
  const char* Name;
  DWORD Disposition;
  bool Exists;  // the file is there, holding "old", before the call
  bool Opens;
  DWORD LastError;    // after the call, success or not
  const char* Reads;  // what a read right after opening gives
};
void PrintTo(const DispositionCase& c, std::ostream* out) { *out << c.Name; }

// Success does not always mean ERROR_SUCCESS: CREATE_ALWAYS and OPEN_ALWAYS open an existing file
// and still report ERROR_ALREADY_EXISTS, which is how a caller tells it from a new one. Reads is
// null where nothing opens, and the test returns before using it.
const DispositionCase kDispositionCases[] = {
    {"create_new_missing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
    {"create_new_existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, nullptr},
    {"create_always_missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
    {"create_always_existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
    {"open_existing_missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
    {"open_existing_existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
    {"open_always_missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
    {"open_always_existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
    {"truncate_existing_missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
    {"truncate_existing_existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
};

class PlatformFilesDisposition : public testing::TestWithParam<DispositionCase> {};

TEST_P(PlatformFilesDisposition, OpensCreatesOrRefusesAsTheDispositionSays) {
  const DispositionCase& c = GetParam();
  ScratchDirectory scratch;
  std::string path = scratch / "file.bin";
  if (c.Exists) WriteWhole(path, "old", 0644);
  mode_t previousMask = umask(0);  // so 0600 below comes from the layer, not the mask
  // A value no row expects, so rows with ERROR_SUCCESS prove that the call clears the last error
  // and does not just leave it alone.
  SetLastError(12345);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            c.Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Saved before umask and the checks run; the mask belongs to the whole process and is put back
  // before the early return below.
  DWORD error = GetLastError();
  umask(previousMask);
  EXPECT_EQ(error, c.LastError);
  if (!c.Opens) {
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadWhole(path), c.Exists ? "old" : "<missing>") << "a refused open changed the file";
    return;
  }
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[16] = {};
  DWORD got = 99;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), c.Reads);
  // The read has moved the file position to the end of the old contents, so this lands behind
  // them: "old" becomes "oldnew" for OPEN_ALWAYS, while CREATE_ALWAYS, having emptied the file,
  // ends with "new".
  ASSERT_TRUE(WriteFile(file, "new", 3, nullptr, nullptr));
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWhole(path), std::string(c.Reads) + "new");
  // Emptying or reopening a file keeps its mode; only a file made by the call gets 0600.
  EXPECT_EQ(ModeOf(path), c.Exists ? 0644u : 0600u);
}

INSTANTIATE_TEST_SUITE_P(All, PlatformFilesDisposition, testing::ValuesIn(kDispositionCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PlatformFilesCreateFile, MissingDirectoryIsPathNotFoundForEveryDisposition) {
  ScratchDirectory scratch;
  std::string path = scratch / "no-such-dir/file.bin";
  // Write access is asked for throughout because TRUNCATE_EXISTING without it is refused as
  // ERROR_INVALID_PARAMETER, which could hide the path error.
  for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING}) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE) << disposition;
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << disposition;
  }
  EXPECT_FALSE(Exists(scratch / "no-such-dir"));
}

TEST(PlatformFilesCreateFile, CreateNewNeverFollowsALink) {
  ScratchDirectory scratch;
  std::string precious = scratch / "precious";
  WriteWhole(precious, "keep", 0644);
  struct Case {
    const char* Link;
    const char* Target;
  };
  // The dangling link is the harder case: a check that followed it would find nothing there and go
  // on to create its target.
  const Case cases[] = {{"to-existing", "precious"}, {"dangling", "would-be-created"}};
  for (const Case& c : cases) {
    std::string link = scratch / c.Link;
    ASSERT_EQ(symlink((scratch / c.Target).c_str(), link.c_str()), 0);
    HANDLE file = CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.Link;
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS) << c.Link;
  }
  EXPECT_EQ(ReadWhole(precious), "keep");
  EXPECT_FALSE(Exists(scratch / "would-be-created"));
}

TEST(PlatformFilesCreateFile, AppendAccessWritesAtTheEndAndWriteAccessAtTheStart) {
  struct Case {
    DWORD Access;
    const char* After;
  };
  // FILE_APPEND_DATA appends only when it stands alone; together with GENERIC_WRITE the write
  // starts at offset 0, where the three bytes of "new" cover "old" exactly.
  const Case cases[] = {
      {FILE_APPEND_DATA, "oldnew"}, {GENERIC_WRITE, "new"}, {GENERIC_WRITE | FILE_APPEND_DATA, "new"}};
  for (const Case& c : cases) {
    ScratchDirectory scratch;
    std::string path = scratch / "log.txt";
    WriteWhole(path, "old");
    HANDLE file = CreateFileA(path.c_str(), c.Access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "new", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(ReadWhole(path), c.After) << c.Access;
  }
}

TEST(PlatformFilesCreateFile, WideNameAndCloseOnExec) {
  ScratchDirectory scratch;
  // U+00E9 is C3 A9 in UTF-8. The second hex escape ends at the dot; a following letter from a to
  // f would be taken as part of it.
  std::string path = scratch / "wide-\xc3\xa9.txt";
  std::u16string wide = Wide(scratch.Path()) + u"/wide-\u00e9.txt";
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The looked-up object is given back with ReleaseKernelObject, apart from the CloseHandle that
  // ends the handle itself.
  KernelObject* object = KernelObjectFromHandle(file, KernelObjectFile);
  ASSERT_NE(object, nullptr);
  EXPECT_NE(fcntl(object->Fd, F_GETFD) & FD_CLOEXEC, 0) << "a spawned process must not inherit the file";
  ReleaseKernelObject(object);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(Exists(path));
}

TEST(PlatformFilesCreateFile, RefusalsTable) {
  ScratchDirectory scratch;
  std::string existing = scratch / "existing";
  WriteWhole(existing, "x");
  std::string locked = scratch / "locked";
  WriteWhole(locked, "x", 0000);
  // Kept in a named string, like existing and locked, because the table stores only pointers into
  // them.
  std::string belowFile = existing + "/x";
  struct Case {
    const char* Name;
    const char* Path;
    DWORD Access;
    DWORD Disposition;
    DWORD Error;
    bool NeedsNonRoot;
  };
  // 0 and 6 lie just outside the platform's five dispositions, numbered 1 to 5.
  const Case cases[] = {
      {"null name", nullptr, GENERIC_READ, OPEN_EXISTING, ERROR_INVALID_PARAMETER, false},
      {"empty name", "", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND, false},
      {"disposition 0", existing.c_str(), GENERIC_READ, 0, ERROR_INVALID_PARAMETER, false},
      {"disposition 6", existing.c_str(), GENERIC_READ, 6, ERROR_INVALID_PARAMETER, false},
      {"truncate without write", existing.c_str(), GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER,
       false},
      {"unknown access bit", existing.c_str(), 0x10000000u, OPEN_EXISTING, ERROR_INVALID_PARAMETER, false},
      {"a directory", scratch.Path().c_str(), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED, false},
      {"below a file", belowFile.c_str(), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND, false},
      {"no permission", locked.c_str(), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED, true},
  };
  for (const Case& c : cases) {
    auto open = [&]() -> DWORD {
      HANDLE file = CreateFileA(c.Path, c.Access, 0, nullptr, c.Disposition, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) return GetLastError();
      CloseHandle(file);
      return 0;
    };
    EXPECT_EQ(c.NeedsNonRoot ? ErrorAsUnprivileged(scratch.Path(), open) : open(), c.Error) << c.Name;
  }
  EXPECT_EQ(ReadWhole(existing), "x");
}

TEST(PlatformFilesCreateFile, InjectedFaultsFailBeforeAnyWork) {
  ScratchDirectory scratch;
  std::string path = scratch / "never";
  std::u16string wide = Wide(path);
  ASSERT_TRUE(InjectFault("CreateFileA", 1, ERROR_TOO_MANY_OPEN_FILES));
  HANDLE first = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << "the first call is skipped";
  EXPECT_TRUE(CloseHandle(first));
  // With the file left in place CREATE_NEW would fail with ERROR_FILE_EXISTS anyway; removing it
  // leaves the fault as the only cause.
  unlink(path.c_str());
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
  ASSERT_TRUE(InjectFault("CreateFileW", 0, ERROR_DISK_FULL));
  EXPECT_EQ(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // Covers both faults: neither refused call got as far as creating the file.
  EXPECT_FALSE(Exists(path));
  ClearFaults();
}

}  // namespace
