// Directory listings (FindFirstFileW, FindNextFileW, FindClose) and
// GetFileAttributesW on real directories: which names a pattern matches,
// how each entry is described (links as links, never through them), the
// end of a listing, large directories read in several batches, and the
// errors of missing directories and spent handles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform_files/test_files.h"

namespace {

using namespace platform_files_test;

// List drives a whole listing from FindFirstFileW to FindClose and folds it into a Listing, which
// most checks compare with the small tree that the fixture builds anew for each test. Names get
// there through Narrow, which keeps only the low byte of each UTF-16 unit and so suits ASCII names
// alone. The large directory holds other names and therefore compares UTF-16 strings directly.
// Checks of spent handles and null arguments also make their calls by hand, because List closes
// its handle before it returns.
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; *text != u'\0'; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// Every entry a pattern lists, by name, with its attributes and size; the
// listing's last error and whether its handle closed.
struct Listing {
  // The map sorts by name, so comparisons do not depend on the order in which the file system
  // returns entries. The pair holds attributes, then size.
  std::map<std::string, std::pair<DWORD, uint64_t>> Entries;
  DWORD FirstError = 0;  // when FindFirstFileW failed
  DWORD EndError = 0;    // FindNextFileW's last error at the end
  // Counted apart, because the map silently keeps one entry per name and would hide a repeat.
  int Duplicates = 0;
};

Listing List(const std::string& pattern) {
  Listing listing;
  WIN32_FIND_DATAW data;
  std::u16string wide = Wide(pattern);
  HANDLE find = FindFirstFileW(wide.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    listing.FirstError = GetLastError();
    return listing;
  }
  // FindFirstFileW has already filled in the first entry, so it is recorded before FindNextFileW
  // overwrites it.
  do {
    // The high half is widened before the shift, which would otherwise be done in 32 bits. A high
    // half of 1 and a low half of 5 give 4294967301.
    const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if (!listing.Entries.emplace(Narrow(data.cFileName), std::make_pair(data.dwFileAttributes, size)).second)
      ++listing.Duplicates;
  } while (FindNextFileW(find, &data));
  // Read before FindClose, which may set a last error of its own.
  listing.EndError = GetLastError();
  EXPECT_TRUE(FindClose(find));
  return listing;
}

class PlatformFilesFind : public testing::Test {
 protected:
  // Link targets are relative and resolve from the directory the link lies in. Nothing creates
  // "gone", so "dangling" leads nowhere.
  void SetUp() override {
    WriteWhole(scratch_ / "file", "12345");
    WriteWhole(scratch_ / ".hidden", "");
    ASSERT_EQ(mkdir((scratch_ / "dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("file", (scratch_ / "link-file").c_str()), 0);
    ASSERT_EQ(symlink("dir", (scratch_ / "link-dir").c_str()), 0);
    ASSERT_EQ(symlink("gone", (scratch_ / "dangling").c_str()), 0);
  }
  ScratchDirectory scratch_;
};

constexpr DWORD kLink = FILE_ATTRIBUTE_REPARSE_POINT;
constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY;

TEST_F(PlatformFilesFind, PatternsMatchAsThePlatformMatches) {
  // A link to a directory carries both flags, while a link to a file and a dangling one carry only
  // the link flag. The size of "link-file" is 0, not the 5 bytes of the file it leads to.
  const std::map<std::string, std::pair<DWORD, uint64_t>> all = {
      {".", {kDir, 0}},
      {"..", {kDir, 0}},
      {".hidden", {FILE_ATTRIBUTE_NORMAL, 0}},
      {"dangling", {kLink, 0}},
      {"dir", {kDir, 0}},
      {"file", {FILE_ATTRIBUTE_NORMAL, 5}},
      {"link-dir", {kLink | kDir, 0}},
      {"link-file", {kLink, 0}},
  };
  struct Case {
    const char* Pattern;
    // Must be written in sorted order, since it is compared with names taken from the sorted map.
    std::vector<std::string> Names;  // empty: nothing matches
  };
  // "*.*" also takes names without a dot, such as "dir". In "link-?i*" the question mark stands
  // for the d of "link-dir" and the f of "link-file". "FILE" finds nothing, so case counts.
  const Case cases[] = {
      {"*", {".", "..", ".hidden", "dangling", "dir", "file", "link-dir", "link-file"}},
      {"*.*", {".", "..", ".hidden", "dangling", "dir", "file", "link-dir", "link-file"}},
      {".h*", {".hidden"}},
      {"link-?i*", {"link-dir", "link-file"}},
      {"file", {"file"}},
      {"FILE", {}},
      {"nothing*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pattern);
    const Listing listing = List(scratch_ / c.Pattern);
    EXPECT_EQ(listing.Duplicates, 0);
    if (c.Names.empty()) {
      EXPECT_EQ(listing.FirstError, ERROR_FILE_NOT_FOUND);
      continue;
    }
    EXPECT_EQ(listing.EndError, ERROR_NO_MORE_FILES);
    std::vector<std::string> names;
    for (const auto& [name, description] : listing.Entries) {
      names.push_back(name);
      // at() throws for a name that the table lacks, so an unexpected entry fails the test.
      const auto expected = all.at(name);
      EXPECT_EQ(description.first, expected.first) << name;
      if (name != "." && name != "..") {
        EXPECT_EQ(description.second, expected.second) << name;
      }
    }
    EXPECT_EQ(names, c.Names);
  }
}

// GetFileAttributesW describes a name as the listing does: a link as a
// link, whatever it leads to, and a dangling link still has attributes.
TEST_F(PlatformFilesFind, AttributesOfANameAreThoseOfItsEntry) {
  const Listing listing = List(scratch_ / "*");
  for (const auto& [name, description] : listing.Entries) {
    SCOPED_TRACE(name);
    std::u16string wide = Wide(scratch_ / name);
    EXPECT_EQ(GetFileAttributesW(wide.c_str()), description.first);
  }
  std::u16string below = Wide(scratch_ / "link-dir/inside");
  WriteWhole(scratch_ / "dir/inside", "x");
  // Only the last part of a path is described without following it: "link-dir" in the middle leads
  // to dir/inside, a plain file.
  EXPECT_EQ(GetFileAttributesW(below.c_str()), FILE_ATTRIBUTE_NORMAL) << "links on the way are followed";
}

TEST_F(PlatformFilesFind, ErrorsAndSpentHandles) {
  struct Case {
    const char* Pattern;
    DWORD Error;
  };
  // A directory part that is missing, a plain file or a dangling link is a path error. In "dir/"
  // the directory exists but no pattern follows the separator, so it is the file that is not
  // found.
  const Case cases[] = {
      {"missing/*", ERROR_PATH_NOT_FOUND},
      {"file/*", ERROR_PATH_NOT_FOUND},
      {"dangling/*", ERROR_PATH_NOT_FOUND},
      {"dir/", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pattern);
    EXPECT_EQ(List(scratch_ / c.Pattern).FirstError, c.Error);
  }
  WIN32_FIND_DATAW data;
  EXPECT_EQ(FindFirstFileW(nullptr, &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  std::u16string pattern = Wide(scratch_ / "file");
  EXPECT_EQ(FindFirstFileW(pattern.c_str(), nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Narrow(data.cFileName), "file");
  // The pattern names a single file, so the first FindNextFileW already meets the end; the second
  // must not start over or change its error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES) << "the end stays the end";
  }
  // The handle is still open and at its end, yet the null pointer decides the error, not the end
  // of the listing.
  EXPECT_FALSE(FindNextFileW(find, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(FindClose(find));
  // Nothing is opened between the close and these calls, so the old handle value cannot have come
  // to name something new. Keep the CreateFileA below them.
  EXPECT_FALSE(FindClose(find));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE file = CreateFileA((scratch_ / "file").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(FindClose(file)) << "a file handle is no listing";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The refused FindClose must have left the file handle open, or this close would fail.
  EXPECT_TRUE(CloseHandle(file));

  // The fault strikes the FindFirstFileW call inside List, on a directory that would otherwise
  // list normally.
  ASSERT_TRUE(InjectFault("FindFirstFileW", 0, ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_EQ(List(scratch_ / "*").FirstError, ERROR_TOO_MANY_OPEN_FILES);
  ClearFaults();
}

// Far more entries than one read of the directory brings, with long and
// non-ASCII names: each listed once, and the listing's descriptor closed
// with its handle (CloseHandle ends a listing too).
TEST_F(PlatformFilesFind, LargeDirectoriesAreListedWholeAndOnce) {
  const std::string big = scratch_ / "big";
  ASSERT_EQ(mkdir(big.c_str(), 0700), 0);
  std::set<std::u16string> made;
  for (int i = 0; i < 1500; ++i) {
    // The bytes C3 A9 are UTF-8 for U+00E9. A name is about 113 bytes long, so 1500 of them come
    // to roughly 170 KB.
    const std::string name = "entry-" + std::to_string(i) + "-" + std::string(100, 'x') + "-\xc3\xa9";
    WriteWhole(big + "/" + name, "");
    // The last character is given as a UTF-16 literal, so the expected name does not rely on how
    // Wide treats non-ASCII text.
    made.insert(Wide("entry-" + std::to_string(i) + "-" + std::string(100, 'x') + "-") + u"\u00e9");
  }
  // Taken before the listing starts: the -1 expected below shows that a descriptor found later
  // belongs to the listing.
  const int before = DescriptorOf(big);
  std::set<std::u16string> seen;
  int duplicates = 0;
  WIN32_FIND_DATAW data;
  // The prefix keeps "." and ".." out, so the names seen can equal the names made.
  std::u16string pattern = Wide(big + "/entry-*");
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_GE(DescriptorOf(big), 0) << "the listing holds the directory open";
  do {
    if (!seen.insert(std::u16string(data.cFileName)).second) ++duplicates;
  } while (FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(CloseHandle(find));
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(seen, made);
  EXPECT_EQ(before, -1);
  EXPECT_EQ(DescriptorOf(big), -1) << "the directory stayed open after its listing";
}

}  // namespace
