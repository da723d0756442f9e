// Concurrent updates from separate processes and threads: none is lost.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "registry/registry_test_support.h"

namespace {

using RegistryConcurrencyTest = RegistryTest;

constexpr int kPerWriter = 200;

// Sets kPerWriter values "<prefix><i>" = i; true when every call succeeded.
bool WriteValues(const std::string& prefix) {
  // Each writer opens its own handle, so the forked children and the threads share no HKEY;
  // whoever comes first creates the key and the others open it.
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = true;
  for (DWORD i = 0; i < kPerWriter; ++i) {
    std::string name = prefix + std::to_string(i);
    // The &= keeps the loop going after a failed call, so one error still fails the result but the
    // remaining values are written.
    ok &= RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4) ==
          ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return ok;
}

// Needs a key holding nothing but these writers' values: two prefixes must give exactly 2 * 200 =
// 400, so a lost or a stray value shows in the count before each one is read back.
void ExpectAllValues(const std::vector<std::string>& prefixes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &key), 0);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(values, prefixes.size() * kPerWriter);
  for (const std::string& prefix : prefixes) {
    for (DWORD i = 0; i < kPerWriter; ++i) {
      std::string name = prefix + std::to_string(i);
      // ~0u is no value a writer stores (0 to 199), so a read that succeeds without filling the
      // buffer still fails the comparison.
      DWORD read = ~0u, size = 4;
      ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(&read), &size),
                ERROR_SUCCESS)
          << name;
      EXPECT_EQ(read, i) << name;
    }
  }
  RegCloseKey(key);
}

TEST_F(RegistryConcurrencyTest, TwoProcessesWritingOneKeyLoseNothing) {
  const std::vector<std::string> prefixes = {"first-", "second-"};
  std::vector<pid_t> children;
  for (const std::string& prefix : prefixes) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips destructors, so the child cannot remove the sandbox its parent still uses; the
    // exit code carries its result back.
    if (child == 0) _exit(WriteValues(prefix) ? 0 : 1);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectAllValues(prefixes);
  for (const std::string& name : FilesIn(StoreDir)) {
    EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  }
}

TEST_F(RegistryConcurrencyTest, ThreadsOfOneProcessWritingOneKeyLoseNothing) {
  const std::vector<std::string> prefixes = {"a-", "b-", "c-"};
  std::vector<std::thread> threads;
  bool ok[3] = {};
  for (size_t i = 0; i < prefixes.size(); ++i) {
    // i is captured by value because the loop changes it; each thread writes its own element of
    // ok, read only after the joins.
    threads.emplace_back([&, i] { ok[i] = WriteValues(prefixes[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (bool each : ok) EXPECT_TRUE(each);
  ExpectAllValues(prefixes);
}

}  // namespace
