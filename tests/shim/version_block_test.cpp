// Finding the fixed file information in version blocks: the pure search
// over bytes, the version comparison, and ReadFileVersion on real files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "failing_array_new.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/version_resource.h"
#include "shim/allocation.h"
#include "shim/monitor_shim.h"
#include "shim/version_block.h"
#include "shim_harness.h"

namespace {

using Bytes = std::vector<BYTE>;

// Builds version blocks byte by byte and checks how the shim finds, reads and compares versions.
// StandardBlock gives a valid block, a case bends it, and FindFixedFileInfo searches the result.
// ShouldReplace is tested on plain FileVersion pairs, where a null pointer stands for a missing
// version. The last two tests read real fixture files and follow the version blocks to their
// release. The Put helpers store the low byte first without a bounds check, so offsets must lie
// inside the vector.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = BYTE(v);
  b[at + 1] = BYTE(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = BYTE(v >> (8 * i));
}

// A standard block: key VS_VERSION_INFO, fixed information at offset 40.
Bytes StandardBlock() {
  // Three 16-bit header words end at 6, the 15 key characters and their NUL at 38, and padding
  // brings the fixed information to 40; its 52 bytes end at 92. The zero fill supplies the NUL,
  // the padding and the third header word.
  Bytes b(92, 0);
  Put16(b, 0, 92);
  Put16(b, 2, 52);
  const char* key = "VS_VERSION_INFO";
  for (size_t i = 0; key[i] != 0; ++i) Put16(b, 6 + 2 * i, uint16_t(key[i]));
  Put32(b, 40, VS_FFI_SIGNATURE);
  Put32(b, 44, VS_FFI_STRUCVERSION);
  // The two version words sit 8 and 12 bytes after the signature, so a usable match needs 16 bytes
  // from offset 40. That is why a length of 56 passes below and 55 does not.
  Put32(b, 48, 0x00010002);
  Put32(b, 52, 0x00030004);
  return b;
}

TEST(FindFixedFileInfo, FindsTheSignatureOnlyInsideTheBlock) {
  struct Case {
    const char* Name;
    std::function<void(Bytes&)> Shape;
    long Expected;  // offset, or -1 for none
  } cases[] = {
      {"standard block", [](Bytes&) {}, 40},
      {"no fixed information (value length 0)", [](Bytes& b) { Put16(b, 2, 0); }, -1},
      {"no signature", [](Bytes& b) { Put32(b, 40, 0); }, -1},
      {"signature without its 16 bytes", [](Bytes& b) { b.resize(55); }, -1},
      {"signature with exactly its 16 bytes", [](Bytes& b) { b.resize(56); }, 40},
      {"key without NUL to the end", [](Bytes& b) {
         // Cuts off the fixed information and fills the characters at offsets 6 to 38, so no NUL
         // is left and the scan must stop at byte 40.
         b.resize(40);
         for (size_t i = 6; i + 1 < b.size(); i += 2) Put16(b, i, 'K');
       }, -1},
      {"unaligned signature", [](Bytes& b) {
         Put32(b, 40, 0);
         Put32(b, 41, VS_FFI_SIGNATURE);
       }, 41},
      {"shorter key", [](Bytes& b) {
         // Character 4 lies at 6 + 2 * 4 = 14. A NUL there ends the key early, so a signature at
         // 16 is already behind it.
         Put16(b, 6 + 2 * 4, 0);
         Put32(b, 40, 0);
         Put32(b, 16, VS_FFI_SIGNATURE);
       }, 16},
      {"signature inside the key is not looked at", [](Bytes& b) {
         // Offset 8 is the key's second character. The signature contains no zero character, so
         // the key still runs to its usual end, past these bytes.
         Put32(b, 40, 0);
         Put32(b, 8, VS_FFI_SIGNATURE);
       }, -1},
      {"header only", [](Bytes& b) { b.resize(6); }, -1},
      {"too short for a header", [](Bytes& b) { b.resize(3); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes block = StandardBlock();
    c.Shape(block);
    // Exactly sized heap copy, so a read past the end is a real overrun.
    std::unique_ptr<BYTE[]> exact(new BYTE[block.size()]);
    std::memcpy(exact.get(), block.data(), block.size());
    const BYTE* found = portshim::FindFixedFileInfo(exact.get(), block.size());
    if (c.Expected < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found - exact.get(), c.Expected);
    }
  }
  EXPECT_EQ(portshim::FindFixedFileInfo(nullptr, 92), nullptr);
}

TEST(ShouldReplace, ComparesBothWordsUnsignedAndPrefersAMissingRunningVersion) {
  using V = portshim::FileVersion;
  struct Case {
    const char* Name;
    const V* Running;
    const V* Offered;
    bool Replace;
  };
  // As a signed number high would be negative and lose to v2000. v1199 pairs a lower first word
  // with a higher second one, which shows that the first word decides.
  V v1234{0x00010002, 0x00030004}, v1235{0x00010002, 0x00030005}, v1199{0x00010001, 0x00090009},
      v2000{0x00020000, 0}, high{0x80000000, 0};
  Case cases[] = {
      {"newer revision", &v1234, &v1235, true},  {"equal", &v1234, &v1234, false},
      {"lower major word", &v1234, &v1199, false}, {"higher major word", &v1234, &v2000, true},
      {"unsigned compare", &v2000, &high, true},   {"offered has none", &v1234, nullptr, false},
      {"running has none", nullptr, &v1199, true}, {"neither has one", nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(portshim::ShouldReplace(c.Running, c.Offered), c.Replace);
  }
}

TEST(ReadFileVersion, ReadsRealFilesAndGivesNothingForUnusableOnes) {
  struct Case {
    std::string Path;
    bool HasVersion;
    portshim::FileVersion Version;
  } cases[] = {
      {harness::FixturePath("shim_monitor_v1234"), true, {0x00010002, 0x00030004}},
      {harness::FixturePath("shim_monitor_v2000"), true, {0x00020000, 0}},
      {harness::FixturePath("shim_monitor_noversion"), false, {}},
      {harness::FixturePath("shim_monitor_nosignature"), false, {}},
      {"/nonexistent/monitor.so", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    std::u16string path = harness::Wide(c.Path);
    const BYTE* fixed = reinterpret_cast<const BYTE*>(0x1);
    BYTE* block = portshim::ReadFileVersion(path.c_str(), &fixed);
    EXPECT_EQ(block != nullptr, c.HasVersion);
    if (!c.HasVersion) {
      EXPECT_EQ(fixed, reinterpret_cast<const BYTE*>(0x1));  // untouched
      continue;
    }
    EXPECT_EQ(fixed - block, 40);
    // The pointer leads into block, so the version is copied out before the block is released. The
    // caller owns the block and gives it back through ShimRelease.
    portshim::FileVersion v = portshim::FileVersionAt(fixed);
    EXPECT_EQ(v.MS, c.Version.MS);
    EXPECT_EQ(v.LS, c.Version.LS);
    portshim::ShimRelease(block);
  }
  // A block that cannot be allocated: no version.
  std::u16string path = harness::Wide(harness::FixturePath("shim_monitor_v1234"));
  const BYTE* fixed = nullptr;
  testalloc::FailArrayNewAt(0);
  EXPECT_EQ(portshim::ReadFileVersion(path.c_str(), &fixed), nullptr);
  EXPECT_EQ(fixed, nullptr);
}

// The upgrade holds the offered file's block and the running file's block
// together while it compares them, and gives the running one back first.
// Logged per block: its allocation (false) or release (true), and which of
// the two it is, numbered in the order they were allocated.
TEST(ReadFileVersion, UpgradeReadsBothBlocksThenReleasesTheRunningOneFirst) {
  std::u16string running = harness::Wide(harness::FixturePath("shim_monitor_v1234"));
  std::u16string offered = harness::Wide(harness::FixturePath("shim_monitor_v1234b"));  // equal
  portshim::MonitorShim* shim = portshim::CreateMonitorShim(running.c_str());
  ASSERT_NE(shim, nullptr);
  DWORD unused = 0;
  // Asked before watching starts, so these queries leave no events. The offered file comes first
  // because its block is allocated first.
  std::vector<size_t> blockSizes = {GetFileVersionInfoSizeW(offered.c_str(), &unused),
                                    GetFileVersionInfoSizeW(running.c_str(), &unused)};
  testalloc::WatchArrays(true);
  EXPECT_EQ(shim->Upgrade(offered.c_str(), nullptr), ERROR_SUCCESS);
  testalloc::WatchArrays(false);
  delete shim;
  std::vector<void*> blocks;
  std::vector<std::pair<bool, size_t>> order;
  for (const testalloc::ArrayEvent& event : testalloc::WatchedArrays()) {
    if (!event.Release) {
      // Blocks are recognised by size, taking the expected sizes in turn and passing over other
      // arrays. The test for 2 comes first so that blockSizes is not read past its end.
      if (blocks.size() < 2 && event.Size == blockSizes[blocks.size()]) {
        blocks.push_back(event.Block);
        order.emplace_back(false, blocks.size() - 1);
      }
      continue;
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i] != event.Block) continue;
      order.emplace_back(true, i);
      blocks[i] = nullptr;  // its address may be handed out again
    }
  }
  using Step = std::pair<bool, size_t>;
  // Block 0 is the offered file's and block 1 the running one's: both are allocated, then 1 is
  // released before 0.
  EXPECT_EQ(order, (std::vector<Step>{{false, 0}, {false, 1}, {true, 1}, {true, 0}}));
}

}  // namespace
