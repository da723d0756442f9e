// FIFOs and devices planted at names that the layer reads: a version
// resource's file, a copy's source, a library to load. As root the FIFO is
// made by user nobody, as a hostile local user would plant it. Every call
// comes back by itself with its error (the calling thread is watched: it
// never sleeps in an open), and the FIFO never gets a reader, so a writer
// at the other end is never served: a non-blocking open for writing finds
// no reader before the call and none after it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform_files/test_files.h"
#include "support/other_user.h"
#include "support/thread_state.h"

namespace {

using namespace platform_files_test;

// What a case does with the planted name; its answer is the call's last
// error, or 0 when it succeeded.
struct PlantCase {
  const char* Name;
  std::function<DWORD(const std::string& planted, const std::string& scratch)> Call;
  DWORD Error;
};
void PrintTo(const PlantCase& c, std::ostream* out) { *out << c.Name; }

DWORD VersionSize(const std::string& path, const std::string&) {
  std::u16string wide = Wide(path);
  return GetFileVersionInfoSizeW(wide.c_str(), nullptr) != 0 ? 0 : GetLastError();
}

DWORD VersionBlock(const std::string& path, const std::string&) {
  std::u16string wide = Wide(path);
  char block[128];
  return GetFileVersionInfoW(wide.c_str(), 0, sizeof block, block) ? 0 : GetLastError();
}

// The copy's target holds "old target" first; a refused copy leaves it so.
DWORD CopyFrom(const std::string& path, const std::string& scratch) {
  std::u16string source = Wide(path);
  std::u16string target = Wide(scratch + "/target");
  return CopyFileW(source.c_str(), target.c_str(), FALSE) ? 0 : GetLastError();
}

DWORD Load(const std::string& path, const std::string&) {
  std::u16string wide = Wide(path);
  HMODULE module = LoadLibraryW(wide.c_str());
  if (module == nullptr) return GetLastError();
  FreeLibrary(module);
  return 0;
}

const PlantCase kPlantCases[] = {
    {"version_size", VersionSize, ERROR_NOT_SUPPORTED},
    {"version_block", VersionBlock, ERROR_NOT_SUPPORTED},
    {"copy_source", CopyFrom, ERROR_NOT_SUPPORTED},
    {"library", Load, ERROR_BAD_EXE_FORMAT},
};

// The FIFO, made by nobody when the test can act as nobody, else by this
// process; the directory it lies in is open to nobody's plants.
class PlatformFilesPlantedFifo : public testing::TestWithParam<PlantCase> {
 protected:
  void SetUp() override {
    shared_ = scratch_ / "shared";
    fifo_ = shared_ + "/planted";
    const test_support::Planter planter = test_support::MakePlantsDirectory(shared_);
    ASSERT_NE(planter, test_support::Planter::Failed);
    test_support::ProcessResult made = test_support::RunAsPlanter(planter, {"mkfifo", "-m", "0666", fifo_});
    ASSERT_EQ(made.ExitStatus, 0) << made.Output;
    if (planter == test_support::Planter::Nobody) {
      struct stat status;
      ASSERT_EQ(lstat(fifo_.c_str(), &status), 0);
      ASSERT_EQ(status.st_uid, test_support::kNobodyUid);
    }
    WriteWhole(scratch_ / "target", "old target");
  }

  // Runs the case on `name` and checks that it came back by itself with
  // its error, the FIFO never having had a reader.
  void ExpectRefusedAtOnce(const std::string& name) {
    const PlantCase& c = GetParam();
    EXPECT_EQ(test_support::FifoWriterOpenError(fifo_), ENXIO) << "a reader before the call";
    DWORD error = 0xFFFFFFFFu;
    const bool returned = test_support::ReturnsWithoutBlockingInOpen(
        [&] { error = c.Call(name, scratch_.Path()); },
        [&] {
          // Both ends at once: whatever the call waits for arrives, and
          // leaves again, so the call ends instead of hanging the test.
          close(open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        });
    EXPECT_TRUE(returned) << "the call waited in an open of the FIFO";
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(test_support::FifoWriterOpenError(fifo_), ENXIO) << "a reader left behind";
    struct stat status;
    ASSERT_EQ(lstat(fifo_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the FIFO was replaced";
    EXPECT_EQ(ReadWhole(scratch_ / "target"), "old target");
  }

  ScratchDirectory scratch_;
  std::string shared_;
  std::string fifo_;
};

TEST_P(PlatformFilesPlantedFifo, IsRefusedAtOnceWithoutAReader) { ExpectRefusedAtOnce(fifo_); }

// A link to the FIFO is followed (these names may be links) and the FIFO
// behind it refused all the same.
TEST_P(PlatformFilesPlantedFifo, IsRefusedThroughALinkToo) {
  const std::string link = scratch_ / "link";
  ASSERT_EQ(symlink(fifo_.c_str(), link.c_str()), 0);
  ExpectRefusedAtOnce(link);
}

INSTANTIATE_TEST_SUITE_P(Calls, PlatformFilesPlantedFifo, testing::ValuesIn(kPlantCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A device behind the name is refused before a byte is read: a copy of
// /dev/zero would otherwise never end.
TEST(PlatformFilesPlantedDevice, IsRefusedBeforeAnythingIsRead) {
  ScratchDirectory scratch;
  const std::string device = scratch / "device";
  ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
  WriteWhole(scratch / "target", "old target");
  for (const PlantCase& c : kPlantCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Call(device, scratch.Path()), c.Error);
    EXPECT_EQ(ReadWhole(scratch / "target"), "old target");
  }
  EXPECT_EQ(FilesIn(scratch.Path()), (std::vector<std::string>{"device", "target"})) << "a temporary copy left";
}

}  // namespace
