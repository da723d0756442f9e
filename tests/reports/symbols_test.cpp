// The call-site resolver against real modules: one with a DWARF line table
// (addr2line is the independent answer), one without, and memory that
// belongs to no module; and the bounded formatting it composes paths with.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "platform/symbols.h"
#include "reports/fixtures/symbol_fixture.h"
#include "support/child_process.h"
#include "tracker/format_bounded.h"
#include "tracker/symbol_resolver.h"

namespace {

struct Answer {
  bool complete = false;
  std::string function;
  std::string file;
  uint32_t line = 0;
};

Answer ResolveWith(SymbolResolver& resolver, const void* address, const char* functionStart = "") {
  // Room for 259 characters and the terminator, the limit that the 259 and 260 fixture names
  // straddle.
  char function[260];
  char file[260];
  std::strcpy(function, functionStart);
  std::strcpy(file, "stale");
  Answer answer;
  answer.line = 12345;
  answer.complete = resolver.Resolve(reinterpret_cast<uintptr_t>(address), function, 260, file, 260,
                                     &answer.line);
  answer.function = function;
  answer.file = file;
  return answer;
}

// addr2line's "function\nfile:line" for an address of a loaded module.
struct Addr2Line {
  std::string function, file;
  uint32_t line = 0;
};

// addr2line reads the module's file, not the running process, so the address becomes an offset
// from the base at which dladdr finds the module loaded. The output is split at the first newline:
// function above, location below.
Addr2Line AskAddr2Line(const void* address) {
  Dl_info info{};
  EXPECT_NE(dladdr(address, &info), 0);
  const auto offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  char offsetText[32];
  std::snprintf(offsetText, sizeof offsetText, "0x%lx", static_cast<unsigned long>(offset));
  test_support::RunOptions options;
  options.SplitStreams = true;  // its complaints are no answer
  const std::string output =
      test_support::RunProgram({"/usr/bin/addr2line", "-f", "-e", info.dli_fname, offsetText}, options)
          .Output;
  Addr2Line answer;
  const auto newline = output.find('\n');
  answer.function = output.substr(0, newline);
  std::string location = output.substr(newline + 1);
  // Cuts off what addr2line may add after the line number, such as " (discriminator 2)".
  location = location.substr(0, location.find_first_of(" \n"));
  const auto colon = location.rfind(':');
  answer.file = location.substr(0, colon);
  answer.line = static_cast<uint32_t>(std::strtoul(location.c_str() + colon + 1, nullptr, 10));
  return answer;
}

// Each test starts with both fixture modules loaded and an open symbol handler. The handler is
// process-wide state, seen through SymbolProcess, so TearDown checks that Destroy cleared it
// before the next test begins.
class ReportsSymbols : public ::testing::Test {
 protected:
  void SetUp() override {
    lined_ = dlopen(PORTSHIM_FIXTURE_DIR "/reports_lined.so", RTLD_NOW);
    unlined_ = dlopen(PORTSHIM_FIXTURE_DIR "/reports_unlined.so", RTLD_NOW);
    ASSERT_NE(lined_, nullptr) << dlerror();
    ASSERT_NE(unlined_, nullptr) << dlerror();
    resolver_ = SymbolResolver::Create();
    ASSERT_NE(resolver_, nullptr);
    ASSERT_TRUE(resolver_->OpenSymbolHandler());
  }
  void TearDown() override {
    SymbolResolver::Destroy(resolver_);
    EXPECT_EQ(SymbolProcess, nullptr);
  }
  void* lined_ = nullptr;
  void* unlined_ = nullptr;
  SymbolResolver* resolver_ = nullptr;
};

struct LinedCase {
  const char* symbol;
  bool functionCopied;  // the name fits in 259 characters
  bool fileCopied;      // the file name fits in 259 characters
};

// Name and file are limited separately: a text that does not fit becomes empty while the other
// outputs are still filled. For REPORTS_NAME_260 the function is "", file and line match
// addr2line, and complete is false.
TEST_F(ReportsSymbols, LinedModuleAnswersAsAddr2LineDoesWithinTheLimits) {
  const LinedCase cases[] = {
      {"ReportsLinedFunction", true, true},
      {REPORTS_NAME_259, true, true},
      {REPORTS_NAME_260, false, true},
      {"ReportsFile259", true, true},
      {"ReportsFile260", true, false},
  };
  for (const LinedCase& c : cases) {
    SCOPED_TRACE(std::string(c.symbol).substr(0, 40));
    void* address = dlsym(lined_, c.symbol);
    ASSERT_NE(address, nullptr);
    const Addr2Line expected = AskAddr2Line(address);
    ASSERT_NE(expected.line, 0u) << "the fixture lost its line table";
    const Answer got = ResolveWith(*resolver_, address);
    EXPECT_EQ(got.function, c.functionCopied ? expected.function : "");
    EXPECT_EQ(got.file, c.fileCopied ? expected.file : "");
    EXPECT_EQ(got.line, expected.line);
    EXPECT_EQ(got.complete, c.functionCopied && c.fileCopied);
  }
  // The long names reach the limits exactly as the fixture intends.
  EXPECT_EQ(AskAddr2Line(dlsym(lined_, "ReportsFile259")).file, REPORTS_FILE_259);
  // The loop expects only an empty file for this symbol and would not notice a path far over the
  // limit, so the exact text is compared here.
  EXPECT_EQ(AskAddr2Line(dlsym(lined_, "ReportsFile260")).file, REPORTS_FILE_260);
}

TEST_F(ReportsSymbols, ModuleWithoutLinesGivesTheNameOnly) {
  void* address = dlsym(unlined_, "ReportsUnlinedFunction");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(AskAddr2Line(address).line, 0u) << "the fixture has a line table";
  const Answer got = ResolveWith(*resolver_, address);
  EXPECT_FALSE(got.complete);
  EXPECT_EQ(got.function, "ReportsUnlinedFunction");
  EXPECT_EQ(got.file, "");
  EXPECT_EQ(got.line, 0u);
}

TEST_F(ReportsSymbols, AddressInNoModuleLeavesTheFunctionTextAsGiven) {
  // An anonymous mapping is backed by no file, so no loaded module covers an address in it.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // The non-empty start text tells untouched from cleared: the function keeps it, while file and
  // line are reset.
  const Answer got = ResolveWith(*resolver_, static_cast<char*>(page) + 16, "caller's");
  munmap(page, 4096);
  EXPECT_FALSE(got.complete);
  EXPECT_EQ(got.function, "caller's");
  EXPECT_EQ(got.file, "");
  EXPECT_EQ(got.line, 0u);
}

TEST_F(ReportsSymbols, SecondOpenChangesNothingNotEvenTheOptions) {
  EXPECT_EQ(SymGetOptions() & 0x80000006u, 0x80000006u);
  const HANDLE process = SymbolProcess;
  // Replaces the options that the first open left, so a second open that set them again would show
  // in the comparison below.
  SymSetOptions(SYMOPT_CASE_INSENSITIVE);
  EXPECT_FALSE(resolver_->OpenSymbolHandler());
  EXPECT_EQ(SymGetOptions(), SYMOPT_CASE_INSENSITIVE);
  EXPECT_EQ(SymbolProcess, process);
}

TEST_F(ReportsSymbols, ResolveReopensAClosedHandler) {
  // resolver_ is replaced at once because TearDown destroys whatever it holds; the old pointer
  // must not reach Destroy twice.
  SymbolResolver::Destroy(resolver_);
  resolver_ = SymbolResolver::Create();
  ASSERT_EQ(SymbolProcess, nullptr);
  // OpenSymbolHandler is not called on the new resolver: Resolve has to open the handler itself.
  const Answer got = ResolveWith(*resolver_, dlsym(lined_, "ReportsLinedFunction"));
  EXPECT_NE(SymbolProcess, nullptr);
  EXPECT_TRUE(got.complete);
}

struct PathCase {
  std::string current;
  std::string entry;
  bool changed;
  std::string after;
};

// The entry is joined with a semicolon, even to an empty path, and the append is all or nothing.
// 255 + 1 + 255 = 511 characters are accepted; 255 + 1 + 256 = 512 are refused and leave the path
// as it was.
TEST_F(ReportsSymbols, AppendSymbolPathAddsTheEntryLastOrNothing) {
  const std::string current400(400, 'p');
  const std::string entry150(150, 'e');
  const PathCase cases[] = {
      {"a", "b", true, "a;b"},
      {"", "b", true, ";b"},
      {current400, entry150, false, current400},
      {std::string(255, 'p'), std::string(255, 'e'), true,
       std::string(255, 'p') + ";" + std::string(255, 'e')},
      {std::string(255, 'p'), std::string(256, 'e'), false, std::string(255, 'p')},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.current.size());
    SCOPED_TRACE(c.entry.size());
    ASSERT_TRUE(resolver_->WriteSymbolPath(c.current.c_str()));
    EXPECT_EQ(resolver_->AppendSymbolPath(c.entry.c_str()), c.changed);
    // Null asks ReadSymbolPath to allocate the text, which the caller then frees with std::free. A
    // pointer already set makes the second call return false, so the first text is not lost.
    char* path = nullptr;
    ASSERT_TRUE(resolver_->ReadSymbolPath(&path));
    EXPECT_EQ(std::string(path), c.after);
    char* kept = path;
    EXPECT_FALSE(resolver_->ReadSymbolPath(&path)) << "a set pointer is left alone";
    EXPECT_EQ(path, kept);
    std::free(path);
  }
  ASSERT_TRUE(resolver_->WriteSymbolPath("base"));
  EXPECT_TRUE(resolver_->AppendBuiltInSymbolServer());
  char* path = nullptr;
  ASSERT_TRUE(resolver_->ReadSymbolPath(&path));
  EXPECT_EQ(std::string(path), std::string("base;") + kBuiltInSymbolServer);
  std::free(path);
}

// Uses no fixture, since SetUp would open the handler. Create alone opens nothing, and unlike
// Resolve these operations do not open it on demand.
TEST(ReportsSymbolsClosed, OperationsWithoutAHandlerAnswerFalse) {
  SymbolResolver* resolver = SymbolResolver::Create();
  ASSERT_EQ(SymbolProcess, nullptr);
  char* path = nullptr;
  EXPECT_FALSE(resolver->AppendSymbolPath("x"));
  EXPECT_FALSE(resolver->AppendBuiltInSymbolServer());
  EXPECT_FALSE(resolver->WriteSymbolPath("x"));
  EXPECT_FALSE(resolver->ReadSymbolPath(&path));
  EXPECT_EQ(path, nullptr);
  SymbolResolver::Destroy(resolver);
}

struct FormatCase {
  std::size_t capacity;
  const char* text;
  HRESULT status;
  const char* result;  // null: the destination is not touched
};

// Text that is too long is cut to fit, still terminated, and reported as an error: capacity 4
// turns "abcdef" into "abc". Capacities of 0 or above STRSAFE_MAX_CCH are refused before anything
// is written.
TEST(ReportsFormatBounded, StatusAndTextFollowTheSafeStringContract) {
  const FormatCase cases[] = {
      {4, "abcdef", STRSAFE_E_INSUFFICIENT_BUFFER, "abc"},
      {4, "abc", S_OK, "abc"},
      {4, "ab", S_OK, "ab"},
      {1, "a", STRSAFE_E_INSUFFICIENT_BUFFER, ""},
      {1, "", S_OK, ""},
      {0, "abc", STRSAFE_E_INVALID_PARAMETER, nullptr},
      {std::size_t{STRSAFE_MAX_CCH} + 1, "abc", STRSAFE_E_INVALID_PARAMETER, nullptr},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.capacity);
    SCOPED_TRACE(c.text);
    char dest[16];
    // The '#' fill makes a stray write visible, both in the refused cases and just behind the
    // capacity.
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(FormatBounded(dest, c.capacity, "%s", c.text), c.status);
    if (c.result == nullptr) {
      EXPECT_EQ(dest[0], '#');
    } else {
      EXPECT_STREQ(dest, c.result);
      if (c.capacity < sizeof dest) {
        EXPECT_EQ(dest[c.capacity], '#') << "wrote past the capacity";
      }
    }
  }
}

// Valid capacities run from 1 to STRSAFE_MAX_CCH inclusive. CheckTermination looks only at the
// length it is given: the terminator at index 3 is found with a length of 4 and missed with 3.
TEST(ReportsFormatBounded, CompanionsCheckCapacityAndTermination) {
  EXPECT_EQ(CheckCapacity(0), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(CheckCapacity(1), S_OK);
  EXPECT_EQ(CheckCapacity(STRSAFE_MAX_CCH), S_OK);
  EXPECT_EQ(CheckCapacity(std::size_t{STRSAFE_MAX_CCH} + 1), STRSAFE_E_INVALID_PARAMETER);
  const char text[4] = {'a', 'b', 'c', '\0'};
  EXPECT_EQ(CheckTermination(text, 4), S_OK);
  EXPECT_EQ(CheckTermination(text, 3), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(CheckTermination(text, 0), STRSAFE_E_INVALID_PARAMETER);
}

}  // namespace
