// The module lifecycle through the entry glue: DllMain at load, and at
// unload or process exit DllMain then the module's exit handlers, newest
// first, exactly once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/dll_entry.h"
#include "platform/modules.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using test_support::ReadLines;

const std::string kModulePath = std::string(PORTSHIM_FIXTURE_DIR) + "/platform_lifecycle.so";

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

template <typename T>
T Export(HMODULE module, const char* name) {
  return reinterpret_cast<T>(GetProcAddress(module, name));
}

// After the detach line, what both endings must show: the handlers newest
// first (the late one, registered by handler 3 while the handlers ran,
// right after it), then the module's static destruction.
const std::vector<std::string> kAfterDetach = {"handler 3", "handler late", "handler 2", "handler 1",
                                               "static destructor"};

class PlatformLifecycleTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ready());
    orderFile_ = dir_ / "order";
  }
  std::vector<std::string> Expected(const char* detachLine) {
    std::vector<std::string> lines = {"attach after static construction", detachLine};
    lines.insert(lines.end(), kAfterDetach.begin(), kAfterDetach.end());
    return lines;
  }
  test_support::TempDir dir_{"platform-test"};  // removed with the order file afterwards
  std::string orderFile_;
};

TEST_F(PlatformLifecycleTest, FreeLibraryDetachesThenRunsHandlersNewestFirstThenUnmaps) {
  ChildOutcome outcome = RunInChild([&] {
    setenv("PLATFORM_TEST_ORDER_FILE", orderFile_.c_str(), 1);
    HMODULE module = LoadLibraryW(Wide(kModulePath).c_str());
    if (module == nullptr) return 10;
    if (Export<HMODULE (*)()>(module, "LifecycleAttachHandle")() != module) return 11;
    if (Export<int (*)()>(module, "LifecycleAttachCount")() != 1) return 12;
    if (!ModuleThreadCallsDisabled(module)) return 13;
    if (Export<const char* (*)()>(module, "LifecycleAttachPath")() != kModulePath) return 18;
    if (!Export<bool (*)()>(module, "LifecycleAttachQueryNamedModule")()) return 19;
    if (!IsFileMappedInProcess(kModulePath.c_str())) return 14;
    if (!FreeLibrary(module)) return 15;
    if (IsFileMappedInProcess(kModulePath.c_str())) return 16;
    if (ModuleThreadCallsDisabled(module)) return 17;  // the mark went with the module
    return 0;
  });
  ASSERT_TRUE(outcome.Exited) << "signal " << outcome.Signal;
  EXPECT_EQ(outcome.Code, 0);
  EXPECT_EQ(ReadLines(orderFile_), Expected("detach at unload"));
}

TEST_F(PlatformLifecycleTest, ProcessExitWithModuleLoadedKeepsTheSameOrder) {
  ChildOutcome outcome = RunInChild([&] {
    setenv("PLATFORM_TEST_ORDER_FILE", orderFile_.c_str(), 1);
    if (LoadLibraryW(Wide(kModulePath).c_str()) == nullptr) return 10;
    std::exit(0);  // the real exit path: the process's exit handlers, then finalisers
    return 0;
  });
  ASSERT_TRUE(outcome.Exited) << "signal " << outcome.Signal;
  EXPECT_EQ(outcome.Code, 0);
  EXPECT_EQ(ReadLines(orderFile_), Expected("detach at process exit"));
}

TEST_F(PlatformLifecycleTest, SecondLoadDoesNotAttachAgainAndOnlyTheLastFreeDetaches) {
  ChildOutcome outcome = RunInChild([&] {
    setenv("PLATFORM_TEST_ORDER_FILE", orderFile_.c_str(), 1);
    HMODULE first = LoadLibraryW(Wide(kModulePath).c_str());
    HMODULE second = LoadLibraryW(Wide(kModulePath).c_str());
    if (first == nullptr || second != first) return 10;
    if (Export<int (*)()>(first, "LifecycleAttachCount")() != 1) return 11;
    if (!FreeLibrary(first)) return 12;
    if (ReadLines(orderFile_).size() != 1) return 13;  // still only the attach line
    if (!FreeLibrary(second)) return 14;
    return IsFileMappedInProcess(kModulePath.c_str()) ? 15 : 0;
  });
  ASSERT_TRUE(outcome.Exited) << "signal " << outcome.Signal;
  EXPECT_EQ(outcome.Code, 0);
  EXPECT_EQ(ReadLines(orderFile_), Expected("detach at unload"));
}

TEST_F(PlatformLifecycleTest, ExitTableRefusesHandlersBeyondItsSizeAndKeepsTheOthers) {
  ChildOutcome outcome = RunInChild([&] {
    setenv("PLATFORM_TEST_ORDER_FILE", orderFile_.c_str(), 1);
    HMODULE module = LoadLibraryW(Wide(kModulePath).c_str());
    if (module == nullptr) return 100;
    int kept = Export<int (*)()>(module, "LifecycleFillExitTable")();
    FreeLibrary(module);
    return kept;
  });
  ASSERT_TRUE(outcome.Exited) << "signal " << outcome.Signal;
  EXPECT_EQ(outcome.Code, 64 - 3);  // DllMain registered three of the 64
  EXPECT_EQ(ReadLines(orderFile_), Expected("detach at unload"));
}

TEST(PlatformProgramExportTest, ModuleZeroFindsTheProgramsOwnExports) {
  EXPECT_EQ(GetProcAddress(nullptr, "DllMain"), reinterpret_cast<FARPROC>(&DllMain));
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(nullptr), "DllMain"), reinterpret_cast<FARPROC>(&DllMain));
}

}  // namespace

// Exported from this program (it is built with exported symbols): a
// module's glue that bound to this instead of its own DllMain would write
// this line.
extern "C" BOOL DllMain(HMODULE, DWORD, LPVOID) {
  const char* path = std::getenv("PLATFORM_TEST_ORDER_FILE");
  if (path != nullptr) {
    std::ofstream(path, std::ios::app) << "program's DllMain called\n";
  }
  return TRUE;
}
