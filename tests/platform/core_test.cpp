// The thread's last error, error names, critical sections, process identity
// and atomic counters.
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/strings.h"
#include "platform/sync.h"

namespace {

TEST(PlatformErrorNameTest, EveryCodeOfTheLayerHasItsName) {
#define NAME_CASE(code) {code, #code}
  const struct {
    DWORD Code;
    const char* Name;
  } cases[] = {
      NAME_CASE(ERROR_SUCCESS), NAME_CASE(ERROR_INVALID_FUNCTION), NAME_CASE(ERROR_FILE_NOT_FOUND),
      NAME_CASE(ERROR_PATH_NOT_FOUND), NAME_CASE(ERROR_TOO_MANY_OPEN_FILES), NAME_CASE(ERROR_ACCESS_DENIED),
      NAME_CASE(ERROR_INVALID_HANDLE), NAME_CASE(ERROR_NOT_ENOUGH_MEMORY), NAME_CASE(ERROR_BAD_FORMAT),
      NAME_CASE(ERROR_INVALID_DATA), NAME_CASE(ERROR_OUTOFMEMORY), NAME_CASE(ERROR_NO_MORE_FILES),
      NAME_CASE(ERROR_NOT_READY),
      NAME_CASE(ERROR_BAD_LENGTH), NAME_CASE(ERROR_WRITE_FAULT), NAME_CASE(ERROR_READ_FAULT),
      NAME_CASE(ERROR_SHARING_VIOLATION), NAME_CASE(ERROR_LOCK_VIOLATION), NAME_CASE(ERROR_HANDLE_EOF),
      NAME_CASE(ERROR_NOT_SUPPORTED), NAME_CASE(ERROR_FILE_EXISTS), NAME_CASE(ERROR_INVALID_PARAMETER),
      NAME_CASE(ERROR_BROKEN_PIPE), NAME_CASE(ERROR_BUFFER_OVERFLOW), NAME_CASE(ERROR_DISK_FULL),
      NAME_CASE(ERROR_CALL_NOT_IMPLEMENTED), NAME_CASE(ERROR_INSUFFICIENT_BUFFER), NAME_CASE(ERROR_INVALID_NAME),
      NAME_CASE(ERROR_MOD_NOT_FOUND), NAME_CASE(ERROR_PROC_NOT_FOUND), NAME_CASE(ERROR_DIR_NOT_EMPTY),
      NAME_CASE(ERROR_BAD_PATHNAME), NAME_CASE(ERROR_ALREADY_EXISTS), NAME_CASE(ERROR_BAD_EXE_FORMAT),
      NAME_CASE(ERROR_FILENAME_EXCED_RANGE), NAME_CASE(ERROR_MORE_DATA), NAME_CASE(ERROR_NO_MORE_ITEMS),
      NAME_CASE(ERROR_INVALID_ADDRESS), NAME_CASE(ERROR_NOACCESS), NAME_CASE(ERROR_BADDB), NAME_CASE(ERROR_BADKEY),
      NAME_CASE(ERROR_CANTOPEN), NAME_CASE(ERROR_CANTREAD), NAME_CASE(ERROR_CANTWRITE),
      NAME_CASE(ERROR_REGISTRY_CORRUPT), NAME_CASE(ERROR_KEY_DELETED), NAME_CASE(ERROR_NO_UNICODE_TRANSLATION),
      NAME_CASE(ERROR_DLL_INIT_FAILED), NAME_CASE(ERROR_NOT_FOUND), NAME_CASE(ERROR_UNKNOWN_PORT),
      NAME_CASE(ERROR_INVALID_PRINTER_NAME), NAME_CASE(ERROR_RESOURCE_DATA_NOT_FOUND),
      NAME_CASE(ERROR_RESOURCE_TYPE_NOT_FOUND), NAME_CASE(RPC_S_SERVER_UNAVAILABLE),
  };
#undef NAME_CASE
  for (const auto& c : cases) {
    ASSERT_NE(ErrorName(c.Code), nullptr) << c.Name;
    EXPECT_STREQ(ErrorName(c.Code), c.Name);
  }
  EXPECT_EQ(ErrorName(NO_ERROR), std::string("ERROR_SUCCESS"));
  for (DWORD unknown : {7u, 9999u, 0xFFFFFFFFu}) EXPECT_EQ(ErrorName(unknown), nullptr) << unknown;
}

// First checks that threads don't see each other's value, then that a loaded module and this
// program use the same storage for one thread.
TEST(PlatformLastErrorTest, EachThreadHasItsOwnAndModulesShareIt) {
  constexpr int kThreads = 8;
  std::mutex lock;
  std::condition_variable allSet;
  int setCount = 0;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The values 1000 to 1007 differ per thread, so reading a neighbour's value shows up.
      SetLastError(1000u + static_cast<DWORD>(t));
      {
        // Every thread has set its value before any reads its own back.
        std::unique_lock<std::mutex> held(lock);
        if (++setCount == kThreads) allSet.notify_all();
        // Without this meeting point the threads could run one after another, and a single shared
        // variable would pass the test. The predicate also covers the last thread, which finds the
        // count complete and doesn't wait.
        allSet.wait(held, [&] { return setCount == kThreads; });
      }
      // Counted in an atomic and checked once after the joins, since several threads may fail at
      // the same time.
      if (GetLastError() != 1000u + static_cast<DWORD>(t)) ++wrong;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  // A value a module sets is the value this program reads.
  std::u16string path = u"" PORTSHIM_FIXTURE_DIR "/search_probe.so";
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  auto setFromModule = reinterpret_cast<void (*)(DWORD)>(GetProcAddress(module, "ProbeSetLastError"));
  ASSERT_NE(setFromModule, nullptr);
  setFromModule(ERROR_UNKNOWN_PORT);
  // Read straight after the module's call, before FreeLibrary gets a chance to change the value.
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PORT);
  FreeLibrary(module);
}

TEST(PlatformCriticalSectionTest, OwnerReentersAndOthersWaitUntilTheLastLeave) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));  // the owner again: depth 2
  // Tries from a new thread, because the owning thread would always get in. A successful try is
  // undone in that same thread, or the section would stay held by a thread that has ended.
  auto otherTries = [&] {
    BOOL got = FALSE;
    std::thread other([&] {
      got = TryEnterCriticalSection(&section);
      if (got) LeaveCriticalSection(&section);
    });
    other.join();
    return got;
  };
  EXPECT_FALSE(otherTries());
  LeaveCriticalSection(&section);
  EXPECT_FALSE(otherTries());  // still held once
  LeaveCriticalSection(&section);
  // Two entries need two leaves: the plain one and the successful try each count.
  EXPECT_TRUE(otherTries());
  DeleteCriticalSection(&section);
}

TEST(PlatformCriticalSectionTest, ExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  long counter = 0;  // unprotected but for the section
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&section);
        // Entering twice puts re-entry under contention as well: the first leave must not let
        // another thread in.
        EnterCriticalSection(&section);
        // Read and write are separate steps so that a broken lock loses updates. With exclusion
        // the total is 8 * 20000 = 160000.
        long seen = counter;
        counter = seen + 1;
        LeaveCriticalSection(&section);
        LeaveCriticalSection(&section);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  DeleteCriticalSection(&section);
}

// Shared holders overlap: a second reader gets in while the first holds the
// lock (were it exclusive, the second would wait for ever and the test time
// out). An exclusive holder sees no one else, and a waiting writer is not
// starved by readers that keep arriving.
TEST(PlatformSRWLockTest, ReadersShareWritersExcludeAndWritersAreNotStarved) {
  static SRWLOCK staticLock = SRWLOCK_INIT;
  SRWLOCK dynamicLock;
  InitializeSRWLock(&dynamicLock);
  // The same checks run on a lock set up by the static initialiser and on one set up at run time.
  for (SRWLOCK* lock : {&staticLock, &dynamicLock}) {
    std::atomic<bool> firstIn{false};
    std::atomic<bool> secondIn{false};
    std::thread first([&] {
      AcquireSRWLockShared(lock);
      firstIn = true;
      while (!secondIn.load()) std::this_thread::yield();
      ReleaseSRWLockShared(lock);
    });
    std::thread second([&] {
      while (!firstIn.load()) std::this_thread::yield();
      AcquireSRWLockShared(lock);
      secondIn = true;
      ReleaseSRWLockShared(lock);
    });
    first.join();
    second.join();

    // Raised and lowered only while a shared hold is in place, so a writer that sees a value other
    // than zero has got in beside a reader.
    std::atomic<int> readersInside{0};
    std::atomic<bool> writerSawReaders{false};
    std::atomic<bool> stop{false};
    long guarded = 0;
    std::vector<std::thread> readers;
    // Four readers that yield inside the lock make it likely that some shared hold is in place
    // whenever the writer asks.
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        while (!stop.load()) {
          AcquireSRWLockShared(lock);
          readersInside.fetch_add(1);
          std::this_thread::yield();
          readersInside.fetch_sub(1);
          ReleaseSRWLockShared(lock);
        }
      });
    }
    std::thread writer([&] {
      for (int i = 0; i < 200; ++i) {
        AcquireSRWLockExclusive(lock);
        if (readersInside.load() != 0) writerSawReaders = true;
        // A plain long is enough: one thread writes it, and it is read after that thread is
        // joined.
        ++guarded;
        ReleaseSRWLockExclusive(lock);
      }
    });
    writer.join();  // finishes although the readers never pause
    // Set only once the writer is done, so the readers compete with it through all 200 rounds.
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(guarded, 200);
    EXPECT_FALSE(writerSawReaders.load());
  }
}

TEST(PlatformInterlockedTest, CountersAreAtomicAndReturnTheRightValues) {
  LONG volatile value = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each round adds one net, 8 * 50000 = 400000 in all; a lost step in either direction
      // changes the total.
      for (int i = 0; i < kRounds; ++i) {
        InterlockedIncrement(&value);
        InterlockedIncrement(&value);
        InterlockedDecrement(&value);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(value, kThreads * kRounds);

  LONG volatile target = 5;
  // Increment and decrement answer the new value, while the two exchanges below answer the old
  // one.
  EXPECT_EQ(InterlockedIncrement(&target), 6);
  EXPECT_EQ(InterlockedDecrement(&target), 5);
  EXPECT_EQ(InterlockedExchange(&target, 9), 5);
  EXPECT_EQ(InterlockedCompareExchange(&target, 1, 4), 9);  // no match: unchanged
  EXPECT_EQ(target, 9);
  // A match answers the old value too, so a caller learns of success by comparing the answer with
  // the value it expected.
  EXPECT_EQ(InterlockedCompareExchange(&target, 1, 9), 9);
  EXPECT_EQ(target, 1);
}

TEST(PlatformProcessTest, IdentityAndHandles) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  // The current process is a fixed pseudo handle, not one that was opened.
  EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(intptr_t{-1}));
  DWORD mainThread = GetCurrentThreadId();
  EXPECT_EQ(mainThread, static_cast<DWORD>(syscall(SYS_gettid)));
  DWORD otherThread = 0;
  // The main thread is still alive here, so its id cannot have been given to the new thread.
  std::thread([&] { otherThread = GetCurrentThreadId(); }).join();
  EXPECT_NE(otherThread, mainThread);

  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(CloseHandle(process));
  // Cleared so that the error checked below must come from the failing call.
  SetLastError(ERROR_SUCCESS);
  // An id other than this process's own is expected to be refused as a bad parameter.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId() + 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
