// The shim's bounded wide-string copy and its allocation helpers.
#include <gtest/gtest.h>

#include <string>

#include "failing_array_new.h"
#include "shim/allocation.h"
#include "shim/wide_copy.h"

namespace {

TEST(BoundedWideCopy, CopiesCutsOrRefusesAsTheStatusSays) {
  struct Case {
    const char* Name;
    size_t SourceChars;
    size_t Limit;
    HRESULT Status;
    size_t CopiedChars;  // characters before the NUL afterwards
  } cases[] = {
      {"255 characters into 256", 255, 256, S_OK, 255},
      {"256 characters into 256", 256, 256, STRSAFE_E_INSUFFICIENT_BUFFER, 255},
      {"300 characters into 256", 300, 256, STRSAFE_E_INSUFFICIENT_BUFFER, 255},
      {"empty source", 0, 256, S_OK, 0},
      {"one character into 1", 1, 1, STRSAFE_E_INSUFFICIENT_BUFFER, 0},
      {"limit 0", 10, 0, STRSAFE_E_INVALID_PARAMETER, SIZE_MAX},
      {"limit above the largest", 10, size_t(STRSAFE_MAX_CCH) + 1, STRSAFE_E_INVALID_PARAMETER,
       SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::u16string source(c.SourceChars, u'a');
    // The source is exactly as long as the limit allows reading: a copy
    // that read past its limit-th character would run into the guard.
    std::u16string destination(300, u'#');
    HRESULT status = portshim::BoundedWideCopy(destination.data(), c.Limit, source.c_str());
    EXPECT_EQ(status, c.Status);
    if (c.CopiedChars == SIZE_MAX) {
      EXPECT_EQ(destination, std::u16string(300, u'#'));  // nothing written
      continue;
    }
    EXPECT_EQ(std::u16string(destination.c_str()), source.substr(0, c.CopiedChars));
  }
}

TEST(BoundedWideCopy, NeverReadsPastTheLimit) {
  // An unterminated source exactly `limit` characters long: reading one more
  // would be outside the array (the sanitizer builds catch it).
  char16_t source[8] = {u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h'};
  char16_t destination[8];
  EXPECT_EQ(portshim::BoundedWideCopy(destination, 8, source), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(destination), u"abcdefg");
}

TEST(ShimAllocation, RefusesZeroAndOversizedRequestsWithoutAskingTheOperator) {
  struct Case {
    size_t Size;
    bool Reaches;
  } cases[] = {{0, false}, {portshim::kLargestAllocation + 1, false}, {SIZE_MAX, false},
               {1, true}, {4096, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    size_t before = testalloc::ArrayNewCalls();
    void* block = portshim::ShimAllocate(c.Size);
    EXPECT_EQ(testalloc::ArrayNewCalls() - before, c.Reaches ? 1u : 0u);
    EXPECT_EQ(block != nullptr, c.Reaches);
    portshim::ShimRelease(block);
  }
  // The bound itself reaches the operator, one byte more does not. The
  // operator is told to answer null, so nothing of that size is made.
  struct Bound {
    size_t Size;
    size_t Calls;
  } bounds[] = {{portshim::kLargestAllocation, 1}, {portshim::kLargestAllocation + 1, 0}};
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.Size);
    size_t before = testalloc::ArrayNewCalls();
    testalloc::FailArrayNewAt(0);
    EXPECT_EQ(portshim::ShimAllocate(b.Size), nullptr);
    testalloc::FailArrayNewAt(-1);
    EXPECT_EQ(testalloc::ArrayNewCalls() - before, b.Calls);
  }
  // The operator's null comes back as null; releasing null is ignored.
  testalloc::FailArrayNewAt(0);
  EXPECT_EQ(portshim::ShimAllocate(16), nullptr);
  portshim::ShimRelease(nullptr);
}

}  // namespace
