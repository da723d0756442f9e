// Shared pieces of the tracker's tests: a private registry store and debug
// sink per test, registry writers for the tracker's key, a reset of the
// tracker's process-wide state, and reading the sink back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/debugger.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "support/files.h"
#include "support/registry_sandbox.h"
#include "tracker/entry_points.h"
#include "tracker/live_list.h"
#include "tracker/live_walk.h"
#include "tracker/thread_lists.h"
#include "tracker/tracker_settings.h"

namespace tracker_test {

inline const WCHAR kTrackerKey[] = u"SOFTWARE\\Varnholt\\VAZadovevu";

// Writes the tracker's registry key in a private store.
class TrackerKey {
 public:
  LONG Create() {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTrackerKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) RegCloseKey(key);
    return status;
  }
  LONG Set(const WCHAR* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTrackerKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return status;
  }
  LONG SetNumber(const WCHAR* name, uint32_t value) {
    return Set(name, REG_DWORD, &value, sizeof value);
  }
  // A string value with its terminating NUL, as the platform stores it.
  LONG SetText(const WCHAR* name, const std::u16string& text) {
    return Set(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }
};

// A private registry store and debug sink for the life of the object, and
// the tracker's state back at load values at both ends.
//
// Tests that need a fresh process run their statement in a re-executed
// child (death tests in the "threadsafe" style), which runs the test body
// again from its start. Inside a FreshChild scope the child's environment
// takes over the parent's store and sink instead of making its own, so the
// parent reads what the child wrote.
class TrackerEnvironment {
 public:
  TrackerEnvironment() {
    inherited_ = std::getenv(kInheritVariable) != nullptr;
    if (inherited_) {
      sinkPath_ = std::getenv("PLATFORM_DEBUG_SINK");
      registryDir_ = std::getenv("PLATFORM_REGISTRY_DIR");
    } else {
      // The sandbox names its store in PLATFORM_REGISTRY_DIR; the store is
      // made at once, since tests write and read its hive files directly.
      sandbox_.emplace();
      registryDir_ = sandbox_->Store();
      sinkPath_ = *sandbox_ / "sink.txt";
      std::error_code ignored;
      std::filesystem::create_directories(registryDir_, ignored);
      setenv("PLATFORM_DEBUG_SINK", sinkPath_.c_str(), 1);
      unsetenv("PLATFORM_DEBUGGER_SIMULATE");
    }
    Reset();
  }
  ~TrackerEnvironment() {
    Reset();
    if (inherited_) return;
    unsetenv("PLATFORM_DEBUGGER_SIMULATE");
    unsetenv("PLATFORM_DEBUG_SINK");
  }
  TrackerEnvironment(const TrackerEnvironment&) = delete;
  TrackerEnvironment& operator=(const TrackerEnvironment&) = delete;

  static void Reset() {
    ClearFaults();
    ResetTrackerSettings();
    ResetBindings();
  }
  const std::string& registryDir() const { return registryDir_; }
  const std::string& sinkPath() const { return sinkPath_; }
  // Every message the debugger sink received, decoded.
  std::vector<std::string> Messages() const { return ReadSink(sinkPath_); }

  static std::vector<std::string> ReadSink(const std::string& path) {
    std::vector<std::string> messages;
    for (const std::string& line : test_support::ReadLines(path)) {
      std::string out(line.size() + 1, '\0');
      size_t length = DebugSinkDecodeLine(line.data(), line.size(), out.data(), out.size());
      out.resize(length);
      messages.push_back(out);
    }
    return messages;
  }
  static size_t CountContaining(const std::vector<std::string>& messages, const std::string& text) {
    size_t count = 0;
    for (const auto& message : messages) count += message.find(text) != std::string::npos;
    return count;
  }

  static constexpr const char* kInheritVariable = "TRACKER_TEST_INHERIT_ENVIRONMENT";

 private:
  bool inherited_ = false;
  // Empty in a child that took over its parent's store and sink.
  std::optional<test_support::RegistrySandbox> sandbox_;
  std::string registryDir_;
  std::string sinkPath_;
};

// Marks the scope in which fresh-process children are started.
class FreshChild {
 public:
  FreshChild() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv(TrackerEnvironment::kInheritVariable, "1", 1);
    // Under a sanitizer the child must still meet the real behaviour: a
    // fault kills it, and malloc refuses what it cannot give.
    for (Saved& saved : saved_) {
      const char* options = std::getenv(saved.variable);
      saved.had = options != nullptr;
      saved.value = options != nullptr ? options : "";
      std::string childOptions = saved.value;
      if (!childOptions.empty()) childOptions += ":";
      childOptions += "handle_segv=0:allocator_may_return_null=1";
      setenv(saved.variable, childOptions.c_str(), 1);
    }
  }
  ~FreshChild() {
    unsetenv(TrackerEnvironment::kInheritVariable);
    for (const Saved& saved : saved_) {
      if (saved.had) {
        setenv(saved.variable, saved.value.c_str(), 1);
      } else {
        unsetenv(saved.variable);
      }
    }
  }
  FreshChild(const FreshChild&) = delete;
  FreshChild& operator=(const FreshChild&) = delete;

 private:
  struct Saved {
    const char* variable;
    bool had;
    std::string value;
  };
  Saved saved_[2] = {{"ASAN_OPTIONS", false, {}}, {"TSAN_OPTIONS", false, {}}};
};

// This thread's live list, its first and its last block (null before the
// thread's first tracked call).
inline BlockHeader* OwnHead() { return tOwnList != nullptr ? tOwnList->Head : nullptr; }
inline BlockHeader* OwnTail() { return tOwnList != nullptr ? tOwnList->Tail : nullptr; }

// Ids handed out so far, as the teardown report counts them.
inline uint32_t IdsSoFar() { return static_cast<uint32_t>(IdsHandedOut()); }

// Every live block of every thread, merged in id order, taken in one walk;
// each list's back links, tail and owner words are checked on the way, and
// each list and the merge must be in id order. While other threads run,
// the blocks may be gone by the time this returns: look at them only
// when they cannot be.
inline std::vector<BlockHeader*> WalkLiveList() {
  std::vector<BlockHeader*> blocks;
  LiveWalk walk;
  for (LiveList* list = FirstList(); list != nullptr; list = list->NextList) {
    BlockHeader* previous = nullptr;
    for (BlockHeader* block = list->Head; block != nullptr; block = block->Next) {
      EXPECT_EQ(block->Prev, previous) << "back link of block " << block->Id;
      if (previous != nullptr) {
        EXPECT_LT(previous->Id, block->Id) << "id order of one list";
      }
      EXPECT_EQ(OwnerListOf(block), list) << "owner word of block " << block->Id;
      previous = block;
    }
    EXPECT_EQ(list->Tail, previous);
  }
  LiveBlocksInIdOrder merged;
  for (BlockHeader* block = merged.Next(); block != nullptr; block = merged.Next()) {
    if (!blocks.empty()) {
      EXPECT_LT(blocks.back()->Id, block->Id) << "merged in id order";
    }
    blocks.push_back(block);
  }
  return blocks;
}

// The id that this thread's next tracked allocation gets, with room in the
// thread's run for `count` ids that follow one another: when the run is
// shorter, the rest of it is used up by blocks released at once. Modes 1
// to 4 only.
inline uint32_t NextIdsOfThisThread(uint32_t count) {
  for (;;) {
    LiveList* own = OwnList();
    if (own != nullptr && own->IdsLeft >= count) return own->NextId;
    void* block = TrackedAllocate(64, 1, nullptr, nullptr);
    if (block == nullptr) return 0;
    TrackedRelease(&block, 1);
  }
}

// True when no list holds a block.
inline bool NoLiveBlocks() {
  LiveWalk walk;
  return AllListsEmpty();
}

}  // namespace tracker_test
