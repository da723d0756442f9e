// CreateFileA/W: the five dispositions, created files' permissions, links,
// access modes and the errors of missing or forbidden paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform_files/test_files.h"
#include "support/thread_state.h"

namespace {

using namespace platform_files_test;

// Opens files with each disposition and with varied access, flags and templates, then checks the
// handle, the last error and what is on disk. Most tests walk a table of cases, and where it
// matters the file is read or written through the new handle before its contents or mode are
// compared. The umask, the last error and armed faults are state shared beyond a single call:
// tests put known values there first, and put the mask back and clear the faults when done. The
// last test also uses a second thread, to see that opening a FIFO returns at once while reading it
// blocks.
struct DispositionCase {
  const char* Name;
  DWORD Disposition;
  bool Exists;  // the file is there, holding "old", before the call
  bool Opens;
  DWORD LastError;    // after the call, success or not
  const char* Reads;  // what a read right after opening gives
};
// Lets GoogleTest print the row's name rather than the bytes of the struct.
void PrintTo(const DispositionCase& c, std::ostream* out) { *out << c.Name; }

// Two rows open the file and still report ERROR_ALREADY_EXISTS: CREATE_ALWAYS and OPEN_ALWAYS on
// an existing file. There the last error tells the caller that the file was found, not that the
// call failed. Reads is null where no handle comes back to read from.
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
  // A value no row expects. Where ERROR_SUCCESS is expected, it proves that the successful call
  // cleared the last error itself and did not just leave it alone.
  SetLastError(12345);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            c.Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Saved at once, before umask and the checks can run anything that changes it.
  DWORD error = GetLastError();
  // The mask belongs to the whole process, so it is put back before any check below can end the
  // test early.
  umask(previousMask);
  EXPECT_EQ(error, c.LastError);
  if (!c.Opens) {
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    // A refused open must neither empty an existing file nor create a missing one.
    EXPECT_EQ(ReadWhole(path), c.Exists ? "old" : "<missing>") << "a refused open changed the file";
    return;
  }
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[16] = {};
  // A wrong count to begin with: reading an empty file must succeed and set it to 0.
  DWORD got = 99;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), c.Reads);
  // The read moved the file position to the end, so the write lands behind what was read: "old"
  // becomes "oldnew", an emptied or new file becomes "new". The null count pointer is accepted
  // here.
  ASSERT_TRUE(WriteFile(file, "new", 3, nullptr, nullptr));
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWhole(path), std::string(c.Reads) + "new");
  // An existing file keeps its 0644 even when its contents are thrown away; only a file the call
  // creates gets 0600.
  EXPECT_EQ(ModeOf(path), c.Exists ? 0644u : 0600u);
}

INSTANTIATE_TEST_SUITE_P(All, PlatformFilesDisposition, testing::ValuesIn(kDispositionCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PlatformFilesCreateFile, MissingDirectoryIsPathNotFoundForEveryDisposition) {
  ScratchDirectory scratch;
  std::string path = scratch / "no-such-dir/file.bin";
  // The missing directory outranks the disposition: even those that require an existing file
  // report the path, not the file, as missing.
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
  // One link leads to a real file, the other to nothing. Following the first would put "precious"
  // at risk, following the second would create a file at a place the caller did not name. In both
  // cases the link itself counts as the existing file.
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
  // Append access alone writes at the end. As soon as GENERIC_WRITE is present the write starts at
  // offset 0, even together with append access; "new" is as long as "old", so it replaces it
  // entirely.
  const Case cases[] = {
      {FILE_APPEND_DATA, "oldnew"}, {GENERIC_WRITE, "new"}, {GENERIC_WRITE | FILE_APPEND_DATA, "new"}};
  for (const Case& c : cases) {
    // A fresh directory for each row, since each row changes the file.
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
  std::string path = scratch / "wide-\xc3\xa9.txt";
  // The same name in both encodings: the accented letter is the two bytes c3 a9 in UTF-8 and the
  // single unit 00e9 in UTF-16. Looking the file up by its UTF-8 path below shows that the
  // conversion gave exactly these bytes.
  std::u16string wide = Wide(scratch.Path()) + u"/wide-\u00e9.txt";
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The handle's descriptor, found as the process's open files show it.
  const int fd = DescriptorOf(path);
  ASSERT_GE(fd, 0) << "no descriptor of " << path;
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a spawned process must not inherit the file";
  EXPECT_TRUE(CloseHandle(file));
  // Closing the handle must also release the descriptor, or each open would leak one.
  EXPECT_LT(DescriptorOf(path), 0) << "closed with its handle";
  EXPECT_TRUE(Exists(path));
}

TEST(PlatformFilesCreateFile, RefusalsTable) {
  ScratchDirectory scratch;
  std::string existing = scratch / "existing";
  WriteWhole(existing, "x");
  std::string locked = scratch / "locked";
  // Mode 0000 stops an ordinary user but not root, which is why the row that uses this file is run
  // unprivileged.
  WriteWhole(locked, "x", 0000);
  // A regular file stands where a directory is needed, so the path fails before its last part is
  // looked up.
  std::string belowFile = existing + "/x";
  struct Case {
    const char* Name;
    const char* Path;
    DWORD Access;
    DWORD Disposition;
    DWORD Error;
    bool NeedsNonRoot;
  };
  // The rows only borrow the character pointers of existing, locked and belowFile, so those
  // strings must stay unchanged until the loop is done.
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
    // Returns 0 if the open succeeds against expectation, which no row accepts, and closes the
    // handle so that it does not leak.
    auto open = [&]() -> DWORD {
      HANDLE file = CreateFileA(c.Path, c.Access, 0, nullptr, c.Disposition, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) return GetLastError();
      CloseHandle(file);
      return 0;
    };
    EXPECT_EQ(c.NeedsNonRoot ? ErrorAsUnprivileged(scratch.Path(), open) : open(), c.Error) << c.Name;
  }
  // The refused truncation in particular must not have emptied the file before its access was
  // checked.
  EXPECT_EQ(ReadWhole(existing), "x");
}

// Backup semantics open a directory for flushing its entries, and only
// for that: writing to it is refused at the open, reading and writing
// through the handle fail, and a regular file opens as it always does.
TEST(PlatformFilesCreateFile, BackupSemanticsOpenADirectoryForFlushingOnly) {
  ScratchDirectory scratch;
  std::string file = scratch / "file";
  WriteWhole(file, "x");
  struct Case {
    const char* Name;
    // An owned string, so the loop can compare it by value with the scratch path to pick out the
    // directory rows.
    std::string Path;
    DWORD Access;
    DWORD Error;  // of the open; ERROR_SUCCESS when it opens
  };
  const Case cases[] = {
      {"directory, no access", scratch.Path(), 0, ERROR_SUCCESS},
      {"directory, read", scratch.Path(), GENERIC_READ, ERROR_SUCCESS},
      {"directory, write", scratch.Path(), GENERIC_WRITE, ERROR_ACCESS_DENIED},
      {"regular file, read", file, GENERIC_READ, ERROR_SUCCESS},
      {"missing", scratch / "missing", GENERIC_READ, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    HANDLE handle = CreateFileA(c.Path.c_str(), c.Access, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (c.Error != ERROR_SUCCESS) {
      EXPECT_EQ(handle, INVALID_HANDLE_VALUE) << c.Name;
      EXPECT_EQ(GetLastError(), c.Error) << c.Name;
      continue;
    }
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << c.Name << ": " << GetLastError();
    // Flushing has to work without write access: the rows that get here ask for read access or for
    // none.
    EXPECT_TRUE(FlushFileBuffers(handle)) << c.Name << ": " << GetLastError();
    if (c.Path == scratch.Path()) {
      char byte;
      DWORD moved = 7;
      // Refused for both directory rows, even the one opened with GENERIC_READ: that access opens
      // the directory but does not make it readable as a file.
      EXPECT_FALSE(ReadFile(handle, &byte, 1, &moved, nullptr)) << c.Name;
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.Name;
      EXPECT_FALSE(WriteFile(handle, "y", 1, &moved, nullptr)) << c.Name;
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.Name;
      EXPECT_EQ(GetFileType(handle), DWORD{FILE_TYPE_UNKNOWN}) << c.Name;
    }
    CloseHandle(handle);
  }
  EXPECT_EQ(ReadWhole(file), "x");
}

TEST(PlatformFilesCreateFile, InjectedFaultsFailBeforeAnyWork) {
  ScratchDirectory scratch;
  std::string path = scratch / "never";
  std::u16string wide = Wide(path);
  // A skip of 1 lets the first call through and fails the second, so the test sees both a normal
  // open and the fault.
  ASSERT_TRUE(InjectFault("CreateFileA", 1, ERROR_TOO_MANY_OPEN_FILES));
  HANDLE first = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << "the first call is skipped";
  EXPECT_TRUE(CloseHandle(first));
  // With the file gone, CREATE_NEW would succeed again, so the next failure can come only from the
  // fault.
  unlink(path.c_str());
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
  ASSERT_TRUE(InjectFault("CreateFileW", 0, ERROR_DISK_FULL));
  EXPECT_EQ(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // Neither failed call may have created the file, which shows that the fault strikes before the
  // file system is touched.
  EXPECT_FALSE(Exists(path));
  ClearFaults();
}

// Opens an existing file for reading only. The caller owns the handle and must close it; on
// failure it is INVALID_HANDLE_VALUE.
HANDLE OpenToRead(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A file created with a template takes the template's permission bits, but
// only its owner may write it; the umask narrows neither this nor 0600.
TEST(PlatformFilesCreateFile, ATemplateGivesItsModeNarrowedToOwnerWritable) {
  struct Case {
    mode_t Template;
    mode_t Created;
  } cases[] = {{0750, 0750}, {0644, 0644}, {0666, 0644}, {0777, 0755}, {04755, 0755}, {02775, 0755},
               {0400, 0400}, {0000, 0000}};
  ScratchDirectory scratch;
  // A mask harsh enough to show if it were applied: it would cut 0600 to 0400 and 0750 to 0500.
  mode_t previousMask = umask(0277);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.Template);
    std::string model = scratch / "model";
    // The model is opened while it is 0600 and gets the tested mode only afterwards. Opening it at
    // 0000 would be refused to an ordinary user, while a handle that is already open stays usable.
    WriteWhole(model, "model", 0600);
    HANDLE templateFile = OpenToRead(model);
    ASSERT_NE(templateFile, INVALID_HANDLE_VALUE);
    ASSERT_EQ(chmod(model.c_str(), c.Template), 0);
    std::string created = scratch / "created";
    HANDLE file = CreateFileA(created.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, templateFile);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    DWORD written = 0;
    // Access is settled when the file is opened, so this handle can write even though the file's
    // mode is 0400 or 0000.
    EXPECT_TRUE(WriteFile(file, "new", 3, &written, nullptr)) << "the creator writes whatever the mode";
    EXPECT_EQ(ModeOf(created), c.Created);
    CloseHandle(file);
    CloseHandle(templateFile);
    // Both names are removed so that the next row's CREATE_NEW finds its name free and the model
    // is made afresh.
    unlink(created.c_str());
    unlink(model.c_str());
  }
  // Without a template, 0600 in spite of the mask.
  HANDLE plain = CreateFileA((scratch / "plain").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ModeOf(scratch / "plain"), 0600u);
  CloseHandle(plain);
  umask(previousMask);
}

TEST(PlatformFilesCreateFile, ATemplateIsIgnoredForAnExistingFileAndRefusedWhenItCannotBeRead) {
  ScratchDirectory scratch;
  WriteWhole(scratch / "model", "model", 0755);
  WriteWhole(scratch / "existing", "old", 0640);
  HANDLE readable = OpenToRead(scratch / "model");
  HANDLE writeOnly = CreateFileA((scratch / "model").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Opened and closed at once to get a handle value that was valid and no longer is.
  HANDLE closed = OpenToRead(scratch / "model");
  ASSERT_TRUE(CloseHandle(closed));
  // The model is 0755 and the existing file 0640. OPEN_ALWAYS finds the file, so the template has
  // no say and the mode stays 0640.
  HANDLE existing =
      CreateFileA((scratch / "existing").c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, readable);
  ASSERT_NE(existing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ModeOf(scratch / "existing"), 0640u);
  CloseHandle(existing);
  struct Case {
    const char* Name;
    HANDLE Template;
    DWORD Error;
  } cases[] = {{"write-only template", writeOnly, ERROR_ACCESS_DENIED},
               {"closed template", closed, ERROR_INVALID_HANDLE}};
  // Once a file has to be created, an unusable template fails the whole call; the file is not
  // created with a default mode instead.
  for (const Case& c : cases) {
    EXPECT_EQ(CreateFileA((scratch / "new").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, c.Template),
              INVALID_HANDLE_VALUE)
        << c.Name;
    EXPECT_EQ(GetLastError(), c.Error) << c.Name;
    EXPECT_FALSE(Exists(scratch / "new")) << c.Name << ": nothing created";
  }
  CloseHandle(readable);
  CloseHandle(writeOnly);
}

// The open never waits for a FIFO's other end (the opening thread is
// watched, never timed); the handle then says what it is, and reads block
// as they always do.
TEST(PlatformFilesCreateFile, OpensWithoutWaitingAndTellsTheFileType) {
  ScratchDirectory scratch;
  std::string fifo = scratch / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteWhole(scratch / "file", "x");
  HANDLE pipe = INVALID_HANDLE_VALUE;
  const bool returned = test_support::ReturnsWithoutBlockingInOpen(
      [&] { pipe = OpenToRead(fifo); },
      [&] { close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });  // frees a blocked open
  EXPECT_TRUE(returned) << "opening a FIFO without a writer waited";
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  HANDLE file = OpenToRead(scratch / "file");
  HANDLE device = OpenToRead("/dev/null");
  struct Case {
    const char* Name;
    HANDLE Handle;
    DWORD Type;
    DWORD Error;
  } cases[] = {
      {"regular file", file, FILE_TYPE_DISK, ERROR_SUCCESS},
      {"FIFO", pipe, FILE_TYPE_PIPE, ERROR_SUCCESS},
      {"character device", device, FILE_TYPE_CHAR, ERROR_SUCCESS},
      {"null handle", nullptr, FILE_TYPE_UNKNOWN, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // The null handle also gives FILE_TYPE_UNKNOWN, so callers need the last error to tell the
    // cases apart. The value set here shows that GetFileType resets it to ERROR_SUCCESS when it
    // succeeds.
    SetLastError(12345);
    EXPECT_EQ(GetFileType(c.Handle), c.Type) << c.Name;
    EXPECT_EQ(GetLastError(), c.Error) << c.Name;
  }
  // The FIFO's handle blocks like any other: a read waits for the writer,
  // which writes only once the reading thread sleeps in its read.
  int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // 0 means that the reader has not started yet; the loop below must not look up a thread before
  // it has an id.
  std::atomic<pid_t> readerThread{0};
  char buffer[8] = {};
  DWORD got = 0;
  BOOL read = FALSE;
  std::thread reader([&] {
    readerThread = test_support::CurrentThreadId();
    read = ReadFile(pipe, buffer, sizeof buffer, &got, nullptr);
  });
  for (;;) {
    const pid_t thread = readerThread.load();
    const test_support::ThreadView view = thread != 0 ? test_support::ViewThread(thread) : test_support::ThreadView{};
    // Both conditions are needed: a thread may sleep for other reasons, and it may be inside a
    // read without having blocked. Only together do they show that it waits for data, so writing
    // earlier would prove nothing.
    if (view.Sleeping && view.SystemCall == SYS_read) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(write(writer, "late", 4), 4);
  close(writer);
  // read, got and buffer are plain variables written by the other thread; the join makes it
  // correct to look at them here, and to close the pipe's handle afterwards.
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(std::string(buffer, got), "late");
  for (HANDLE handle : {pipe, file, device}) CloseHandle(handle);
}

}  // namespace
