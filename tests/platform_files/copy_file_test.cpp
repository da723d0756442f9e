// CopyFileW: a whole new file or none. The target keeps its old contents on
// every failure, a library mapped into the process is not replaced, and no
// temporary file is left behind.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform_files/test_files.h"

namespace {

using namespace platform_files_test;

// Checks file copies from the outside: each test builds its files in its own scratch directory,
// makes the call, and judges it by such signs as the return value, the last error, the target's
// contents and the names left behind. One table drives the ordinary successes and refusals,
// another the faults armed at a chosen call inside the copy. The other tests cover a target mapped
// by dlopen, for a copy and for a rename, threads racing onto one name, and null or empty names.
// The last error has to be read before another platform call can replace it.
const std::string kVersionedFixture = std::string(PORTSHIM_FIXTURE_DIR) + "/platform_files_versioned.so";

// The byte at i is seed + i % 251. Because 251 is prime, the pattern does not line up with chunks
// sized by a power of two: a block moved by 4096 bytes is out of step by 80 (4096 = 16 * 251 +
// 80), so a lost, repeated or swapped chunk shows in a plain comparison.
std::string Pattern(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i % 251);
  return data;
}

// Only the names a test made itself: no temporary copy left over.
void ExpectOnlyNames(const std::string& directory, std::vector<std::string> expected) {
  std::vector<std::string> names = FilesIn(directory);
  // A directory is listed in no promised order, so both lists are sorted first; expected is taken
  // by value for that. The comparison then fails on a missing name as well as on an extra one.
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << "in " << directory;
}

// The wide strings are named locals so that their buffers outlive the call. On FALSE the reason is
// left in GetLastError for the caller.
BOOL Copy(const std::string& source, const std::string& target, BOOL failIfExists) {
  std::u16string wideSource = Wide(source);
  std::u16string wideTarget = Wide(target);
  return CopyFileW(wideSource.c_str(), wideTarget.c_str(), failIfExists);
}

struct CopyCase {
  const char* Name;
  const char* Source;  // in the scratch directory; "src" exists
  const char* Target;  // in the scratch directory
  bool TargetExists;   // "dst" holds "old target" first
  mode_t TargetMode;
  BOOL FailIfExists;
  DWORD Error;  // 0: the copy succeeds
  // Root is not held back by permission bits, so these rows would not be refused in a run as root;
  // they go through ErrorAsUnprivileged instead.
  bool NeedsNonRoot;
};
// GoogleTest finds this by overload and prints the row's name for a failing case instead of the
// raw bytes of the struct.
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.Name; }

// TargetExists stays false for "folder" as well: the test makes it as a directory, so "old target"
// could not be written there.
const CopyCase kCopyCases[] = {
    {"new_target", "src", "dst", false, 0644, FALSE, 0, false},
    {"over_existing_target", "src", "dst", true, 0644, FALSE, 0, false},
    {"existing_target_kept_when_asked", "src", "dst", true, 0644, TRUE, ERROR_FILE_EXISTS, false},
    {"new_target_when_asked", "src", "dst", false, 0644, TRUE, 0, false},
    {"missing_source", "none", "dst", true, 0644, FALSE, ERROR_FILE_NOT_FOUND, false},
    {"missing_target_directory", "src", "none/dst", false, 0644, FALSE, ERROR_PATH_NOT_FOUND, false},
    {"target_is_a_directory", "src", "folder", false, 0644, FALSE, ERROR_ACCESS_DENIED, false},
    {"source_is_a_directory", "folder", "dst", true, 0644, FALSE, ERROR_ACCESS_DENIED, false},
    {"read_only_target", "src", "dst", true, 0444, FALSE, ERROR_ACCESS_DENIED, true},
    {"unreadable_source", "secret", "dst", true, 0644, FALSE, ERROR_ACCESS_DENIED, true},
    {"target_directory_not_writable", "src", "sealed/dst", false, 0644, FALSE, ERROR_ACCESS_DENIED, true},
};

class PlatformFilesCopyFile : public testing::TestWithParam<CopyCase> {};

TEST_P(PlatformFilesCopyFile, CopiesWholeOrLeavesTheTargetAlone) {
  const CopyCase& c = GetParam();
  ScratchDirectory scratch;
  std::string contents = Pattern(100000, 'a');
  // 0750 differs from the 0644 of an existing target, so the mode check below can tell bits taken
  // from the source from bits that were merely kept.
  WriteWhole(scratch / "src", contents, 0750);
  WriteWhole(scratch / "secret", "secret", 0000);
  ASSERT_EQ(mkdir((scratch / "folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((scratch / "sealed").c_str(), 0500), 0);
  if (c.TargetExists) WriteWhole(scratch / c.Target, "old target", c.TargetMode);
  // Taken after the whole setup and before the copy, so a difference later can only come from the
  // copy.
  std::vector<std::string> before = FilesIn(scratch.Path());

  // Folds the result and the last error into one number, 0 for success, so that the same lambda
  // can run here or under ErrorAsUnprivileged.
  auto copy = [&]() -> DWORD {
    return Copy(scratch / c.Source, scratch / c.Target, c.FailIfExists) ? 0 : GetLastError();
  };
  DWORD error = c.NeedsNonRoot ? ErrorAsUnprivileged(scratch.Path(), copy) : copy();
  bool copied = error == 0;

  if (c.Error == 0) {
    ASSERT_TRUE(copied) << "error " << error;
    EXPECT_EQ(ReadWhole(scratch / c.Target), contents);
    EXPECT_EQ(ModeOf(scratch / c.Target), 0750u) << "the source's permission bits";
  } else {
    EXPECT_FALSE(copied);
    EXPECT_EQ(error, c.Error);
    if (c.TargetExists) {
      EXPECT_EQ(ReadWhole(scratch / c.Target), "old target");
      // A refused copy must not touch the mode either: the read-only target is still 0444
      // afterwards.
      EXPECT_EQ(ModeOf(scratch / c.Target), c.TargetMode);
    }
  }
  // Only a successful copy to a name that was free adds an entry; overwriting or failing must
  // leave the list as it was.
  if (c.Error == 0 && !c.TargetExists) before.push_back(c.Target);
  ExpectOnlyNames(scratch.Path(), before);
  // Checked for every row, though only one aims at this directory: it must still be empty after
  // the refusal.
  ExpectOnlyNames(scratch / "sealed", {});
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformFilesCopyFile, testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A library still mapped into this process is in use, as on the platform:
// replacing it is refused until it is unloaded.
TEST(PlatformFilesCopyFileMapped, RefusesATargetMappedIntoTheProcess) {
  ScratchDirectory scratch;
  std::string library = scratch / "running.so";
  // The library is loaded from a copy in the scratch directory, so replacing it later leaves the
  // shared fixture alone.
  ASSERT_TRUE(Copy(kVersionedFixture, library, FALSE)) << "error " << GetLastError();
  std::string original = ReadWhole(library);
  WriteWhole(scratch / "newer.so", "a newer library");

  void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_FALSE(Copy(scratch / "newer.so", library, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadWhole(library), original);
  ExpectOnlyNames(scratch.Path(), {"running.so", "newer.so"});

  // Dropping the only handle unmaps the library. The same copy that was just refused must now
  // succeed, which shows that the mapping was the reason and not the file itself.
  ASSERT_EQ(dlclose(module), 0);
  EXPECT_TRUE(Copy(scratch / "newer.so", library, FALSE)) << "unloaded, the library can be replaced";
  EXPECT_EQ(ReadWhole(library), "a newer library");
}

struct FaultCase {
  const char* Name;
  const char* Operation;
  // How many calls of Operation pass before the fault fires: with 2, the third call fails.
  DWORD Skip;
  DWORD Error;
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.Name; }

// Faults at the start, half-way through the writing (the source is several
// chunks long) and at the final rename.
const FaultCase kFaultCases[] = {
    {"before_anything", "CopyFileW", 0, ERROR_ACCESS_DENIED},
    {"first_write", "WriteFile", 0, ERROR_DISK_FULL},
    {"half_way", "WriteFile", 2, ERROR_DISK_FULL},
    {"at_the_rename", "MoveFileExW", 0, ERROR_SHARING_VIOLATION},
};

class PlatformFilesCopyFileFault : public testing::TestWithParam<FaultCase> {};

TEST_P(PlatformFilesCopyFileFault, LeavesTheTargetIntactAndNoTemporaryFile) {
  const FaultCase& c = GetParam();
  ScratchDirectory scratch;
  // The source must need at least three writes, or the "half_way" fault would not fire and the
  // copy would succeed. With 200000 bytes that holds for any chunk smaller than 100000.
  WriteWhole(scratch / "src", Pattern(200000, 'k'));
  WriteWhole(scratch / "dst", "old target");
  ASSERT_TRUE(InjectFault(c.Operation, c.Skip, c.Error));
  EXPECT_FALSE(Copy(scratch / "src", scratch / "dst", FALSE));
  // Read before ClearFaults, so that nothing stands between the failed copy and its error.
  EXPECT_EQ(GetLastError(), c.Error);
  ClearFaults();
  EXPECT_EQ(ReadWhole(scratch / "dst"), "old target");
  ExpectOnlyNames(scratch.Path(), {"src", "dst"});
  EXPECT_TRUE(Copy(scratch / "src", scratch / "dst", FALSE)) << "the fault fired once";
}

INSTANTIATE_TEST_SUITE_P(Faults, PlatformFilesCopyFileFault, testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Copies racing onto one target: whoever renames last wins, and a reader
// only ever sees one whole source, never a mixture or a cut file.
TEST(PlatformFilesCopyFileConcurrent, RacingCopiesLeaveOneWholeFile) {
  ScratchDirectory scratch;
  const std::string first = Pattern(300000, 'A');
  // The seeds 'A' and 'q' are 48 apart, so the two sources differ at every offset and even one
  // foreign byte makes a mixture visible.
  const std::string second = Pattern(300000, 'q');
  WriteWhole(scratch / "first", first);
  WriteWhole(scratch / "second", second);
  // The target exists before the threads start; otherwise the reader could find it missing and
  // fail without any fault in the copying.
  WriteWhole(scratch / "dst", first);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while earlier threads are running.
    // Threads 0 and 2 copy "first", 1 and 3 copy "second", ten times each.
    writers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        if (!Copy(scratch / (i % 2 == 0 ? "first" : "second"), scratch / "dst", FALSE)) failures.fetch_add(1);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      std::string seen = ReadWhole(scratch / "dst");
      // In a thread a failed ASSERT only leaves this lambda; the failure is still recorded and the
      // writers run on to their end.
      ASSERT_TRUE(seen == first || seen == second) << "a reader saw " << seen.size() << " mixed bytes";
    }
  });
  // The writers are joined before the flag is set, so the reader keeps looking for as long as
  // copies are being made. It is joined in turn before the locals it refers to go away.
  for (std::thread& writer : writers) writer.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  std::string final = ReadWhole(scratch / "dst");
  EXPECT_TRUE(final == first || final == second);
  ExpectOnlyNames(scratch.Path(), {"first", "second", "dst"});
}

TEST(PlatformFilesCopyFileArguments, NullAndEmptyNames) {
  ScratchDirectory scratch;
  WriteWhole(scratch / "src", "x");
  std::u16string source = Wide(scratch / "src");
  EXPECT_FALSE(CopyFileW(nullptr, source.c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CopyFileW(source.c_str(), nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An empty name is treated as a path that cannot be found, unlike a null pointer, which is a bad
  // argument.
  EXPECT_FALSE(CopyFileW(source.c_str(), u"", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ExpectOnlyNames(scratch.Path(), {"src"});
}

// The name of a library still mapped into the process is not given to
// another file by a rename either; once unloaded it is.
TEST(PlatformFilesCopyFileMapped, MoveFileExRefusesToReplaceAMappedLibrary) {
  ScratchDirectory scratch;
  std::string library = scratch / "running.so";
  ASSERT_TRUE(Copy(kVersionedFixture, library, FALSE)) << "error " << GetLastError();
  std::string original = ReadWhole(library);
  WriteWhole(scratch / "newer.so", "a newer library");
  std::u16string newer = Wide(scratch / "newer.so");
  std::u16string running = Wide(library);
  void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_FALSE(MoveFileExW(newer.c_str(), running.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadWhole(library), original);
  // Both names must survive the refusal: the source of a failed rename stays where it was.
  ExpectOnlyNames(scratch.Path(), {"running.so", "newer.so"});
  ASSERT_EQ(dlclose(module), 0);
  EXPECT_TRUE(MoveFileExW(newer.c_str(), running.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
  EXPECT_EQ(ReadWhole(library), "a newer library");
  // Unlike a copy, the rename uses up its source, so "newer.so" is gone.
  ExpectOnlyNames(scratch.Path(), {"running.so"});
}

}  // namespace
