// UTF-16/UTF-8 conversion and the bounded string routines.
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"

namespace {

// Tables of text pairs drive parameterized tests of the UTF-16/UTF-8 conversions, and smaller
// tables check wide compare and the bounded copy, append and format routines. The conversion tests
// ask for the size with a null output first, then convert and compare the text with the table.
// Output buffers are mostly filled with 'Z' beforehand, so a write past the permitted end shows up
// as a changed byte. Where an error code matters, the last error is set to 0 before the call, so a
// value left by an earlier call cannot satisfy the check.
struct ConversionCase {
  const char* Name;
  std::u16string Wide;  // without the NUL; converted with an explicit length
  std::string Utf8;     // what the wide text becomes
  std::u16string Back;  // what Utf8 becomes again (differs for replaced input)
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.Name; }

// In the pair row, D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
// Unpaired surrogates become U+FFFD (EF BF BD), so their Back text differs from Wide. Literals are
// split before an 'a' because a hex escape would take that letter as one more digit.
const ConversionCase kWideCases[] = {
    {"ascii", u"abc", "abc", u"abc"},
    {"two_byte", u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
    {"three_byte", u"\u20ac\uffee", "\xe2\x82\xac\xef\xbf\xae", u"\u20ac\uffee"},
    {"surrogate_pair", u"\xd83d\xde00!", "\xf0\x9f\x98\x80!", u"\xd83d\xde00!"},
    {"highest_code_point", u"\xdbff\xdfff", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
    {"unpaired_high",
     u"\xd800"
     u"a",
     "\xef\xbf\xbd"
     "a",
     u"\xfffd"
     u"a"},
    {"unpaired_low", u"a\xdc00", "a\xef\xbf\xbd", u"a\xfffd"},
    {"high_at_end", u"a\xd83d", "a\xef\xbf\xbd", u"a\xfffd"},
};

class PlatformFilesWideToUtf8 : public testing::TestWithParam<ConversionCase> {};

// The size query uses CP_UTF8 and the exact-fit conversion CP_ACP, so the test also demands that
// both code pages give the same length.
TEST_P(PlatformFilesWideToUtf8, SizeQueryExactAndShortBuffer) {
  const ConversionCase& c = GetParam();
  int wideLength = static_cast<int>(c.Wide.size());
  int needed = static_cast<int>(c.Utf8.size());
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.Wide.data(), wideLength, nullptr, 0, nullptr, nullptr), needed);

  char out[32];
  std::memset(out, 'Z', sizeof out);
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, c.Wide.data(), wideLength, out, needed, nullptr, nullptr), needed);
  EXPECT_EQ(std::string(out, needed), c.Utf8);
  // The buffer is larger than the capacity passed in, so this byte exists and must still hold the
  // fill. With an explicit input length no NUL may be added here.
  EXPECT_EQ(out[needed], 'Z') << "wrote past the converted text";

  std::memset(out, 'Z', sizeof out);
  SetLastError(0);
  // The shortest expected text has 3 bytes, so needed - 1 is at least 2. A new row of one byte
  // would pass size 0 here, which asks for the size instead of failing.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.Wide.data(), wideLength, out, needed - 1, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Eight bytes cover the longest text in the table, which has 6, so a partial write anywhere in
  // it would be seen.
  EXPECT_EQ(std::string(out, 8), std::string(8, 'Z')) << "a short buffer must stay untouched";
}

// A length of -1 makes the converter look for the NUL and count it in the result: "abc" gives 4,
// not 3. A row with a NUL inside its wide text would stop early here.
TEST_P(PlatformFilesWideToUtf8, NulTerminatedInputConvertsTheNulToo) {
  const ConversionCase& c = GetParam();
  char out[32];
  int needed = static_cast<int>(c.Utf8.size()) + 1;
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.Wide.c_str(), -1, out, sizeof out, nullptr, nullptr), needed);
  EXPECT_STREQ(out, c.Utf8.c_str());
}

// The expected length comes from Back, not Wide, because a replaced surrogate returns as U+FFFD.
// Each Back text has at least 2 units, so back - 1 never becomes 0 and the last call stays a real
// conversion into a short buffer.
TEST_P(PlatformFilesWideToUtf8, Utf8ConvertsBack) {
  const ConversionCase& c = GetParam();
  WCHAR out[32];
  int length = static_cast<int>(c.Utf8.size());
  int back = static_cast<int>(c.Back.size());
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.Utf8.data(), length, nullptr, 0), back);
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.Utf8.data(), length, out, back), back);
  EXPECT_EQ(std::u16string(out, back), c.Back);
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.Utf8.data(), length, out, back - 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, PlatformFilesWideToUtf8, testing::ValuesIn(kWideCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct BadUtf8Case {
  const char* Name;
  std::string Bytes;
  std::u16string Wide;
};
void PrintTo(const BadUtf8Case& c, std::ostream* out) { *out << c.Name; }

// Each maximal invalid prefix becomes one U+FFFD, and decoding goes on.
const BadUtf8Case kBadUtf8Cases[] = {
    {"stray_continuation",
     "a\x80"
     "b",
     u"a\xfffd"
     u"b"},
    {"overlong_slash", "\xc0\xaf", u"\xfffd\xfffd"},
    {"overlong_three_byte", "\xe0\x80\xaf", u"\xfffd\xfffd\xfffd"},
    {"encoded_surrogate", "\xed\xa0\x80", u"\xfffd\xfffd\xfffd"},
    {"above_max", "\xf4\x90\x80\x80", u"\xfffd\xfffd\xfffd\xfffd"},
    {"cut_sequence_then_ascii",
     "\xe2\x82"
     "A",
     u"\xfffd"
     u"A"},
    {"cut_at_end", "A\xf0\x9f\x98", u"A\xfffd"},
    {"invalid_lead", "\xff\xfe", u"\xfffd\xfffd"},
};

class PlatformFilesBadUtf8 : public testing::TestWithParam<BadUtf8Case> {};

// The number of U+FFFD depends on how far a sequence stays valid. E2 82 is a good start of a
// three-byte sequence and gives one, while in E0 80 AF the 80 may not follow E0, so each of the
// three bytes gives its own.
TEST_P(PlatformFilesBadUtf8, BecomesReplacementCharacters) {
  const BadUtf8Case& c = GetParam();
  WCHAR out[16];
  int length = static_cast<int>(c.Bytes.size());
  int expected = static_cast<int>(c.Wide.size());
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.Bytes.data(), length, nullptr, 0), expected);
  // The full capacity of 16 is passed rather than the exact size, so the result must be the count
  // written, not the room given.
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.Bytes.data(), length, out, 16), expected);
  EXPECT_EQ(std::u16string(out, expected), c.Wide);
}

INSTANTIATE_TEST_SUITE_P(Bytes, PlatformFilesBadUtf8, testing::ValuesIn(kBadUtf8Cases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The converter that both conversions and the registry store share: the
// measured size, the written units, and whether the input was valid (the
// store refuses names whose conversion would replace anything).
struct ConverterCase {
  const char* Name;
  // The input in kUtf8Converter and the expected output in kUtf16Converter; Wide has the opposite
  // role in each table.
  std::string Utf8;
  std::u16string Wide;
  // False as soon as something had to be replaced. A U+FFFD that is properly encoded in the input
  // leaves it true, so the verdict cannot be found by searching the output.
  bool Valid;
};
void PrintTo(const ConverterCase& c, std::ostream* out) { *out << c.Name; }

// The row with a NUL inside needs explicit lengths, since a string built from a plain literal
// would end at the NUL. In the row that is cut and then holds a real replacement, E2 82 gives one
// U+FFFD and EF BF BD decodes to another, yet the text counts as invalid.
const ConverterCase kUtf8Converter[] = {
    {"empty", "", u"", true},
    {"ascii with NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
    {"four bytes", "\xf0\x9f\x98\x80", u"\xd83d\xde00", true},
    {"a real replacement character", "\xef\xbf\xbd", u"\xfffd", true},
    {"cut four-byte sequence", "\xf0\x9f\x98", u"\xfffd", false},
    {"cut then a real replacement", "\xe2\x82\xef\xbf\xbd", u"\xfffd\xfffd", false},
    {"stray continuation", "\x80", u"\xfffd", false},
    {"overlong NUL", "\xc0\x80", u"\xfffd\xfffd", false},
    {"encoded surrogate", "\xed\xb0\x80", u"\xfffd\xfffd\xfffd", false},
    {"above U+10FFFF", "\xf5\x80\x80\x80", u"\xfffd\xfffd\xfffd\xfffd", false},
    {"highest code point", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff", true},
};

class PlatformFilesConverterFromUtf8 : public testing::TestWithParam<ConverterCase> {};

TEST_P(PlatformFilesConverterFromUtf8, MeasuresWritesAndJudges) {
  const ConverterCase& c = GetParam();
  // Starting from the opposite of the expected verdict proves that the converter stores one, even
  // in the measuring call without an output.
  bool valid = !c.Valid;
  EXPECT_EQ(TextUtf8ToUtf16(c.Utf8.data(), c.Utf8.size(), nullptr, &valid), c.Wide.size());
  EXPECT_EQ(valid, c.Valid);
  // The converter is told no capacity, so a caller must size the output from the measuring call.
  // The two spare units catch a write that goes beyond that measure.
  std::u16string out(c.Wide.size() + 2, u'Z');
  valid = !c.Valid;
  EXPECT_EQ(TextUtf8ToUtf16(c.Utf8.data(), c.Utf8.size(), out.data(), &valid), c.Wide.size());
  EXPECT_EQ(valid, c.Valid);
  EXPECT_EQ(out, c.Wide + u"ZZ") << "wrote more than it measured";
}

INSTANTIATE_TEST_SUITE_P(Texts, PlatformFilesConverterFromUtf8, testing::ValuesIn(kUtf8Converter),
                         [](const auto& info) {
                           std::string name = info.param.Name;
                           // GoogleTest does not accept spaces or '+' in test names, so "above
                           // U+10FFFF" becomes "above_U_10FFFF". The cast matters because isalnum
                           // is undefined for negative char values.
                           for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// With two high surrogates before a low one, only the first is replaced and the second still forms
// a pair: 3 + 4 = 7 bytes. A converter that skipped the unit after a lone high surrogate would
// fail this row.
const ConverterCase kUtf16Converter[] = {
    {"empty", "", u"", true},
    {"pair", "\xf0\x9f\x98\x80", u"\xd83d\xde00", true},
    {"a real replacement character", "\xef\xbf\xbd", u"\xfffd", true},
    {"lone high then ascii", "\xef\xbf\xbd" "a", u"\xd800" u"a", false},
    {"lone low", "\xef\xbf\xbd", u"\xdc00", false},
    {"high at the end", "a\xef\xbf\xbd", u"a\xd83d", false},
    {"two highs then a low", "\xef\xbf\xbd\xf0\x9f\x98\x80", u"\xd83d\xd83d\xde00", false},
    {"reversed pair", "\xef\xbf\xbd\xef\xbf\xbd", u"\xde00\xd83d", false},
};

class PlatformFilesConverterFromUtf16 : public testing::TestWithParam<ConverterCase> {};

// Here Wide is the input and the sizes count bytes. The verdict is again seeded with its opposite
// before both calls.
TEST_P(PlatformFilesConverterFromUtf16, MeasuresWritesAndJudges) {
  const ConverterCase& c = GetParam();
  bool valid = !c.Valid;
  EXPECT_EQ(TextUtf16ToUtf8(c.Wide.data(), c.Wide.size(), nullptr, &valid), c.Utf8.size());
  EXPECT_EQ(valid, c.Valid);
  std::string out(c.Utf8.size() + 2, 'Z');
  valid = !c.Valid;
  EXPECT_EQ(TextUtf16ToUtf8(c.Wide.data(), c.Wide.size(), out.data(), &valid), c.Utf8.size());
  EXPECT_EQ(valid, c.Valid);
  EXPECT_EQ(out, c.Utf8 + "ZZ") << "wrote more than it measured";
  // Without a place for the verdict the conversion is the same.
  EXPECT_EQ(TextUtf16ToUtf8(c.Wide.data(), c.Wide.size(), nullptr, nullptr), c.Utf8.size());
}

INSTANTIATE_TEST_SUITE_P(Texts, PlatformFilesConverterFromUtf16, testing::ValuesIn(kUtf16Converter),
                         [](const auto& info) {
                           std::string name = info.param.Name;
                           // Rows must still have different names after this replacement, because
                           // GoogleTest rejects duplicates.
                           for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// The buffers hold exactly the longest form of one code point, 2 UTF-16 units or 4 UTF-8 bytes, so
// a result that needs more fails as a short buffer.
TEST(PlatformFilesConversion, EveryCodePointRoundTrips) {
  WCHAR wide[2];
  char utf8[4];
  WCHAR back[2];
  for (char32_t code = 1; code <= 0x10FFFF; ++code) {
    // Surrogate values are not characters of their own; they would come back as U+FFFD and break
    // the comparison.
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    int units = code < 0x10000 ? 1 : 2;
    if (units == 1) {
      wide[0] = static_cast<WCHAR>(code);
    } else {
      // For U+1F600 the remainder is 0xF600: its upper ten bits 0x3D give D83D and its lower ten
      // bits 0x200 give DE00.
      wide[0] = static_cast<WCHAR>(0xD800 + ((code - 0x10000) >> 10));
      wide[1] = static_cast<WCHAR>(0xDC00 + ((code - 0x10000) & 0x3FF));
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, utf8, sizeof utf8, nullptr, nullptr);
    // Fatal checks end the loop at the first bad code point instead of reporting up to a million
    // of them.
    ASSERT_GT(bytes, 0) << std::hex << static_cast<uint32_t>(code);
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, bytes, back, 2), units)
        << std::hex << static_cast<uint32_t>(code);
    ASSERT_EQ(std::u16string(back, units), std::u16string(wide, units))
        << std::hex << static_cast<uint32_t>(code);
  }
}

TEST(PlatformFilesConversion, BadArgumentsAreRefusedAndTouchNothing) {
  const WCHAR wide[] = u"abc";
  const char narrow[] = "abc";
  char out[8] = "keepme";
  WCHAR wideOut[8] = u"keepme";
  BOOL used = TRUE;
  struct Case {
    const char* Name;
    int Result;
  };
  // The calls run while this table is built, from top to bottom, and share the same output
  // buffers. The last error checked after the loop is therefore that of the bottom row.
  const Case cases[] = {
      {"unknown code page", WideCharToMultiByte(1252, 0, wide, -1, out, 8, nullptr, nullptr)},
      {"unknown flag", WideCharToMultiByte(CP_UTF8, 0x80, wide, -1, out, 8, nullptr, nullptr)},
      {"null input", WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, out, 8, nullptr, nullptr)},
      {"zero length", WideCharToMultiByte(CP_UTF8, 0, wide, 0, out, 8, nullptr, nullptr)},
      {"length below -1", WideCharToMultiByte(CP_UTF8, 0, wide, -2, out, 8, nullptr, nullptr)},
      {"negative size", WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, -1, nullptr, nullptr)},
      {"null output with size", WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 8, nullptr, nullptr)},
      {"default char with UTF-8", WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, 8, "?", nullptr)},
      {"used flag with UTF-8", WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, 8, nullptr, &used)},
      {"multi: unknown code page", MultiByteToWideChar(437, 0, narrow, -1, wideOut, 8)},
      {"multi: unknown flag", MultiByteToWideChar(CP_UTF8, 0x8, narrow, -1, wideOut, 8)},
      {"multi: null input", MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wideOut, 8)},
      {"multi: zero length", MultiByteToWideChar(CP_UTF8, 0, narrow, 0, wideOut, 8)},
      {"multi: negative size", MultiByteToWideChar(CP_UTF8, 0, narrow, -1, wideOut, -4)},
      {"multi: null output with size", MultiByteToWideChar(CP_UTF8, 0, narrow, -1, nullptr, 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Result, 0) << c.Name;
  }
  // Each call above set the error; check the last and that nothing was written.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_STREQ(out, "keepme");
  EXPECT_EQ(std::u16string(wideOut), u"keepme");
  EXPECT_EQ(used, TRUE);
}

// The text is 7 ASCII units plus one accented letter of two bytes, so 8 units give 9 bytes. The
// default character and used flag that CP_UTF8 refuses are accepted with CP_ACP, and the flag must
// be overwritten with FALSE because nothing was replaced.
TEST(PlatformFilesConversion, AnsiCodePageAcceptsTheFlagsAndDefaultArgumentsTheTrackerPasses) {
  const WCHAR wide[] = u"C:\\Logs\u00e9";
  char out[16];
  BOOL used = TRUE;
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, wide, 8, out, sizeof out, "?", &used), 9);
  EXPECT_EQ(std::string(out, 9), "C:\\Logs\xc3\xa9");
  EXPECT_EQ(used, FALSE);
}

TEST(PlatformFilesWideText, LengthAndCompare) {
  struct Case {
    const WCHAR* A;
    const WCHAR* B;
    int Sign;
  };
  // A null text compares like an empty one. The 0xFFFF row fails if units are compared as signed
  // 16-bit values, where it would be -1 and sort before 'a'.
  const Case cases[] = {
      {u"", u"", 0},
      {u"UpgradePrintMonitor", u"UpgradePrintMonitor", 0},
      {u"UpgradePrintMonitor", u"upgradePrintMonitor", -1},
      {u"UpgradePrintMonitor", u"UpgradePrintMonitorX", -1},
      {u"b", u"a", 1},
      {u"\xffff", u"a", 1},  // code units compare unsigned
      {nullptr, u"", 0},
      {nullptr, u"a", -1},
  };
  for (const Case& c : cases) {
    int result = WideCompare(c.A, c.B);
    // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before comparing.
    // The next check swaps the arguments, which also puts the null in second place.
    EXPECT_EQ((result > 0) - (result < 0), c.Sign);
    EXPECT_EQ(-WideCompare(c.B, c.A) > 0, c.Sign > 0);
  }
  EXPECT_EQ(WideLength(u"VS_VERSION_INFO"), 15u);
  EXPECT_EQ(WideLength(u""), 0u);
  EXPECT_EQ(WideLength(nullptr), 0u);
}

// A destination of `Size` bytes inside a larger buffer whose bytes past
// Size must never change.
constexpr size_t kGuarded = 32;

struct CopyCase {
  const char* Name;
  const char* Initial;  // what dest holds before
  // The capacity told to the routine, not the real buffer size. It includes the NUL, so "abc" fits
  // in 4 bytes but not in 3.
  size_t Size;
  const char* Src;
  bool Append;
  errno_t Result;
  const char* Expected;
};
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.Name; }

// A failed copy or append leaves an empty text, not the old one or a cut one. Appending "cd" to
// "ab" needs 5 bytes, so size 4 gives ERANGE and clears the destination.
const CopyCase kCopyCases[] = {
    {"copy fits", "", 8, "abc", false, 0, "abc"},
    {"copy fills exactly", "", 4, "abc", false, 0, "abc"},
    {"copy one too long", "old", 3, "abc", false, ERANGE, ""},
    {"copy null source", "old", 8, nullptr, false, EINVAL, ""},
    {"copy empty", "old", 8, "", false, 0, ""},
    {"append fits", "ab", 8, "cd", true, 0, "abcd"},
    {"append fills exactly", "ab", 5, "cd", true, 0, "abcd"},
    {"append one too long", "ab", 4, "cd", true, ERANGE, ""},
    {"append backslash", "C:\\Logs", 260, "\\", true, 0, "C:\\Logs\\"},
    {"append null source", "ab", 8, nullptr, true, EINVAL, ""},
};

class PlatformFilesBoundedCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(PlatformFilesBoundedCopy, ResultTextAndBounds) {
  const CopyCase& c = GetParam();
  char buffer[300];
  std::memset(buffer, 'Z', sizeof buffer);
  std::strcpy(buffer, c.Initial);
  errno_t result = c.Append ? strcat_s(buffer, c.Size, c.Src) : strcpy_s(buffer, c.Size, c.Src);
  EXPECT_EQ(result, c.Result);
  EXPECT_STREQ(buffer, c.Expected);
  // The initial text may reach past Size: "old" with its NUL takes 4 bytes while Size is 3, so
  // checking starts at 4. The largest row ends at 260 + 32 = 292, inside the 300 bytes.
  size_t untouchedFrom = std::max(c.Size, std::strlen(c.Initial) + 1);
  for (size_t i = untouchedFrom; i < untouchedFrom + kGuarded; ++i) ASSERT_EQ(buffer[i], 'Z') << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformFilesBoundedCopy, testing::ValuesIn(kCopyCases),
                         [](const auto& info) {
                           std::string name = info.param.Name;
                           for (char& ch : name) ch = ch == ' ' ? '_' : ch;
                           return name;
                         });

TEST(PlatformFilesBoundedCopy, InvalidDestinationsAreRefusedUntouched) {
  char buffer[4] = "xyz";
  EXPECT_EQ(strcpy_s(nullptr, 8, "a"), EINVAL);
  EXPECT_EQ(strcpy_s(buffer, 0, "a"), EINVAL);
  EXPECT_EQ(strcat_s(buffer, 0, "a"), EINVAL);
  EXPECT_STREQ(buffer, "xyz");
  // Without a NUL in the first 4 bytes there is no place to append. That is reported as EINVAL
  // rather than ERANGE, and the text is emptied.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(strcat_s(unterminated, 4, "e"), EINVAL);
  EXPECT_EQ(unterminated[0], '\0');
}

TEST(PlatformFilesBoundedCopy, MemcpyCases) {
  struct Case {
    const char* Name;
    size_t DestSize;
    bool NullSrc;
    size_t Count;
    errno_t Result;
    const char* Expected;  // the first DestSize bytes afterwards
  };
  // A failed copy zeroes the whole destination size, not just the first byte. A count of 0
  // succeeds even with a null source and changes nothing.
  const Case cases[] = {
      {"fits", 6, false, 4, 0, "abcdZZ"},
      {"exact", 4, false, 4, 0, "abcd"},
      {"too small clears", 3, false, 4, ERANGE, "\0\0\0"},
      {"null source clears", 4, true, 4, EINVAL, "\0\0\0\0"},
      {"zero count", 4, true, 0, 0, "ZZZZ"},
  };
  for (const Case& c : cases) {
    char dest[16];
    std::memset(dest, 'Z', sizeof dest);
    EXPECT_EQ(memcpy_s(dest, c.DestSize, c.NullSrc ? nullptr : "abcdef", c.Count), c.Result) << c.Name;
    // The expected bytes may be NULs, so both strings are built with an explicit length.
    EXPECT_EQ(std::string(dest, c.DestSize), std::string(c.Expected, c.DestSize)) << c.Name;
    EXPECT_EQ(dest[c.DestSize], 'Z') << c.Name;
  }
  EXPECT_EQ(memcpy_s(nullptr, 4, "a", 1), EINVAL);
}

TEST(PlatformFilesBoundedFormat, SprintfCases) {
  struct Case {
    size_t Size;
    int Value;
    int Result;
    const char* Expected;
  };
  // "id=%d;" with 7 gives "id=7;" (5 characters).
  const Case cases[] = {
      {16, 7, 5, "id=7;"}, {6, 7, 5, "id=7;"}, {5, 7, -1, ""}, {1, 7, -1, ""}, {16, -12345, 10, "id=-12345;"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(sprintf_s(buffer, c.Size, "id=%d;", c.Value), c.Result) << c.Size;
    EXPECT_STREQ(buffer, c.Expected) << c.Size;
    for (size_t i = c.Size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'Z') << c.Size << " byte " << i;
  }
  char untouched[4] = "abc";
  // With size 0 there is no room even for a NUL, so the buffer has to keep its text.
  EXPECT_EQ(sprintf_s(untouched, 0, "x"), -1);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
}

}  // namespace
