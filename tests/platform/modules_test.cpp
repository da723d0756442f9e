// Loading, naming and unloading real shared libraries.
#include <atomic>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "platform/debugger.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/memory.h"
#include "platform/modules.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using test_support::ReadAll;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::WriteAll;

// These strings are initialised from top to bottom, so this one must stay above the paths built
// from it.
const std::string kFixtures = PORTSHIM_FIXTURE_DIR;
// This library and the next share a file name but answer ProbeIdentity differently,
// "beside-executable" here and "loader-path" there, which shows the copy that was loaded.
const std::string kNearProbe = kFixtures + "/search_probe.so";
const std::string kFarProbe = kFixtures + "/elsewhere/search_probe.so";
const std::string kOnlyFarProbe = kFixtures + "/elsewhere/only_elsewhere.so";

// Each byte becomes one UTF-16 unit, which is right for ASCII text only, so fixture paths and
// names must be ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Asks the dynamic loader directly, which gives a load address to compare with the layer's
// handles. Failure gives 0, and callers have already ruled out a null handle, so it cannot match.
uintptr_t DladdrBase(const void* address) {
  Dl_info info;
  return dladdr(address, &info) != 0 ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
}

// ---- search order: a program in the fixture directory loads by name ----

// The probe's standard output without its last newline. Its environment is
// the library path that names the other directory and nothing else, so no
// setting this process was given changes what the probe's search finds.
std::string RunLoadProbe(const std::string& name) {
  test_support::RunOptions options;
  options.ClearEnvironment = true;
  options.Env = {{"LD_LIBRARY_PATH", kFixtures + "/elsewhere"}};
  options.SplitStreams = true;
  test_support::ProcessResult probe = RunProgram({kFixtures + "/platform_load_probe", name}, options);
  if (probe.ExitStatus != 0) return "probe failed";
  std::string output = probe.Output;
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

struct SearchCase {
  const char* Name;
  std::string Expected;
};

TEST(PlatformModuleSearchTest, BareNameIsLookedForBesideTheExecutableFirst) {
  // Error 126 in the last row is ERROR_MOD_NOT_FOUND, printed by the probe as a number.
  const SearchCase cases[] = {
      // Both copies are findable; the one beside the program wins.
      {"search_probe.so", "beside-executable " + kNearProbe},
      // Not beside the program: the loader's own search finds it.
      {"only_elsewhere.so", "loader-path " + kOnlyFarProbe},
      // A path is taken as it is.
      {kFarProbe.c_str(), "loader-path " + kFarProbe},
      {"no_such_probe.so", "error 126"},
  };
  // Each row starts a new process, so a library loaded for one name cannot answer for the next.
  for (const SearchCase& c : cases) EXPECT_EQ(RunLoadProbe(c.Name), c.Expected) << c.Name;
}

// ---- load failures ----

struct LoadErrorCase {
  const char* What;
  std::string Name;
  DWORD Error;
};

class PlatformLoadErrorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ready());
    ASSERT_TRUE(WriteAll(dir_ / "text.so", "not a library\n"));
    // The first 64 bytes of a real library: an ELF header and nothing else.
    ASSERT_TRUE(WriteAll(dir_ / "truncated.so", ReadAll(kNearProbe).substr(0, 64)));
    mkdir((dir_ / "directory.so").c_str(), 0700);
  }
  TempDir dir_{"platform-test"};
};

TEST_F(PlatformLoadErrorTest, EachKindOfFailureHasItsCodeAndLosesNothing) {
  HMODULE kept = LoadLibraryW(Wide(kNearProbe).c_str());
  ASSERT_NE(kept, nullptr);
  char exe[4096];
  ASSERT_GT(GetModuleFileNameA(nullptr, exe, sizeof(exe)), 0u);
  const LoadErrorCase cases[] = {
      {"missing path", dir_ / "absent.so", ERROR_MOD_NOT_FOUND},
      {"missing bare name", "platform_absent_module.so", ERROR_MOD_NOT_FOUND},
      {"empty name", "", ERROR_MOD_NOT_FOUND},
      {"text file", dir_ / "text.so", ERROR_BAD_EXE_FORMAT},
      {"truncated library", dir_ / "truncated.so", ERROR_BAD_EXE_FORMAT},
      {"directory", dir_ / "directory.so", ERROR_BAD_EXE_FORMAT},
      {"executable", exe, ERROR_BAD_EXE_FORMAT},
      {"missing import", kFixtures + "/unresolved.so", ERROR_PROC_NOT_FOUND},
      {"missing dependency", kFixtures + "/needs_gone.so", ERROR_MOD_NOT_FOUND},
      {"name too long", "/" + std::string(5000, 'x'), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const LoadErrorCase& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(Wide(c.Name).c_str()), nullptr) << c.What;
    EXPECT_EQ(GetLastError(), c.Error) << c.What;
    EXPECT_EQ(LoadLibraryA(c.Name.c_str()), nullptr) << c.What;
    EXPECT_EQ(GetLastError(), c.Error) << c.What;
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The module loaded before still answers, with its one reference.
  EXPECT_NE(GetProcAddress(kept, "ProbeIdentity"), nullptr);
  EXPECT_TRUE(FreeLibrary(kept));
  EXPECT_FALSE(IsFileMappedInProcess(kNearProbe.c_str()));
}

TEST(PlatformModuleFaultTest, InjectedLoadFailureLoadsNothingAndTheNextLoadWorks) {
  // The 0 strikes the next call, and the fault is used up by it: the load further down succeeds
  // before ClearFaults runs.
  ASSERT_TRUE(InjectFault("LoadLibraryW", 0, ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(LoadLibraryW(Wide(kNearProbe).c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(IsFileMappedInProcess(kNearProbe.c_str()));
  HMODULE module = LoadLibraryW(Wide(kNearProbe).c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  ClearFaults();
}

// ---- handles, names, references ----

TEST(PlatformModuleHandleTest, HandleIsTheLoadAddressEverywhere) {
  HMODULE module = LoadLibraryW(Wide(kNearProbe).c_str());
  ASSERT_NE(module, nullptr);
  FARPROC function = GetProcAddress(module, "ProbeIdentity");
  ASSERT_NE(function, nullptr);
  // The handle is compared with the address the dynamic loader reports, so it must be the real
  // load address and not a private token.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(module), DladdrBase(reinterpret_cast<void*>(function)));

  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(reinterpret_cast<void*>(function), &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.AllocationBase, static_cast<void*>(module));
  EXPECT_EQ(info.Type, MEM_IMAGE);

  HMODULE fromAddress = nullptr;
  // With the from-address flag the name argument carries an address inside the module. The
  // unchanged-refcount flag adds no reference, so the single FreeLibrary at the end balances the
  // load.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(function), &fromAddress));
  EXPECT_EQ(fromAddress, module);
  EXPECT_EQ(GetModuleHandleW(u"SEARCH_PROBE.so"), module);  // by file name, any case
  EXPECT_EQ(GetModuleHandleW(Wide(kNearProbe).c_str()), module);

  char path[4096];
  // The result counts the characters without the closing NUL.
  EXPECT_EQ(GetModuleFileNameA(module, path, sizeof(path)), kNearProbe.size());
  EXPECT_EQ(path, kNearProbe);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(PlatformModuleHandleTest, ExecutableIsModuleZeroAndItsOwnLoadAddress) {
  HMODULE exe = GetModuleHandleW(nullptr);
  ASSERT_NE(exe, nullptr);
  MEMORY_BASIC_INFORMATION info;
  // Any function of the test program would do here: its address must lead back to the executable's
  // handle.
  ASSERT_EQ(VirtualQuery(reinterpret_cast<void*>(&RunLoadProbe), &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.AllocationBase, static_cast<void*>(exe));
  char byZero[4096], byHandle[4096], real[4096];
  // readlink does not terminate its result, so one byte is kept free for the NUL added below.
  ssize_t length = readlink("/proc/self/exe", real, sizeof(real) - 1);
  ASSERT_GT(length, 0);
  real[length] = '\0';
  ASSERT_GT(GetModuleFileNameA(nullptr, byZero, sizeof(byZero)), 0u);
  ASSERT_GT(GetModuleFileNameA(exe, byHandle, sizeof(byHandle)), 0u);
  EXPECT_STREQ(byZero, real);
  EXPECT_STREQ(byHandle, real);
  HMODULE fromAddress = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&RunLoadProbe), &fromAddress));
  EXPECT_EQ(fromAddress, exe);
}

TEST(PlatformModuleHandleTest, Kernel32NamesThisLayerAndHoldsItsDebuggerCheck) {
  HMODULE layer = GetModuleHandleW(u"KERNEL32.DLL");
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), layer);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(layer), DladdrBase(reinterpret_cast<void*>(&IsDebuggerPresent)));
  // The looked-up function must be the very one this program is linked to, not a second copy.
  auto check = reinterpret_cast<BOOL (*)()>(GetProcAddress(layer, "IsDebuggerPresent"));
  EXPECT_EQ(check, &IsDebuggerPresent);
  SetLastError(ERROR_SUCCESS);
  // A name that differs in one character must not be taken for the layer.
  EXPECT_EQ(GetModuleHandleW(u"kernel33.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// Error is compared only when Found is false, because a successful lookup is not required to touch
// the last error.
struct ProcCase {
  const char* What;
  HMODULE Module;
  LPCSTR Name;
  bool Found;
  DWORD Error;
};

TEST(PlatformModuleProcTest, ExportsAreTheModulesOwnAndFailuresHaveTheirCodes) {
  HMODULE module = LoadLibraryW(Wide(kNearProbe).c_str());
  ASSERT_NE(module, nullptr);
  HMODULE layer = GetModuleHandleW(u"kernel32.dll");
  int local = 0;
  // The ordinal row passes the number 5 where a name pointer belongs, as Windows allows, so it has
  // to be recognised before anything reads it as text. "GetLastError" is found through the layer
  // but refused through the probe, which only depends on it.
  const ProcCase cases[] = {
      {"own export", module, "ProbeIdentity", true, 0},
      {"layer export", layer, "GetLastError", true, 0},
      {"missing export", module, "NoSuchExport", false, ERROR_PROC_NOT_FOUND},
      // Visible through the module's dependencies, but not its own.
      {"dependency's export", module, "GetLastError", false, ERROR_PROC_NOT_FOUND},
      {"ordinal", module, reinterpret_cast<LPCSTR>(uintptr_t{5}), false, ERROR_PROC_NOT_FOUND},
      {"null name", module, nullptr, false, ERROR_INVALID_PARAMETER},
      {"not a module", reinterpret_cast<HMODULE>(&local), "ProbeIdentity", false, ERROR_INVALID_HANDLE},
  };
  for (const ProcCase& c : cases) {
    SetLastError(ERROR_SUCCESS);
    FARPROC found = GetProcAddress(c.Module, c.Name);
    EXPECT_EQ(found != nullptr, c.Found) << c.What;
    if (!c.Found) {
      EXPECT_EQ(GetLastError(), c.Error) << c.What;
    }
  }
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(PlatformModuleFileNameTest, TruncationKeepsSizeMinusOneCharactersAndSaysSo) {
  HMODULE module = LoadLibraryW(Wide(kNearProbe).c_str());
  ASSERT_NE(module, nullptr);
  const DWORD length = static_cast<DWORD>(kNearProbe.size());
  struct SizeCase {
    DWORD Size;
    DWORD Result;
    DWORD Kept;  // characters before the NUL
    bool Cut;
  };
  // A buffer of length + 1 holds the path and its NUL exactly. At length the last character is
  // lost, yet the result is the same number, so only the last error tells the two apart. A size of
  // 5 keeps 4 characters and returns 5.
  const SizeCase cases[] = {
      {length + 10, length, length, false},
      {length + 1, length, length, false},
      {length, length, length - 1, true},
      {5, 5, 4, true},
      {1, 1, 0, true},
  };
  for (const SizeCase& c : cases) {
    char narrow[4096];
    WCHAR wide[4096];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameA(module, narrow, c.Size), c.Result) << c.Size;
    EXPECT_EQ(GetLastError(), c.Cut ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS) << c.Size;
    // Building the string reads up to the NUL, so this also checks that a cut result is
    // terminated.
    EXPECT_EQ(std::string(narrow), kNearProbe.substr(0, c.Kept)) << c.Size;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameW(module, wide, c.Size), c.Result) << c.Size;
    EXPECT_EQ(GetLastError(), c.Cut ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS) << c.Size;
    EXPECT_EQ(std::u16string(wide), Wide(kNearProbe.substr(0, c.Kept))) << c.Size;
  }
  char none[4];
  // With size 0 there is no room even for the NUL. The result is 0, but the code is still the one
  // for a short buffer.
  EXPECT_EQ(GetModuleFileNameA(module, none, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(FreeLibrary(module));
  int local = 0;
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&local), none, sizeof(none)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PlatformModuleReferenceTest, EveryReferenceCountsAndTheLastUnmaps) {
  HMODULE first = LoadLibraryW(Wide(kOnlyFarProbe).c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(LoadLibraryA(kOnlyFarProbe.c_str()), first);
  HMODULE added = nullptr;
  // Without the unchanged-refcount flag this adds a third reference to the two loads above.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCSTR>(GetProcAddress(first, "ProbeIdentity")), &added));
  EXPECT_EQ(added, first);
  HMODULE unchanged = nullptr;
  // This lookup leaves the count alone, so three frees must suffice: the file is still mapped
  // before each of them and gone after the third.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "only_elsewhere.so", &unchanged));
  EXPECT_EQ(unchanged, first);
  for (int reference = 0; reference < 3; ++reference) {
    EXPECT_TRUE(IsFileMappedInProcess(kOnlyFarProbe.c_str())) << reference;
    EXPECT_TRUE(FreeLibrary(first)) << reference;
  }
  EXPECT_FALSE(IsFileMappedInProcess(kOnlyFarProbe.c_str()));
  SetLastError(ERROR_SUCCESS);
  // The handle is now only a stale number, and must be refused like null.
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PlatformModuleReferenceTest, PinnedModuleStaysForEveryFree) {
  // A pinned module cannot be unloaded again. In the test process it would break the tests that
  // expect this file to be unmapped.
  ChildOutcome outcome = RunInChild([] {
    HMODULE module = LoadLibraryW(Wide(kOnlyFarProbe).c_str());
    HMODULE pinned = nullptr;
    if (module == nullptr || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "only_elsewhere.so", &pinned)) return 10;
    if (pinned != module) return 11;
    // Four frees against a single load: each must report success and the library must stay.
    for (int i = 0; i < 4; ++i) {
      if (!FreeLibrary(module)) return 12;
    }
    return IsFileMappedInProcess(kOnlyFarProbe.c_str()) ? 0 : 13;
  });
  ASSERT_TRUE(outcome.Exited);
  EXPECT_EQ(outcome.Code, 0);
}

// The table of modules loaded through the layer has a fixed size. Distinct
// copies of one library fill it; the load that finds it full fails with its
// code and leaves nothing mapped, while a module already in the table still
// counts a reference, and a freed slot takes the refused module.
TEST(PlatformModuleReferenceTest, FullTableRefusesANewModuleAndLosesNothing) {
  TempDir directory("platform-test");
  ASSERT_TRUE(directory.Ready());
  ChildOutcome outcome = RunInChild([&] {
    const std::string image = ReadAll(kOnlyFarProbe);
    if (image.empty()) return 10;
    std::vector<HMODULE> loaded;
    std::string refused;
    for (int copy = 0; copy < 300 && refused.empty(); ++copy) {
      std::string path = directory / ("copy" + std::to_string(copy) + ".so");
      WriteAll(path, image);
      HMODULE module = LoadLibraryA(path.c_str());
      if (module != nullptr) {
        loaded.push_back(module);
        continue;
      }
      if (GetLastError() != ERROR_NOT_ENOUGH_MEMORY) return 11;
      refused = path;
    }
    if (refused.empty() || loaded.empty()) return 12;  // the table never filled
    if (IsFileMappedInProcess(refused.c_str())) return 13;
    if (LoadLibraryA((directory / "copy0.so").c_str()) != loaded[0]) return 14;
    if (!FreeLibrary(loaded[0]) || !FreeLibrary(loaded[0])) return 15;
    HMODULE late = LoadLibraryA(refused.c_str());
    if (late == nullptr || !IsFileMappedInProcess(refused.c_str())) return 16;
    return 0;
  });
  ASSERT_TRUE(outcome.Exited);
  EXPECT_EQ(outcome.Code, 0);
}

TEST(PlatformModuleReferenceTest, GetModuleHandleExRefusesBadArguments) {
  HMODULE module = reinterpret_cast<HMODULE>(1);
  int local = 0;
  // The rows cover an address on the stack, which belongs to no module, a name that is not loaded,
  // two flags that contradict each other, an unknown flag, and a missing place for the result.
  struct ExCase {
    DWORD Flags;
    LPCSTR Name;
    HMODULE* Out;
    DWORD Error;
  } cases[] = {
      {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&local), &module, ERROR_MOD_NOT_FOUND},
      {0, "not_loaded_anywhere.so", &module, ERROR_MOD_NOT_FOUND},
      {GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, &module,
       ERROR_INVALID_PARAMETER},
      {0x100, nullptr, &module, ERROR_INVALID_PARAMETER},
      {0, nullptr, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const ExCase& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetModuleHandleExA(c.Flags, c.Name, c.Out)) << c.Flags;
    EXPECT_EQ(GetLastError(), c.Error) << c.Flags;
  }
}

TEST(PlatformModuleThreadCallsTest, DisablingIsRecordedPerModule) {
  HMODULE layer = GetModuleHandleW(u"kernel32.dll");
  HMODULE exe = GetModuleHandleW(nullptr);
  EXPECT_FALSE(ModuleThreadCallsDisabled(exe));
  EXPECT_TRUE(DisableThreadLibraryCalls(layer));
  // Repeating the call succeeds and changes nothing.
  EXPECT_TRUE(DisableThreadLibraryCalls(layer));
  EXPECT_TRUE(ModuleThreadCallsDisabled(layer));
  EXPECT_FALSE(ModuleThreadCallsDisabled(exe));
  // Null is refused here, although GetModuleHandleW takes it to mean the executable.
  EXPECT_FALSE(DisableThreadLibraryCalls(nullptr));
}

TEST(PlatformModuleThreadTest, ConcurrentLoadsAndFreesKeepTheCountRight) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread pairs every load with a free, 800 pairs in all. The count can drop to zero and
    // rise again at any moment, so loading and unloading race with each other.
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        HMODULE module = LoadLibraryW(Wide(kFarProbe).c_str());
        auto identity = reinterpret_cast<const char* (*)()>(GetProcAddress(module, "ProbeIdentity"));
        if (module == nullptr || identity == nullptr || std::string(identity()) != "loader-path") ++failures;
        if (!FreeLibrary(module)) ++failures;
      }
    });
  }
  // The threads use the counter by reference, so all must have ended before it is read and goes
  // out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
#if !defined(__SANITIZE_THREAD__)
  // The thread sanitizer maps a module's file to symbolise the loader's
  // (suppressed) reports, so the file may stay mapped there.
  EXPECT_FALSE(IsFileMappedInProcess(kFarProbe.c_str()));
#endif
}

TEST(PlatformModuleMappingTest, MappedFilesAreFoundByIdentityNotByName) {
  EXPECT_FALSE(IsFileMappedInProcess(kOnlyFarProbe.c_str()));
  HMODULE module = LoadLibraryW(Wide(kOnlyFarProbe).c_str());
  ASSERT_NE(module, nullptr);
  // Another name for the same file (through a symbolic link) is the same file.
  TempDir dir("platform-test");
  ASSERT_TRUE(dir.Ready());
  std::string link = dir / "alias.so";
  ASSERT_EQ(symlink(kOnlyFarProbe.c_str(), link.c_str()), 0);
  EXPECT_TRUE(IsFileMappedInProcess(link.c_str()));
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(IsFileMappedInProcess(link.c_str()));
  EXPECT_FALSE(IsFileMappedInProcess((dir / "absent").c_str()));
}

}  // namespace
