// Handles: reading and writing through them, closing each kind once, and
// refusing handles that name nothing live.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform_files/test_files.h"

namespace {

using namespace platform_files_test;

HANDLE OpenForWriting(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
}

TEST(PlatformFilesHandles, LargeWriteAndReadBackWholeAndAtTheEnd) {
  ScratchDirectory scratch;
  std::string path = scratch / "big.bin";
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  HANDLE file = OpenForWriting(path);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  EXPECT_EQ(written, data.size());
  ASSERT_TRUE(WriteFile(file, "", 0, nullptr, nullptr)) << "an empty write with no count is fine";
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWhole(path), data);

  HANDLE reader =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::string back(data.size() + 100, '\0');
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(reader, back.data(), static_cast<DWORD>(back.size()), &got, nullptr));
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(back.substr(0, got), data);
  ASSERT_TRUE(ReadFile(reader, back.data(), 10, &got, nullptr)) << "the end of the file is no error";
  EXPECT_EQ(got, 0u);
  DWORD unused = 77;
  EXPECT_FALSE(WriteFile(reader, "x", 1, &unused, nullptr)) << "a read-only handle cannot write";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(unused, 0u);
  EXPECT_TRUE(CloseHandle(reader));
}

TEST(PlatformFilesHandles, HandlesThatNameNothingLiveAreRefused) {
  ScratchDirectory scratch;
  HANDLE file = OpenForWriting(scratch / "f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(file));
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  int onTheStack = 0x4B4F424A;  // even a pointer at the magic value is not a handle
  struct Case {
    const char* Name;
    HANDLE Handle;
  };
  const Case cases[] = {
      {"closed file", file},          {"null", nullptr},
      {"stack address", &onTheStack}, {"small number", reinterpret_cast<HANDLE>(uintptr_t{3})},
      {"process handle", process},
  };
  char buffer[4];
  DWORD count;
  for (const Case& c : cases) {
    EXPECT_FALSE(WriteFile(c.Handle, "x", 1, &count, nullptr)) << c.Name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.Name;
    EXPECT_FALSE(ReadFile(c.Handle, buffer, 1, &count, nullptr)) << c.Name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.Name;
    if (c.Handle == process) continue;
    EXPECT_FALSE(CloseHandle(c.Handle)) << c.Name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.Name;
  }
  EXPECT_TRUE(CloseHandle(process));
  EXPECT_FALSE(CloseHandle(process)) << "a process handle closes once too";
  EXPECT_TRUE(CloseHandle(GetCurrentProcess())) << "the pseudo handle closes without effect";
}

TEST(PlatformFilesHandles, ConcurrentClosesOfOneHandleFreeItOnce) {
  ScratchDirectory scratch;
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    HANDLE file = OpenForWriting(scratch / "shared");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::atomic<int> ready{0};
    std::atomic<int> closed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        if (CloseHandle(file)) closed.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(closed.load(), 1) << "round " << round;
  }
}

// A file-size limit makes the kernel write part of a request and refuse the
// rest: the write loop must carry on after the short write, then report the
// bytes that did land and a full disk. A copy under the same limit fails
// without touching its target.
TEST(PlatformFilesHandles, ShortWriteThenFullDiskUnderAFileSizeLimit) {
  ScratchDirectory scratch;
  std::string data(10000, 'w');
  WriteWhole(scratch / "big-source", data);
  WriteWhole(scratch / "target", "old target");
  const char* failed = FailedCheckInChild([&]() -> const char* {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit";
    HANDLE file = OpenForWriting(scratch / "limited");
    if (file == INVALID_HANDLE_VALUE) return "open";
    DWORD written = 0;
    if (WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr))
      return "write succeeded";
    if (GetLastError() != ERROR_DISK_FULL) return "write error is not ERROR_DISK_FULL";
    if (written != 4096) return "written is not the 4096 bytes that landed";
    CloseHandle(file);
    std::u16string source = Wide(scratch / "big-source");
    std::u16string target = Wide(scratch / "target");
    if (CopyFileW(source.c_str(), target.c_str(), FALSE)) return "copy succeeded";
    if (GetLastError() != ERROR_DISK_FULL) return "copy error is not ERROR_DISK_FULL";
    return nullptr;
  });
  EXPECT_TRUE(failed == nullptr) << "in the child: " << failed;
  EXPECT_EQ(ReadWhole(scratch / "limited"), std::string(4096, 'w'));
  EXPECT_EQ(ReadWhole(scratch / "target"), "old target");
  std::vector<std::string> names = FilesIn(scratch.Path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big-source", "limited", "target"})) << "no temporary file left";
}

TEST(PlatformFilesHandles, InjectedWriteFaultWritesNothing) {
  ScratchDirectory scratch;
  std::string path = scratch / "f";
  HANDLE file = OpenForWriting(path);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(InjectFault("WriteFile", 0, ERROR_DISK_FULL));
  DWORD written = 5;
  EXPECT_FALSE(WriteFile(file, "abc", 3, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(WriteFile(file, "def", 3, &written, nullptr)) << "a fault fires once";
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWhole(path), "def");
  ClearFaults();
}

TEST(PlatformFilesHandles, OverlappedAndNullBuffersAreRefused) {
  ScratchDirectory scratch;
  HANDLE file = OpenForWriting(scratch / "f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char overlapped[32] = {};
  DWORD count;
  EXPECT_FALSE(WriteFile(file, "abc", 3, &count, overlapped));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WriteFile(file, nullptr, 3, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReadFile(file, nullptr, 3, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWhole(scratch / "f"), "");
}

// Closing a handle while another thread reads through it: as on the
// platform, the read in progress finishes on the file it started on. The
// reader here waits on a named pipe, so its read spans the close; the
// descriptor number the close would free is taken at once by another file,
// which the read must never reach. Every interleaving of the two threads
// lands on a fixed point: the reader has taken the pipe's bytes and waits
// for more.
TEST(PlatformFilesHandles, CloseDuringAReadLetsTheReadFinishOnItsOwnFile) {
  ScratchDirectory scratch;
  std::string fifo = scratch / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read-write, so that opening the reading end below does not wait for a writer.
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  HANDLE reading = CreateFileA(fifo.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reading, INVALID_HANDLE_VALUE);
  std::string decoy = scratch / "decoy";
  WriteWhole(decoy, "BBBBBBBBBB");

  char buffer[10] = {};
  DWORD got = 0;
  BOOL read = FALSE;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    read = ReadFile(reading, buffer, sizeof buffer, &got, nullptr);
    done.store(true);
  });
  ASSERT_EQ(write(writer, "AAAAA", 5), 5);
  int waiting = 1;
  while (waiting > 0) {  // until the reader has taken the first bytes
    ASSERT_EQ(ioctl(writer, FIONREAD, &waiting), 0);
    std::this_thread::yield();
  }
  EXPECT_TRUE(CloseHandle(reading));
  int other = open(decoy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(write(writer, "C", 1), 1);
  waiting = 1;
  while (waiting > 0 && !done.load()) {  // a read gone astray may be over already
    ASSERT_EQ(ioctl(writer, FIONREAD, &waiting), 0);
    std::this_thread::yield();
  }
  close(writer);  // the pipe's end of file finishes the read
  reader.join();
  close(other);
  EXPECT_TRUE(read) << ErrorName(GetLastError());
  EXPECT_EQ(std::string(buffer, got), "AAAAAC");
}

std::atomic<int> gFileSizeSignals{0};
void CountFileSizeSignal(int) { gFileSizeSignals.fetch_add(1); }

// Past the file-size limit the kernel sends SIGXFSZ, whose default action
// ends the process. Whatever the process does with the signal (nothing,
// or a handler of its own), a write and a copy past the limit fail with
// ERROR_DISK_FULL like a full disk, no signal arrives, and none is left
// pending to strike later.
TEST(PlatformFilesHandles, WritesPastTheFileSizeLimitFailWithoutTheSignal) {
  for (bool handler : {false, true}) {
    SCOPED_TRACE(handler ? "a handler of the process's own" : "the default action");
    ScratchDirectory scratch;
    std::string data(10000, 'w');
    WriteWhole(scratch / "big-source", data);
    WriteWhole(scratch / "target", "old target");
    const char* failed = FailedCheckInChild([&]() -> const char* {
      std::signal(SIGXFSZ, handler ? CountFileSizeSignal : SIG_DFL);
      struct rlimit limit = {4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit";
      HANDLE file = OpenForWriting(scratch / "limited");
      if (file == INVALID_HANDLE_VALUE) return "open";
      DWORD written = 0;
      if (WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr))
        return "write succeeded";
      if (GetLastError() != ERROR_DISK_FULL) return "write error is not ERROR_DISK_FULL";
      if (written != 4096) return "written is not the 4096 bytes that landed";
      if (WriteFile(file, "x", 1, &written, nullptr) || GetLastError() != ERROR_DISK_FULL)
        return "a write wholly past the limit did not fail with ERROR_DISK_FULL";
      CloseHandle(file);
      std::u16string source = Wide(scratch / "big-source");
      std::u16string target = Wide(scratch / "target");
      if (CopyFileW(source.c_str(), target.c_str(), FALSE)) return "copy succeeded";
      if (GetLastError() != ERROR_DISK_FULL) return "copy error is not ERROR_DISK_FULL";
      sigset_t pending;
      if (sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ)) return "a SIGXFSZ is left pending";
      if (gFileSizeSignals.load() != 0) return "the handler was called";
      return nullptr;
    });
    EXPECT_TRUE(failed == nullptr) << "in the child: " << failed;
    EXPECT_EQ(ReadWhole(scratch / "limited"), std::string(4096, 'w'));
    EXPECT_EQ(ReadWhole(scratch / "target"), "old target");
  }
}

TEST(PlatformFilesHandles, FlushFileBuffersWritesThroughAndRefusesWhatIsNoFile) {
  ScratchDirectory scratch;
  HANDLE file = OpenForWriting(scratch / "f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
  EXPECT_TRUE(FlushFileBuffers(file));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWhole(scratch / "f"), "abc");
  EXPECT_FALSE(FlushFileBuffers(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FlushFileBuffers(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(InjectFault("FlushFileBuffers", 0, ERROR_WRITE_FAULT));
  HANDLE again = OpenForWriting(scratch / "g");
  EXPECT_FALSE(FlushFileBuffers(again));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
  CloseHandle(again);
  ClearFaults();
}

}  // namespace
