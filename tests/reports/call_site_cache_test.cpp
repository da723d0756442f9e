// The report's call-site cache: answers only while a report runs, exact
// texts for every cached address through its growth, a bounded size, and
// nothing kept from one report to the next.
#include "tracker/call_site_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tracker/module_names.h"

namespace {

struct Answer {
  bool Found = false;
  std::string Function;
  std::string File;
  uint32_t Line = 0;
};

Answer Find(uintptr_t address) {
  char function[kPathSize] = "untouched";
  char file[kPathSize] = "untouched";
  uint32_t line = 0;
  Answer answer;
  answer.Found = FindCachedCallSite(address, function, file, &line);
  answer.Function = function;
  answer.File = file;
  answer.Line = line;
  return answer;
}

// Return addresses of one module lie close together and share their low
// and high bits, which is what the table's hashing has to spread.
uintptr_t AddressOf(int i) { return 0x7f3a12340000u + static_cast<uintptr_t>(i) * 5; }

TEST(CallSiteCache, AnswersOnlyWhileAReportRunsAndForgetsAtItsEnd) {
  CacheCallSite(0x1000, "before", "before.cpp", 1);
  EXPECT_FALSE(Find(0x1000).Found) << "cached with no report running";
  {
    CallSiteCaching report;
    EXPECT_FALSE(Find(0x1000).Found);
    CacheCallSite(0x1000, "Open", "open.cpp", 42);
    const Answer answer = Find(0x1000);
    ASSERT_TRUE(answer.Found);
    EXPECT_EQ(answer.Function, "Open");
    EXPECT_EQ(answer.File, "open.cpp");
    EXPECT_EQ(answer.Line, 42u);
    EXPECT_FALSE(Find(0x1001).Found);
  }
  EXPECT_FALSE(Find(0x1000).Found) << "answered after the report ended";
  CallSiteCaching next;
  EXPECT_FALSE(Find(0x1000).Found) << "the next report was answered from the last one";
}

TEST(CallSiteCache, NestedScopesKeepTheCacheUntilTheOutermostEnds) {
  CallSiteCaching outer;
  {
    CallSiteCaching inner;
    CacheCallSite(0x2000, "Xcv", "xcv.cpp", 7);
  }
  EXPECT_TRUE(Find(0x2000).Found) << "an inner report's end released the outer one's cache";
}

TEST(CallSiteCache, EverySiteStaysExactThroughGrowthUpToTheBound) {
  CallSiteCaching report;
  constexpr int kBound = 4096;
  for (int i = 0; i < kBound + 10; ++i) {
    const std::string n = std::to_string(i);
    CacheCallSite(AddressOf(i), ("Function" + n).c_str(), ("file" + n + ".cpp").c_str(),
                  static_cast<uint32_t>(i + 1));
  }
  for (int i = 0; i < kBound; ++i) {
    const Answer answer = Find(AddressOf(i));
    ASSERT_TRUE(answer.Found) << i;
    ASSERT_EQ(answer.Function, "Function" + std::to_string(i));
    ASSERT_EQ(answer.File, "file" + std::to_string(i) + ".cpp");
    ASSERT_EQ(answer.Line, static_cast<uint32_t>(i + 1));
  }
  // Past the bound the sites are resolved one by one, not cached.
  EXPECT_FALSE(Find(AddressOf(kBound)).Found);
  EXPECT_FALSE(Find(AddressOf(kBound + 9)).Found);
  EXPECT_FALSE(Find(AddressOf(-1)).Found);
}

// Two addresses whose probes start at the same slot of the first table
// (64 entries, 128 slots), and a third after them: each keeps its own
// answer, whichever was cached first, and an address that is not cached
// but starts there is not answered from either.
TEST(CallSiteCache, AddressesThatCollideInTheTableKeepTheirOwnAnswers) {
  constexpr std::size_t kFirstSlots = 128;
  const uintptr_t first = AddressOf(0);
  std::vector<uintptr_t> colliding;
  for (int i = 1; colliding.size() < 3 && i < 100000; ++i) {
    if (CallSiteSlot(AddressOf(i), kFirstSlots) == CallSiteSlot(first, kFirstSlots)) {
      colliding.push_back(AddressOf(i));
    }
  }
  ASSERT_EQ(colliding.size(), 3u);
  CallSiteCaching report;
  CacheCallSite(first, "First", "first.cpp", 1);
  CacheCallSite(colliding[0], "Second", "second.cpp", 2);
  CacheCallSite(colliding[1], "Third", "third.cpp", 3);
  const Answer a = Find(first), b = Find(colliding[0]), c = Find(colliding[1]);
  ASSERT_TRUE(a.Found && b.Found && c.Found);
  EXPECT_EQ(a.Function, "First");
  EXPECT_EQ(a.Line, 1u);
  EXPECT_EQ(b.Function, "Second");
  EXPECT_EQ(b.File, "second.cpp");
  EXPECT_EQ(b.Line, 2u);
  EXPECT_EQ(c.Function, "Third");
  EXPECT_EQ(c.Line, 3u);
  EXPECT_FALSE(Find(colliding[2]).Found) << "answered for an address that only shares a slot";
}

TEST(CallSiteCache, ATextLongerThanItsBufferIsCutNotOverrun) {
  CallSiteCaching report;
  const std::string longName(400, 'f');
  CacheCallSite(0x3000, longName.c_str(), "short.cpp", 3);
  const Answer answer = Find(0x3000);
  ASSERT_TRUE(answer.Found);
  EXPECT_EQ(answer.Function, std::string(kPathSize - 1, 'f'));
  EXPECT_EQ(answer.File, "short.cpp");
}

}  // namespace
