// Version resources read from real modules built with
// cmake/VersionResource.cmake, and from files that are no module, are cut
// short or carry offsets that point outside themselves.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/version_resource.h"
#include "platform_files/test_files.h"

namespace {

using namespace platform_files_test;

// Version blocks are read from built fixture modules, by path and by open handle, and compared
// with the expected layout and numbers. For the failures, a fixture is loaded into memory, one
// thing in it is damaged or cut off, and the result is written to a scratch directory. The size
// query and the read must then report the same error. Buffers filled with 'Z' show that nothing is
// written on failure or beyond the size asked for.
std::string Fixture(const char* name) { return std::string(PORTSHIM_FIXTURE_DIR) + "/" + name + ".so"; }

// Reads two bytes at a byte offset. The copy avoids a misaligned access, and the caller must keep
// at + 2 within the block.
uint16_t Word(const std::string& block, size_t at) {
  uint16_t value;
  std::memcpy(&value, block.data() + at, sizeof value);
  return value;
}

struct VersionedCase {
  const char* Fixture;
  // Each half packs two 16-bit numbers, the more significant one in the high word: 0x00010002 with
  // 0x00030004 is version 1.2.3.4.
  DWORD VersionMS;
  DWORD VersionLS;
};
void PrintTo(const VersionedCase& c, std::ostream* out) { *out << c.Fixture; }

class PlatformFilesVersionedModule : public testing::TestWithParam<VersionedCase> {};

// The block starts with three 16-bit words, 6 bytes. The key of 15 units plus its NUL takes 32
// more and ends at 38, padding moves the fixed information to 40, and its 52 bytes end at 92.
TEST_P(PlatformFilesVersionedModule, GivesTheStandardBlockWithFixedInfoAtOffset40) {
  const VersionedCase& c = GetParam();
  std::u16string path = Wide(Fixture(c.Fixture));
  // A nonzero start shows that the call itself sets the handle to 0.
  DWORD handle = 77;
  SetLastError(0);
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  // This must be fatal, because the reads below use fixed offsets up to 92.
  ASSERT_EQ(size, 92u) << "error " << GetLastError();
  EXPECT_EQ(handle, 0u);

  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  EXPECT_EQ(Word(block, 0), 92u);
  EXPECT_EQ(Word(block, 2), sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(Word(block, 4), 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block.data() + 6)), u"VS_VERSION_INFO");
  EXPECT_EQ(Word(block, 36), 0u) << "the key's NUL";

  VS_FIXEDFILEINFO info;
  std::memcpy(&info, block.data() + 40, sizeof info);
  EXPECT_EQ(info.dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(info.dwStrucVersion, VS_FFI_STRUCVERSION);
  EXPECT_EQ(info.dwFileVersionMS, c.VersionMS);
  EXPECT_EQ(info.dwFileVersionLS, c.VersionLS);
  EXPECT_EQ(info.dwProductVersionMS, c.VersionMS);
  EXPECT_EQ(info.dwProductVersionLS, c.VersionLS);
  // Joining the fields with OR is zero only when all seven are zero.
  EXPECT_EQ(info.dwFileFlagsMask | info.dwFileFlags | info.dwFileOS | info.dwFileType | info.dwFileSubtype |
                info.dwFileDateMS | info.dwFileDateLS,
            0u);
}

// The second fixture has each of its four numbers at 65535, which would expose a number that is
// cut or spills into its neighbour.
INSTANTIATE_TEST_SUITE_P(Fixtures, PlatformFilesVersionedModule,
                         testing::Values(VersionedCase{"platform_files_versioned", 0x00010002u, 0x00030004u},
                                         VersionedCase{"platform_files_versioned_max", 0xFFFFFFFFu,
                                                       0xFFFFFFFFu}),
                         [](const auto& info) { return std::string(info.param.Fixture); });

TEST(PlatformFilesVersionInfo, AShorterBufferGetsTheStartOfTheBlockOnly) {
  std::u16string path = Wide(Fixture("platform_files_versioned"));
  char buffer[64];
  std::memset(buffer, 'Z', sizeof buffer);
  // 44 bytes end right after the signature, which lies at 40 to 43, so byte 44 is the first one
  // that must stay untouched.
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, 44, buffer));
  uint32_t signature;
  std::memcpy(&signature, buffer + 40, sizeof signature);
  EXPECT_EQ(signature, VS_FFI_SIGNATURE);
  EXPECT_EQ(buffer[44], 'Z');
  // A size of 0 with a real buffer counts as too small a buffer, while a null buffer is a bad
  // parameter even when the size is right.
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, 0, buffer));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, 92, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The header announces 52 bytes of fixed information, but those bytes are all zero. The reader
// must hand them over as they are, without demanding or adding a signature.
TEST(PlatformFilesVersionInfo, ARawBlockIsDeliveredByteForByte) {
  std::u16string path = Wide(Fixture("platform_files_unsigned"));
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_EQ(size, 92u) << "error " << GetLastError();
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  EXPECT_EQ(Word(block, 2), 52u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block.data() + 6)), u"VS_VERSION_INFO");
  // From the end of the key at 38 there are 2 bytes of padding and 52 of fixed information, 54 in
  // all.
  EXPECT_EQ(block.substr(38), std::string(54, '\0')) << "no fixed information, so no signature";
}

// ---- files that hold no usable version -------------------------------------

// A copy of a real module with one change made to its bytes.
class ElfImage {
 public:
  explicit ElfImage(const std::string& path) : bytes_(ReadWhole(path)) {}

  // The returned reference points into bytes_, so it is valid only while that string is not
  // resized or replaced.
  Elf64_Ehdr& Header() { return *reinterpret_cast<Elf64_Ehdr*>(bytes_.data()); }
  // The position is computed from the current e_shoff and the index is not checked. A change that
  // needs a section must look it up before altering the header.
  Elf64_Shdr& Section(size_t index) {
    return *reinterpret_cast<Elf64_Shdr*>(bytes_.data() + Header().e_shoff + index * sizeof(Elf64_Shdr));
  }
  // Section names are offsets into the string table that e_shstrndx selects. A name that is not
  // found stops the program, so a wrong fixture cannot pass as a damaged one.
  Elf64_Shdr& SectionNamed(const char* name) {
    const char* names = bytes_.data() + Section(Header().e_shstrndx).sh_offset;
    for (size_t i = 0; i < Header().e_shnum; ++i) {
      if (std::strcmp(names + Section(i).sh_name, name) == 0) return Section(i);
    }
    std::abort();
  }
  std::string& Bytes() { return bytes_; }

 private:
  std::string bytes_;
};

struct BrokenCase {
  const char* Name;
  // Expected from both the size query and the read.
  DWORD Error;
  // Makes the file in the scratch directory; empty: no file at all.
  std::function<void(const std::string& path)> Make;
};
void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.Name; }

// The change is made to a copy in memory and written to `path`, so the shared fixture stays intact
// for other tests.
void WriteModifiedVersioned(const std::string& path, const std::function<void(ElfImage&)>& change) {
  ElfImage image(Fixture("platform_files_versioned"));
  change(image);
  WriteWhole(path, image.Bytes());
}

void WriteCutVersioned(const std::string& path, size_t keep) {
  std::string bytes = ReadWhole(Fixture("platform_files_versioned"));
  WriteWhole(path, bytes.substr(0, keep));
}

const char* kVersionSection = PLATFORM_VERSION_SECTION;

// The errors separate four situations: something other than a regular file, a file that is no
// sound module, a sound module without the version section, and a version section without data.
std::vector<BrokenCase> BrokenCases() {
  return {
      {"missing_file", ERROR_FILE_NOT_FOUND, nullptr},
      {"module_without_section", ERROR_RESOURCE_TYPE_NOT_FOUND,
       [](const std::string& path) { WriteWhole(path, ReadWhole(Fixture("platform_files_unversioned"))); }},
      {"text_file", ERROR_BAD_FORMAT,
       [](const std::string& path) { WriteWhole(path, "MZ this is not a library\n"); }},
      {"empty_file", ERROR_BAD_FORMAT, [](const std::string& path) { WriteWhole(path, ""); }},
      {"directory", ERROR_NOT_SUPPORTED, [](const std::string& path) { mkdir(path.c_str(), 0755); }},
      {"link_to_a_device", ERROR_NOT_SUPPORTED,
       [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
      {"cut_inside_elf_header", ERROR_BAD_FORMAT,
       [](const std::string& path) { WriteCutVersioned(path, 40); }},
      {"cut_after_elf_header", ERROR_BAD_FORMAT,
       [](const std::string& path) { WriteCutVersioned(path, 64); }},
      {"cut_in_half", ERROR_BAD_FORMAT,
       [](const std::string& path) {
         WriteCutVersioned(path, ReadWhole(Fixture("platform_files_versioned")).size() / 2);
       }},
      {"cut_by_one_byte", ERROR_BAD_FORMAT,
       [](const std::string& path) {
         // The cut file still has its ELF header and nearly all of its contents, so only checking
         // the recorded ranges against the real file size can reveal the loss.
         WriteCutVersioned(path, ReadWhole(Fixture("platform_files_versioned")).size() - 1);
       }},
      {"32_bit_class", ERROR_BAD_FORMAT,
       [](const std::string& path) {
         WriteModifiedVersioned(path, [](ElfImage& e) { e.Header().e_ident[EI_CLASS] = ELFCLASS32; });
       }},
      {"section_table_far_away", ERROR_BAD_FORMAT,
       [](const std::string& path) {
         // The offset is so close to 2^64 that adding a length wraps around: with one 64-byte
         // header the sum is 55. A check of offset plus size alone would accept it.
         WriteModifiedVersioned(path, [](ElfImage& e) { e.Header().e_shoff = ~uint64_t{0} - 8; });
       }},
      {"too_many_sections", ERROR_BAD_FORMAT,
       [](const std::string& path) {
         // 65535 headers of 64 bytes need about 4 MB, which must be compared with the file size
         // before any header is read.
         WriteModifiedVersioned(path, [](ElfImage& e) { e.Header().e_shnum = 0xFFFF; });
       }},
      {"names_index_out_of_range", ERROR_BAD_FORMAT,
       [](const std::string& path) {
         WriteModifiedVersioned(path, [](ElfImage& e) {
           // Valid indexes end at e_shnum - 1, so this one selects a header behind the table.
           e.Header().e_shstrndx = static_cast<Elf64_Half>(e.Header().e_shnum + 3);
         });
       }},
      {"names_table_too_long", ERROR_BAD_FORMAT,
       [](const std::string& path) {
         WriteModifiedVersioned(path,
                                [](ElfImage& e) { e.Section(e.Header().e_shstrndx).sh_size = ~uint64_t{0}; });
       }},
      {"version_offset_past_end", ERROR_BAD_FORMAT,
       [](const std::string& path) {
         // For a section of 92 bytes the end would wrap to 87, which looks like a place inside the
         // file.
         WriteModifiedVersioned(
             path, [](ElfImage& e) { e.SectionNamed(kVersionSection).sh_offset = ~uint64_t{0} - 4; });
       }},
      {"version_size_past_end", ERROR_BAD_FORMAT,
       [](const std::string& path) {
         // One tebibyte does not wrap but lies far past the end, so this row tests the plain range
         // check.
         WriteModifiedVersioned(
             path, [](ElfImage& e) { e.SectionNamed(kVersionSection).sh_size = uint64_t{1} << 40; });
       }},
      {"version_section_empty", ERROR_RESOURCE_DATA_NOT_FOUND,
       [](const std::string& path) {
         // The section is still found by its name, so the error says that the data is missing, not
         // the resource type.
         WriteModifiedVersioned(path, [](ElfImage& e) { e.SectionNamed(kVersionSection).sh_size = 0; });
       }},
      {"version_name_past_names_table", ERROR_RESOURCE_TYPE_NOT_FOUND,
       [](const std::string& path) {
         // A name offset outside the string table makes this one section unrecognizable but does
         // not condemn the module, hence the same error as for a module without the section.
         WriteModifiedVersioned(path,
                                [](ElfImage& e) { e.SectionNamed(kVersionSection).sh_name = 0x7FFFFFF0u; });
       }},
  };
}

class PlatformFilesNoVersion : public testing::TestWithParam<BrokenCase> {};

TEST_P(PlatformFilesNoVersion, GivesTheRightErrorAndReadsNothing) {
  const BrokenCase& c = GetParam();
  ScratchDirectory scratch;
  std::string path = scratch / "candidate.so";
  // For the missing file the function is empty and nothing is created at the path.
  if (c.Make) c.Make(path);
  std::u16string wide = Wide(path);
  DWORD handle = 5;
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeW(wide.c_str(), &handle), 0u);
  EXPECT_EQ(GetLastError(), c.Error);
  // The handle must be cleared on failure too, not only on success.
  EXPECT_EQ(handle, 0u);
  char buffer[128];
  std::memset(buffer, 'Z', sizeof buffer);
  SetLastError(0);
  // 128 bytes are more than a whole block needs, so a small buffer cannot be the cause of the
  // failure.
  EXPECT_FALSE(GetFileVersionInfoW(wide.c_str(), 0, sizeof buffer, buffer));
  EXPECT_EQ(GetLastError(), c.Error);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'Z'));
}

INSTANTIATE_TEST_SUITE_P(Files, PlatformFilesNoVersion, testing::ValuesIn(BrokenCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The fixture is sound, so these errors can come only from the injected faults. The last query
// shows that the normal answer returns once they are cleared.
TEST(PlatformFilesVersionInfo, InjectedFaultsFailWithTheirError) {
  std::u16string path = Wide(Fixture("platform_files_versioned"));
  ASSERT_TRUE(InjectFault("GetFileVersionInfoSizeW", 0, ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(InjectFault("GetFileVersionInfoW", 0, ERROR_SHARING_VIOLATION));
  char buffer[92];
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, sizeof buffer, buffer));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ClearFaults();
  EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 92u);
}

// ---- versions of files the caller holds ------------------------------------

HANDLE OpenFixture(const std::string& path, DWORD access) {
  // OPEN_EXISTING neither creates nor truncates the file, so even opening a fixture for writing
  // leaves its bytes alone. The caller must close the handle.
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// By handle, the same block as by name, and the file's position stays at
// the start, so the caller can go on to read the whole file.
TEST(PlatformFilesVersionByHandle, GivesWhatTheNameGivesAndLeavesThePositionAlone) {
  for (const char* name : {"platform_files_versioned", "platform_files_versioned_max", "platform_files_unsigned"}) {
    SCOPED_TRACE(name);
    std::string path = Fixture(name);
    std::u16string wide = Wide(path);
    DWORD size = GetFileVersionInfoSizeW(wide.c_str(), nullptr);
    ASSERT_EQ(size, 92u);
    std::string byName(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(wide.c_str(), 0, size, byName.data()));
    HANDLE file = OpenFixture(path, GENERIC_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileVersionInfoSizeByHandle(file), size);
    std::string byHandle(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoByHandle(file, size, byHandle.data()));
    EXPECT_EQ(byHandle, byName);
    char start[4] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file, start, sizeof start, &got, nullptr));
    // These are the four bytes that open an ELF file. They would differ if one of the version
    // calls before had moved the file position.
    EXPECT_EQ(std::string(start, got), std::string(ELFMAG, SELFMAG)) << "read from the file's start";
    char shorter[64];
    std::memset(shorter, 'Z', sizeof shorter);
    ASSERT_TRUE(GetFileVersionInfoByHandle(file, 44, shorter));
    EXPECT_EQ(std::string(shorter, 44), byName.substr(0, 44));
    EXPECT_EQ(shorter[44], 'Z');
    EXPECT_TRUE(CloseHandle(file));
  }
}

TEST(PlatformFilesVersionByHandle, RefusesWhatItCannotRead) {
  ScratchDirectory scratch;
  WriteWhole(scratch / "text", "no module");
  HANDLE writeOnly = OpenFixture(Fixture("platform_files_versioned"), GENERIC_WRITE);
  ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
  HANDLE unversioned = OpenFixture(Fixture("platform_files_unversioned"), GENERIC_READ);
  HANDLE text = OpenFixture(scratch / "text", GENERIC_READ);
  HANDLE device = OpenFixture("/dev/zero", GENERIC_READ);
  HANDLE closed = OpenFixture(scratch / "text", GENERIC_READ);
  // The old value is kept on purpose as a handle that is no longer valid. It was the last one
  // opened, so no later open in this test can be given the same value.
  ASSERT_TRUE(CloseHandle(closed));
  struct Case {
    const char* Name;
    HANDLE File;
    DWORD Error;
  } cases[] = {
      {"write-only handle", writeOnly, ERROR_ACCESS_DENIED},
      {"no version section", unversioned, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"no module", text, ERROR_BAD_FORMAT},
      {"a device, no regular file", device, ERROR_NOT_SUPPORTED},
      {"closed handle", closed, ERROR_INVALID_HANDLE},
      {"null handle", nullptr, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeByHandle(c.File), 0u);
    EXPECT_EQ(GetLastError(), c.Error);
    char block[92];
    SetLastError(0);
    EXPECT_FALSE(GetFileVersionInfoByHandle(c.File, sizeof block, block));
    EXPECT_EQ(GetLastError(), c.Error);
  }
  // This module has no version section, yet the error concerns the parameter, so the null buffer
  // must be noticed before the missing section is reported.
  EXPECT_FALSE(GetFileVersionInfoByHandle(unversioned, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(writeOnly);
  CloseHandle(unversioned);
  CloseHandle(text);
  CloseHandle(device);
}

}  // namespace
