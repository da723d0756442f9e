// The symbol handler against real modules: fixture libraries with and
// without line tables, one whose debug information lives in a separate file,
// one loaded and unloaded while the handler is open, and this test program
// itself. addr2line (binutils) reading the same files is the independent
// answer for file names and line numbers.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/symbols.h"
#include "platform/sync.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

// Read before any test runs, while the process's handler state is fresh.
const DWORD gOptionsAtLoad = SymGetOptions();

// The options with which the tracker opens the handler.
constexpr DWORD kTrackerOptions = SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_DEBUG;

// Exceeds the 2000 that most tests pass as MaxNameLen, so a write running past the caller's limit
// still lands inside the record, where it can be seen.
constexpr ULONG kNameRoom = 2048;
// Neither a terminator nor an ASCII letter, so a byte the handler wrote as part of these names
// cannot be mistaken for one it left alone.
constexpr unsigned char kUntouched = 0xAB;

// Must stay out of line: inlined, __builtin_return_address(0) would give the return address of the
// function it was merged into, not an address inside the caller.
__attribute__((noinline)) void* ProgramReturnAddressOfCaller() {
  void* address = __builtin_return_address(0);
  // Empty, but it takes the address as input and counts as a side effect, so the optimiser cannot
  // treat this function as free of effects and drop or merge calls to it.
  asm volatile("" : : "r"(address) : "memory");
  return address;
}

}  // namespace

// A function of the test program, built like the rest of it (optimised, with
// line information).
extern "C" __attribute__((noinline)) void* SymbolsProgramSite() {
  // The address returned by this call lies just after the call instruction, inside
  // SymbolsProgramSite itself, which is the name the TestProgramFunction case expects.
  void* address = ProgramReturnAddressOfCaller();
  asm volatile("" : : "r"(address) : "memory");  // keeps the call a call, not a jump
  return address;
}

namespace {

// The handler is keyed by the handle that opened it, so what is opened with this value has to be
// queried and closed with this value too; SymbolsLifecycle shows that another handle to the same
// process is refused.
HANDLE Self() { return GetCurrentProcess(); }

// The same path goes to dlopen and to addr2line, so the handler and the independent answer are
// about one and the same file.
std::string FixturePath(const char* file) { return std::string(PORTSHIM_FIXTURE_DIR) + "/" + file; }

// readlink does not terminate what it writes, so the string is built from the returned length. A
// failure gives an empty path.
std::string ProgramPath() {
  char buffer[4096];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

uint64_t AddressOf(void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

// Start of the loaded image that holds the address, or 0 when no module does. Subtracting it from
// an address gives the offset inside the ELF file that addr2line expects for a shared library or a
// position-independent program.
uint64_t ModuleBaseOf(uint64_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return 0;
  return AddressOf(info.dli_fbase);
}

// A SYMBOL_INFO with room behind it; every byte of the name area starts as
// kUntouched so that a test sees exactly what the handler wrote.
struct SymbolRecord {
  // A SYMBOL_INFO is laid over these raw bytes, hence the alignment. The name runs on past the end
  // of the struct into the extra room.
  alignas(SYMBOL_INFO) unsigned char bytes[sizeof(SYMBOL_INFO) + kNameRoom];

  // Order matters: the fill covers the whole record first, then the header up to Name is zeroed.
  // That leaves NameLen at 0 and the name area still filled, so a failed lookup can be checked for
  // having written neither.
  explicit SymbolRecord(ULONG maxNameLen) {
    std::memset(bytes, kUntouched, sizeof bytes);
    std::memset(bytes, 0, offsetof(SYMBOL_INFO, Name));
    info()->SizeOfStruct = sizeof(SYMBOL_INFO);
    info()->MaxNameLen = maxNameLen;
  }
  // Points into this object, so the result must not be used after the record is gone.
  SYMBOL_INFO* info() { return reinterpret_cast<SYMBOL_INFO*>(bytes); }
  // Counted from Name itself, so it includes the part of the name declared inside SYMBOL_INFO and
  // the struct's tail, and is a little more than kNameRoom.
  size_t nameArea() const { return sizeof bytes - offsetof(SYMBOL_INFO, Name); }
};

// Value initialisation leaves FileName null and LineNumber 0; the tests of failed lookups rely on
// that to see that nothing was stored. SizeOfStruct has to be set, since the handler refuses a
// record that gives a smaller size.
IMAGEHLP_LINE64 EmptyLine() {
  IMAGEHLP_LINE64 line{};
  line.SizeOfStruct = sizeof(IMAGEHLP_LINE64);
  return line;
}

// What addr2line says about an offset in an ELF file.
struct SourceLine {
  // Mangled or readable, depending on the `demangle` argument of Addr2Line.
  std::string function;
  std::string file;
  unsigned line = 0;
  bool known = false;  // a file and a line number other than 0
};

SourceLine Addr2Line(const std::string& elfFile, uint64_t offset, bool demangle) {
  char offsetText[32];
  std::snprintf(offsetText, sizeof offsetText, "0x%llx", static_cast<unsigned long long>(offset));
  std::vector<std::string> argv = {"/usr/bin/addr2line", "-f"};
  if (demangle) argv.push_back("-C");
  argv.insert(argv.end(), {"-e", elfFile, offsetText});
  // Its complaints come with the answer, in order, as a shell's 2>&1 gives them.
  const std::vector<std::string> output = test_support::SplitLines(test_support::RunProgram(argv).Output);
  SourceLine answer;
  std::string lines[2];
  // Output of fewer than two lines leaves the rest empty; no colon is then found and the answer
  // stays unknown instead of reading past the vector.
  for (size_t i = 0; i < 2 && i < output.size(); ++i) {
    lines[i] = output[i];
    while (!lines[i].empty() && lines[i].back() == '\r') lines[i].pop_back();
  }
  answer.function = lines[0];
  // Without a discriminator find gives npos, and substr then keeps the whole line.
  std::string location = lines[1].substr(0, lines[1].find(" (discriminator"));
  // Searched from the end, because the path itself may contain colons while the line number
  // follows the last one.
  size_t colon = location.rfind(':');
  if (colon == std::string::npos) return answer;
  answer.file = location.substr(0, colon);
  answer.line = static_cast<unsigned>(std::strtoul(location.c_str() + colon + 1, nullptr, 10));
  // A line printed as "?" is parsed by strtoul as 0, so it counts as unknown just as a literal 0
  // does.
  answer.known = answer.file != "??" && answer.line != 0;
  return answer;
}

// Modules that every fixture test finds loaded before the handler opens.
void* gLinesModule = nullptr;
void* gNoLinesModule = nullptr;
void* gSplitModule = nullptr;

// The parameter table is built during static initialisation, before SetUpTestSuite has loaded
// anything, so its cases hold file names and the handle is looked up here when the test runs. A
// file that is not one of the three gives null.
void* ModuleHandle(const char* file) {
  std::string name(file);
  if (name == "symbols_lines.so") return gLinesModule;
  if (name == "symbols_no_lines.so") return gNoLinesModule;
  if (name == "symbols_split.so") return gSplitModule;
  return nullptr;
}

using SiteFunction = void* (*)();

// An address inside a fixture function: the return address of a call it makes.
uint64_t SiteAddress(void* module, const char* entry) {
  // A name the module does not export gives a null function and the result 0, which callers can
  // assert on, rather than a call through null.
  auto function = reinterpret_cast<SiteFunction>(dlsym(module, entry));
  return function != nullptr ? AddressOf(function()) : 0;
}

// Modules are loaded once per suite, while the handler is opened and closed around each test. A
// test therefore starts with a handler that has seen these three modules and with no lookups
// behind it.
class SymbolsTest : public testing::Test {
 protected:
  // Failures are not reported here: a module that did not load leaves its handle null, and SetUp
  // turns that into a failure of the test. The suites derived from this class run this again and
  // overwrite the handles.
  static void SetUpTestSuite() {
    // RTLD_LOCAL keeps the fixtures' exports out of the global scope. Some of them share names,
    // SymbolsPlainSite for one, so a function is looked up through the handle of its own module.
    gLinesModule = dlopen(FixturePath("symbols_lines.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    gNoLinesModule = dlopen(FixturePath("symbols_no_lines.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    gSplitModule = dlopen(FixturePath("symbols_split.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  static void TearDownTestSuite() {
    for (void* module : {gLinesModule, gNoLinesModule, gSplitModule}) {
      if (module != nullptr) dlclose(module);
    }
  }
  // The handler comes last, so the modules are known to be loaded when SymInitialize is told, by
  // TRUE, to take in what the process has loaded.
  void SetUp() override {
    ASSERT_NE(gLinesModule, nullptr) << dlerror();
    ASSERT_NE(gNoLinesModule, nullptr);
    ASSERT_NE(gSplitModule, nullptr);
    ASSERT_TRUE(SymInitialize(Self(), nullptr, TRUE)) << GetLastError();
  }
  // Runs even when SetUp failed, so the result of SymCleanup is ignored: there may be no handler
  // to close. The options belong to no handle and would carry over into the next test unless set
  // back to 0.
  void TearDown() override {
    SymCleanup(Self());
    SymSetOptions(0);
    ClearFaults();
  }
};

// ---------------------------------------------------------------------------
// Names and lines of real functions

struct SiteCase {
  const char* label;
  const char* module;  // fixture file, or null for this test program
  const char* entry;   // exported function returning an address inside the site
  // Expected with options 0: the name as the symbol table has it, mangled for C++ functions.
  const char* rawName;
  // Expected under kTrackerOptions. Functions declared extern "C" are not mangled, so for them
  // both names are equal and no parameter list appears.
  const char* undecoratedName;
  // False makes the test demand that addr2line and the handler both find no line.
  bool hasLines;
};

// A static function cannot be reached by dlsym, so its case calls an exported function that
// forwards to it. The address returned lies in the static function, and that one's name is
// expected, not the entry's.
const SiteCase kSites[] = {
    {"ExternFunction", "symbols_lines.so", "SymbolsExternSite", "SymbolsExternSite",
     "SymbolsExternSite", true},
    {"StaticFunction", "symbols_lines.so", "SymbolsCallStaticSite", "_ZL17SymbolsStaticSitev",
     "SymbolsStaticSite()", true},
    {"NamespacedMember", "symbols_lines.so", "SymbolsCallNamespacedSite",
     "_ZN15symbols_fixture6Widget10NamespacedEi", "symbols_fixture::Widget::Namespaced(int)", true},
    {"ExternWithoutLines", "symbols_no_lines.so", "SymbolsPlainSite", "SymbolsPlainSite",
     "SymbolsPlainSite", false},
    {"StaticWithoutLines", "symbols_no_lines.so", "SymbolsPlainCallStaticSite",
     "_ZL22SymbolsPlainStaticSitev", "SymbolsPlainStaticSite()", false},
    {"TestProgramFunction", nullptr, nullptr, "SymbolsProgramSite", "SymbolsProgramSite", true},
};

class SymbolsSiteTest : public SymbolsTest, public testing::WithParamInterface<SiteCase> {};

// Names are checked twice, raw and undecorated. The line is looked up once afterwards, under the
// tracker options that the second pass left set.
TEST_P(SymbolsSiteTest, NamesTheFunctionAndGivesTheLineThatAddr2LinePrints) {
  const SiteCase& site = GetParam();
  uint64_t address = site.module != nullptr ? SiteAddress(ModuleHandle(site.module), site.entry)
                                            : AddressOf(SymbolsProgramSite());
  ASSERT_NE(address, 0u);
  uint64_t base = ModuleBaseOf(address);
  ASSERT_NE(base, 0u);
  std::string file = site.module != nullptr ? FixturePath(site.module) : ProgramPath();

  for (bool undecorate : {false, true}) {
    SCOPED_TRACE(undecorate ? "undecorated" : "raw");
    SymSetOptions(undecorate ? kTrackerOptions : 0);
    SymbolRecord record(2000);
    // No displacement inside a function can be this large, so a value the handler failed to store
    // would show in the comparison below.
    DWORD64 displacement = ~0ull;
    ASSERT_TRUE(SymFromAddr(Self(), address, &displacement, record.info())) << GetLastError();
    const char* expected = undecorate ? site.undecoratedName : site.rawName;
    EXPECT_STREQ(record.info()->Name, expected);
    EXPECT_EQ(record.info()->NameLen, std::strlen(expected));
    // The address must lie in the half-open range of the symbol. With a symbol at 0x1120 of size
    // 0x15, address 0x1129 passes and the displacement has to be 9; 0x1135 would already be
    // outside.
    EXPECT_LE(record.info()->Address, address);
    EXPECT_LT(address, record.info()->Address + record.info()->Size);
    EXPECT_EQ(displacement, address - record.info()->Address);
    EXPECT_EQ(record.info()->ModBase, base);
  }

  uint64_t offset = address - base;
  SourceLine independent = Addr2Line(file, offset, false);
  IMAGEHLP_LINE64 line = EmptyLine();
  DWORD lineDisplacement = ~0u;
  BOOL found = SymGetLineFromAddr64(Self(), address, &lineDisplacement, &line);
  // Kept at once, because the addr2line run below could change the last error before it is
  // compared or printed.
  DWORD error = GetLastError();
  if (site.hasLines) {
    ASSERT_TRUE(independent.known) << "addr2line finds no line in " << file;
    // Checks the table of expected names against addr2line's own demangling, so a wrong entry in
    // kSites does not pass for a fault of the handler.
    EXPECT_EQ(Addr2Line(file, offset, true).function, site.undecoratedName);
    ASSERT_TRUE(found) << error;
    ASSERT_NE(line.FileName, nullptr);
    EXPECT_EQ(std::string(line.FileName), independent.file);
    EXPECT_EQ(line.LineNumber, independent.line);
    // The record holds the start of the code belonging to the line, which may lie before the
    // address; the displacement is the distance between the two.
    EXPECT_LE(line.Address, address);
    EXPECT_EQ(lineDisplacement, address - line.Address);
  } else {
    EXPECT_FALSE(independent.known) << "the fixture has line information after all";
    EXPECT_FALSE(found);
    // The module is known but has no line for the address. An address outside all modules gives
    // ERROR_MOD_NOT_FOUND instead, and callers can tell the two apart.
    EXPECT_EQ(error, ERROR_NOT_FOUND);
    EXPECT_EQ(line.FileName, nullptr);
    EXPECT_EQ(line.LineNumber, 0u);
  }
}

// The label becomes the last part of the test's name, so labels have to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Sites, SymbolsSiteTest, testing::ValuesIn(kSites),
                         [](const testing::TestParamInfo<SiteCase>& info) {
                           return std::string(info.param.label);
                         });

// ---------------------------------------------------------------------------
// Addresses that name nothing

TEST_F(SymbolsTest, AddressInNoModuleFailsAndLeavesTheRecordsAlone) {
  // Neither the heap block nor the anonymous mapping belongs to a loaded ELF file, though both are
  // readable memory: being mapped is not enough to count as a module.
  void* heap = std::malloc(64);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(heap, nullptr);
  ASSERT_NE(page, MAP_FAILED);
  const struct {
    const char* label;
    uint64_t address;
  } cases[] = {
      {"heap block", AddressOf(heap)},
      {"anonymous mapping", AddressOf(page) + 16},
      {"null", 0},
      {"top of the address space", ~0ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SymbolRecord record(2000);
    // An arbitrary start value that must survive the failed call, as must the filled name area and
    // the null FileName below.
    DWORD64 displacement = 77;
    EXPECT_FALSE(SymFromAddr(Self(), c.address, &displacement, record.info()));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(displacement, 77u);
    EXPECT_EQ(record.info()->NameLen, 0u);
    EXPECT_EQ(static_cast<unsigned char>(record.info()->Name[0]), kUntouched);

    IMAGEHLP_LINE64 line = EmptyLine();
    DWORD lineDisplacement = 77;
    EXPECT_FALSE(SymGetLineFromAddr64(Self(), c.address, &lineDisplacement, &line));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(lineDisplacement, 77u);
    EXPECT_EQ(line.FileName, nullptr);
  }
  munmap(page, 4096);
  std::free(heap);

  // The misses cost nothing: a real function is still named.
  SymbolRecord record(2000);
  // The displacement pointer is null here: a caller that does not need the distance may leave it
  // out.
  EXPECT_TRUE(SymFromAddr(Self(), SiteAddress(gLinesModule, "SymbolsExternSite"), nullptr,
                          record.info()));
  EXPECT_STREQ(record.info()->Name, "SymbolsExternSite");
}

TEST_F(SymbolsTest, AddressInAModuleButInNoSymbolIsNotFound) {
  // The ELF header at the start of the image precedes every symbol.
  uint64_t base = ModuleBaseOf(SiteAddress(gLinesModule, "SymbolsExternSite"));
  ASSERT_NE(base, 0u);
  SymbolRecord record(2000);
  EXPECT_FALSE(SymFromAddr(Self(), base + 1, nullptr, record.info()));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  IMAGEHLP_LINE64 line = EmptyLine();
  EXPECT_FALSE(SymGetLineFromAddr64(Self(), base + 1, nullptr, &line));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

// Covers a missing record and one whose SizeOfStruct is 8 bytes too small, for both lookups. The
// address is a good one that other tests resolve, so the refusal can come only from the record.
TEST_F(SymbolsTest, MalformedRecordsAreRefused) {
  uint64_t address = SiteAddress(gLinesModule, "SymbolsExternSite");
  SymbolRecord shortRecord(2000);
  shortRecord.info()->SizeOfStruct = sizeof(SYMBOL_INFO) - 8;
  IMAGEHLP_LINE64 shortLine = EmptyLine();
  shortLine.SizeOfStruct = sizeof(IMAGEHLP_LINE64) - 8;
  EXPECT_FALSE(SymFromAddr(Self(), address, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SymFromAddr(Self(), address, nullptr, shortRecord.info()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The size is checked before anything is stored, so a refused record is left as it was.
  EXPECT_EQ(static_cast<unsigned char>(shortRecord.info()->Name[0]), kUntouched);
  EXPECT_FALSE(SymGetLineFromAddr64(Self(), address, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SymGetLineFromAddr64(Self(), address, nullptr, &shortLine));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(shortLine.FileName, nullptr);
}

TEST_F(SymbolsTest, FileNameLongerThanTheHandlerKeepsIsCutAndTheLineStillGiven) {
  // Loaded after SetUp has opened the handler, so the lookup also has to find a module that was
  // not there at that time.
  std::string path = FixturePath("symbols_long_file.so");
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  uint64_t address = SiteAddress(module, "SymbolsLongFileSite");
  SourceLine independent = Addr2Line(path, address - ModuleBaseOf(address), false);
  ASSERT_TRUE(independent.known);
  // A shorter name would fit whole, and the comparison below would pass without any cut having
  // taken place.
  ASSERT_GT(independent.file.size(), 4095u) << "the fixture's file name is too short";

  IMAGEHLP_LINE64 line = EmptyLine();
  ASSERT_TRUE(SymGetLineFromAddr64(Self(), address, nullptr, &line)) << GetLastError();
  EXPECT_EQ(line.LineNumber, independent.line);
  ASSERT_NE(line.FileName, nullptr);
  // The kept name is the first 4095 characters, not the last: a path of 5000 loses its final 905,
  // while the line number is unaffected.
  EXPECT_EQ(std::string(line.FileName), independent.file.substr(0, 4095));
  dlclose(module);
}

// ---------------------------------------------------------------------------
// Cutting names to the caller's room

class SymbolsNameRoomTest : public SymbolsTest, public testing::WithParamInterface<ULONG> {};

// MaxNameLen counts the terminator. A value of 10 stores 9 characters, "symbols_f"; 40 loses just
// the closing parenthesis; from 41 on the whole name fits. NameLen reports what was stored, not
// the full length.
TEST_P(SymbolsNameRoomTest, NameIsCutToMaxNameLenLessOneAndNothingIsWrittenBeyond) {
  const std::string full = "symbols_fixture::Widget::Namespaced(int)";
  ULONG maxNameLen = GetParam();
  SymSetOptions(kTrackerOptions);
  SymbolRecord record(maxNameLen);
  ASSERT_TRUE(SymFromAddr(Self(), SiteAddress(gLinesModule, "SymbolsCallNamespacedSite"), nullptr,
                          record.info()));
  // Zero needs its own case: 0 - 1 would wrap round to the largest ULONG, and the whole name would
  // be expected where there is no room for even a terminator.
  size_t stored = maxNameLen == 0 ? 0 : std::min<size_t>(full.size(), maxNameLen - 1);
  EXPECT_EQ(record.info()->NameLen, stored);
  EXPECT_EQ(std::string(record.info()->Name, stored), full.substr(0, stored));
  size_t firstUntouched = stored;
  if (maxNameLen != 0) {
    EXPECT_EQ(record.info()->Name[stored], '\0');
    // The terminator takes one byte more. With MaxNameLen 0 none is written, so the check then
    // starts at the first byte of the name.
    firstUntouched = stored + 1;
  }
  // Runs to the end of the record, well past MaxNameLen. ASSERT stops at the first changed byte
  // instead of reporting up to two thousand of them.
  for (size_t i = firstUntouched; i < record.nameArea(); ++i) {
    ASSERT_EQ(static_cast<unsigned char>(record.info()->Name[i]), kUntouched) << "byte " << i;
  }
}

// The name is 40 characters long.
INSTANTIATE_TEST_SUITE_P(Room, SymbolsNameRoomTest,
                         testing::Values(0u, 1u, 2u, 10u, 40u, 41u, 42u, 2000u));

// ---------------------------------------------------------------------------
// Modules that come and go

TEST_F(SymbolsTest, ModuleLoadedAfterInitialiseIsFoundAndForgottenOnceUnloaded) {
  std::string path = FixturePath("symbols_late.so");
  // RTLD_NOLOAD loads nothing and gives null unless the library is already in the process. This
  // proves that the handler opened by SetUp cannot have seen it.
  ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "loaded before the test";
  // The second round shows that forgetting the module does not keep it from being found again,
  // whether or not the loader picks the same address.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first load" : "loaded again");
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    // Kept as a plain number: after dlclose it is still passed to the lookups, but the code behind
    // it must not be called any more.
    uint64_t address = SiteAddress(module, "SymbolsPlainSite");
    uint64_t base = ModuleBaseOf(address);

    SymbolRecord record(2000);
    ASSERT_TRUE(SymFromAddr(Self(), address, nullptr, record.info())) << GetLastError();
    EXPECT_STREQ(record.info()->Name, "SymbolsPlainSite");
    EXPECT_EQ(record.info()->ModBase, base);
    IMAGEHLP_LINE64 line = EmptyLine();
    ASSERT_TRUE(SymGetLineFromAddr64(Self(), address, nullptr, &line)) << GetLastError();
    SourceLine independent = Addr2Line(path, address - base, false);
    EXPECT_EQ(std::string(line.FileName), independent.file);
    EXPECT_EQ(line.LineNumber, independent.line);

    dlclose(module);
    // A library can stay resident after dlclose. Were it still loaded, the failures expected below
    // would be wrong, so this is checked first.
    ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    SymbolRecord after(2000);
    EXPECT_FALSE(SymFromAddr(Self(), address, nullptr, after.info()));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    IMAGEHLP_LINE64 lineAfter = EmptyLine();
    EXPECT_FALSE(SymGetLineFromAddr64(Self(), address, nullptr, &lineAfter));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
}

// ---------------------------------------------------------------------------
// Search path

TEST_F(SymbolsTest, SeparateDebugFileIsFoundOnlyThroughTheSearchPath) {
  uint64_t address = SiteAddress(gSplitModule, "SymbolsPlainCallStaticSite");
  // One offset serves both files, since splitting off the debug information does not move the
  // code's addresses.
  uint64_t offset = address - ModuleBaseOf(address);
  std::string debugFile = std::string(SYMBOLS_DEBUG_STORE) + "/symbols_split.so.debug";
  // Were the line table still in the module, lines would be found under any search path and the
  // steps below would prove nothing.
  ASSERT_FALSE(Addr2Line(FixturePath("symbols_split.so"), offset, false).known)
      << "the module kept its line table";
  SourceLine independent = Addr2Line(debugFile, offset, false);
  ASSERT_TRUE(independent.known) << "no line table in " << debugFile;

  // The steps depend on their order. Naming the store after a failed lookup shows that the miss is
  // not remembered, and dropping it again shows that lines found earlier do not outlive the path
  // they came from.
  const struct {
    const char* label;
    std::string searchPath;
    const char* directoryWhileSet;  // current directory while the path is set, or null
    bool findsLines;
  } steps[] = {
      {"default path", "", nullptr, false},
      {"store named", SYMBOLS_DEBUG_STORE, nullptr, true},
      {"store after a server entry", std::string("srv*c:\\localsymbols*\\\\symbols\\share;") +
                                         "/nonexistent-symbols-dir;" + SYMBOLS_DEBUG_STORE,
       nullptr, true},
      {"store dropped again", "/nonexistent-symbols-dir", nullptr, false},
      // A relative directory counts from the current directory when it is set.
      {"store named relatively", "symbols_debug_store", PORTSHIM_FIXTURE_DIR, true},
      {"relative name elsewhere", "symbols_debug_store", "/", false},
  };
  char startDirectory[4096];
  ASSERT_NE(getcwd(startDirectory, sizeof startDirectory), nullptr);
  SymSetOptions(kTrackerOptions);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.directoryWhileSet != nullptr) {
      ASSERT_EQ(chdir(step.directoryWhileSet), 0);
    }
    // The result is kept and asserted only after the return to the start directory, so a refused
    // path does not leave the whole process elsewhere for later tests. It also means the lookups
    // below run with the current directory already changed back.
    BOOL set = SymSetSearchPath(Self(), step.searchPath.c_str());
    ASSERT_EQ(chdir(startDirectory), 0);
    ASSERT_TRUE(set) << GetLastError();
    SymbolRecord record(2000);
    ASSERT_TRUE(SymFromAddr(Self(), address, nullptr, record.info())) << GetLastError();
    EXPECT_STREQ(record.info()->Name, "SymbolsPlainStaticSite()") << "named from the kept .symtab";
    IMAGEHLP_LINE64 line = EmptyLine();
    BOOL found = SymGetLineFromAddr64(Self(), address, nullptr, &line);
    if (step.findsLines) {
      ASSERT_TRUE(found) << GetLastError();
      EXPECT_EQ(std::string(line.FileName), independent.file);
      EXPECT_EQ(line.LineNumber, independent.line);
    } else {
      EXPECT_FALSE(found);
      EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    }
  }
}

TEST_F(SymbolsTest, SearchPathRoundTripsAndAShortBufferLosesNothing) {
  char buffer[1024];
  ASSERT_TRUE(SymGetSearchPath(Self(), buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "") << "the default search path";

  // Server entries, relative names and empty parts must come back character for character, not
  // cleaned up or resolved. All of them, the 600 characters included, fit the 1024-byte buffer.
  const std::string paths[] = {
      "",
      "/tmp/symbols-a;/tmp/symbols-b",
      "srv*c:\\localsymbols*\\\\symbols\\share",
      ".;relative/dir;;",
      std::string(600, 'p'),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(SymSetSearchPath(Self(), path.c_str())) << GetLastError();
    // Length plus terminator. For the empty path this is 1, so the short attempt below passes a
    // size of 0; for the long one it is 601, and 600 must be refused.
    DWORD exact = static_cast<DWORD>(path.size() + 1);

    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_FALSE(SymGetSearchPath(Self(), buffer, exact - 1));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The whole buffer is compared, so a cut-off path or a lone terminator written on failure
    // would show.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'Z'));

    ASSERT_TRUE(SymGetSearchPath(Self(), buffer, exact)) << GetLastError();
    EXPECT_EQ(std::string(buffer), path);

    // The handler still answers under the new path.
    SymbolRecord record(2000);
    EXPECT_TRUE(SymFromAddr(Self(), SiteAddress(gLinesModule, "SymbolsExternSite"), nullptr,
                            record.info()));
  }
  EXPECT_FALSE(SymGetSearchPath(Self(), nullptr, 100));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The last path from the loop is still set here, so reading back an empty one proves that null
  // replaced it.
  ASSERT_TRUE(SymSetSearchPath(Self(), nullptr));
  ASSERT_TRUE(SymGetSearchPath(Self(), buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "") << "null restores the default";
}

// ---------------------------------------------------------------------------
// Injected failures

BOOL CallSymInitialize(uint64_t) { return SymInitialize(Self(), nullptr, TRUE); }

// A fresh record for each call, so what an injected failure leaves behind cannot affect the retry.
// The wrappers share one signature so that the case table can hold them as plain function
// pointers.
BOOL CallSymFromAddr(uint64_t address) {
  SymbolRecord record(2000);
  return SymFromAddr(Self(), address, nullptr, record.info());
}

BOOL CallSymGetLine(uint64_t address) {
  IMAGEHLP_LINE64 line = EmptyLine();
  return SymGetLineFromAddr64(Self(), address, nullptr, &line);
}

// Needs no address; the parameter is there to match the table's pointer type.
BOOL CallSymSetSearchPath(uint64_t) { return SymSetSearchPath(Self(), "/tmp"); }

TEST_F(SymbolsTest, InjectedFaultFailsOneCallWithItsErrorAndTheNextSucceeds) {
  const DWORD kInjected = 0x20001234u;
  const struct {
    const char* operation;
    BOOL (*call)(uint64_t address);
    // A second SymInitialize is refused while a handler is open, and its error would hide the
    // injected one. The retry that succeeds opens the handler again, which the later cases and
    // TearDown need.
    bool needsClosedHandler;
  } cases[] = {
      {"SymInitialize", CallSymInitialize, true},
      {"SymFromAddr", CallSymFromAddr, false},
      {"SymGetLineFromAddr64", CallSymGetLine, false},
      {"SymSetSearchPath", CallSymSetSearchPath, false},
  };
  uint64_t address = SiteAddress(gLinesModule, "SymbolsExternSite");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    if (c.needsClosedHandler) {
      ASSERT_TRUE(SymCleanup(Self()));
    }
    // Set right before the call it is meant for: the first call has to fail with this error, and
    // the second, identical one shows that the fault was used up.
    ASSERT_TRUE(InjectFault(c.operation, 0, kInjected));
    EXPECT_FALSE(c.call(address));
    EXPECT_EQ(GetLastError(), kInjected);
    EXPECT_TRUE(c.call(address)) << GetLastError();
    EXPECT_TRUE(CallSymFromAddr(address)) << "the handler is whole after the fault";
  }
}

// ---------------------------------------------------------------------------
// Concurrent misuse

TEST_F(SymbolsTest, ConcurrentLookupsAreSerialisedAndGiveTheSameAnswers) {
  // The name is a copy, since the record it came from ends with its loop pass. Of the file name
  // the threads check just that there is one, so it is not kept.
  struct Expected {
    uint64_t address;
    std::string name;
    DWORD line;
  };
  std::vector<Expected> expected;
  SymSetOptions(kTrackerOptions);
  for (const char* entry : {"SymbolsExternSite", "SymbolsCallStaticSite", "SymbolsCallNamespacedSite"}) {
    uint64_t address = SiteAddress(gLinesModule, entry);
    SymbolRecord record(2000);
    IMAGEHLP_LINE64 line = EmptyLine();
    ASSERT_TRUE(SymFromAddr(Self(), address, nullptr, record.info()));
    ASSERT_TRUE(SymGetLineFromAddr64(Self(), address, nullptr, &line));
    expected.push_back({address, record.info()->Name, line.LineNumber});
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is shared by
    // reference, which holds because all threads are joined before the function ends, and
    // `expected` is no longer changed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The thread's number shifts its start: in the first round threads 0 to 3 ask for entries
        // 0, 1, 2 and 0, so different addresses are looked up at once and a mixed-up answer would
        // be noticed.
        const Expected& want = expected[static_cast<size_t>(i + t) % expected.size()];
        SymbolRecord record(2000);
        IMAGEHLP_LINE64 line = EmptyLine();
        // The name is compared only if the lookup succeeded; after a failure it would still hold
        // the fill bytes, with no terminator.
        bool named = SymFromAddr(Self(), want.address, nullptr, record.info()) &&
                     want.name == record.info()->Name;
        bool lined = SymGetLineFromAddr64(Self(), want.address, nullptr, &line) &&
                     line.LineNumber == want.line && line.FileName != nullptr;
        // Failures are just counted here and judged once after the join, so a broken lock gives
        // one number rather than hundreds of messages.
        if (!named || !lined) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---------------------------------------------------------------------------
// Opening and closing (no handler open between these tests)

TEST(SymbolsLifecycle, OneHandlerPerProcessKeyedByItsHandle) {
  // Not a SymbolsTest, so no handler is open at the start and the module has to be loaded here.
  void* module = dlopen(FixturePath("symbols_lines.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  uint64_t address = SiteAddress(module, "SymbolsExternSite");
  // A real handle to this process, different in value from the pseudo handle that Self() gives.
  // Both name the same process, which lets the test show that the handler goes by the handle and
  // not by the process behind it.
  HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(opened, nullptr) << GetLastError();
  char path[64];
  SymbolRecord record(2000);

  // Null counts as a bad parameter, while a value that is no handle counts as a bad handle; the
  // two errors are kept apart.
  EXPECT_FALSE(SymInitialize(nullptr, nullptr, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SymInitialize(reinterpret_cast<HANDLE>(intptr_t{0x1234}), nullptr, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SymFromAddr(opened, address, nullptr, record.info())) << "nothing open yet";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  ASSERT_TRUE(SymInitialize(opened, "/tmp/symbols-one;/tmp/symbols-two", TRUE)) << GetLastError();
  // Refused for the handle already in use as well as for another one to the same process. No path
  // is passed, so a call that took effect in spite of its error would show in the search path read
  // below.
  for (HANDLE second : {opened, Self()}) {
    EXPECT_FALSE(SymInitialize(second, nullptr, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  ASSERT_TRUE(SymGetSearchPath(opened, path, sizeof path));
  EXPECT_STREQ(path, "/tmp/symbols-one;/tmp/symbols-two") << "the second SymInitialize changed it";
  EXPECT_TRUE(SymFromAddr(opened, address, nullptr, record.info())) << GetLastError();
  EXPECT_STREQ(record.info()->Name, "SymbolsExternSite");
  EXPECT_FALSE(SymFromAddr(Self(), address, nullptr, record.info())) << "another handle";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A cleanup with the wrong handle must fail and leave the handler open, which the successful
  // cleanup below confirms.
  EXPECT_FALSE(SymCleanup(Self()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  EXPECT_TRUE(SymCleanup(opened));
  EXPECT_FALSE(SymCleanup(opened));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  IMAGEHLP_LINE64 line = EmptyLine();
  EXPECT_FALSE(SymGetLineFromAddr64(opened, address, nullptr, &line));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SymGetSearchPath(opened, path, sizeof path));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Open again, now without reporting modules at once: the first lookup does.
  ASSERT_TRUE(SymInitialize(Self(), nullptr, FALSE)) << GetLastError();
  // `record` still holds the name from the earlier lookup, so success of the call is checked as
  // well as the text.
  EXPECT_TRUE(SymFromAddr(Self(), address, nullptr, record.info())) << GetLastError();
  EXPECT_STREQ(record.info()->Name, "SymbolsExternSite");
  EXPECT_TRUE(SymGetLineFromAddr64(Self(), address, nullptr, &line)) << GetLastError();
  EXPECT_TRUE(SymCleanup(Self()));

  // Closed after the handler that was keyed by it has been cleaned up.
  EXPECT_TRUE(CloseHandle(opened));
  dlclose(module);
}

// The first check uses the value read at program start, because earlier tests may have changed the
// options since. The list ends with 0, which leaves the options as later tests expect them.
TEST(SymbolsOptions, StartAtZeroAndSetReturnsTheNewOptions) {
  EXPECT_EQ(gOptionsAtLoad, 0u);
  for (DWORD options : {kTrackerOptions, SYMOPT_LOAD_LINES, 0xFFFFFFFFu, 0u}) {
    EXPECT_EQ(SymSetOptions(options), options);
    EXPECT_EQ(SymGetOptions(), options);
  }
}

}  // namespace

namespace {

// The line of `source` that holds `marker`, counted from 1; 0 when none does.
unsigned LineWith(const std::string& source, const std::string& marker) {
  // A source that cannot be opened gives 0, the same as a missing marker; neither can equal a real
  // line, as counting starts at 1.
  FILE* file = std::fopen(source.c_str(), "r");
  if (file == nullptr) return 0;
  char text[4096];
  unsigned number = 0, found = 0;
  // Stops at the first line containing the marker, so a marker must not appear earlier in the
  // source. Each read counts as one line, which holds while lines fit the 4096-byte buffer.
  while (found == 0 && std::fgets(text, sizeof text, file) != nullptr) {
    ++number;
    if (std::strstr(text, marker.c_str()) != nullptr) found = number;
  }
  std::fclose(file);
  return found;
}

// The marker is a comment at the end of the expected source line, so the number is looked up when
// the test runs and the fixture can be edited without changing this table.
struct InlinedCase {
  const char* entry;
  const char* marker;
};

// An address in code that the compiler inlined into a function is named by
// that function, and its file and line are those of the inlined call in the
// function: two functions inlining one helper get two different lines, not
// the helper's line they share, also when the helper was inlined into
// another helper first.
TEST(SymbolsInlined, FileAndLineBelongToTheFunctionTheCodeWasInlinedInto) {
  void* module = dlopen(FixturePath("symbols_inlined.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  ASSERT_TRUE(SymInitialize(Self(), nullptr, TRUE)) << GetLastError();
  SymSetOptions(SYMOPT_UNDNAME);
  const InlinedCase cases[] = {{"SymbolsInlinedFirstSite", "SYMBOLS_INLINED_FIRST_LINE"},
                               {"SymbolsInlinedSecondSite", "SYMBOLS_INLINED_SECOND_LINE"},
                               {"SymbolsInlinedNestedSite", "SYMBOLS_INLINED_NESTED_LINE"}};
  for (const InlinedCase& c : cases) {
    SCOPED_TRACE(c.entry);
    auto site = reinterpret_cast<void* (*)(int)>(dlsym(module, c.entry));
    ASSERT_NE(site, nullptr);
    // The argument 1 gets past both early exits in the fixture, the one for 0 in the second site
    // and the one for negative values in the outer helper; either would return null instead of an
    // address.
    const uint64_t address = AddressOf(site(1));
    SymbolRecord symbol(kNameRoom);
    ASSERT_TRUE(SymFromAddr(Self(), address, nullptr, symbol.info())) << GetLastError();
    EXPECT_STREQ(symbol.info()->Name, c.entry);
    IMAGEHLP_LINE64 line = EmptyLine();
    ASSERT_TRUE(SymGetLineFromAddr64(Self(), address, nullptr, &line)) << GetLastError();
    EXPECT_STREQ(line.FileName, SYMBOLS_INLINED_SOURCE);
    EXPECT_EQ(line.LineNumber, LineWith(SYMBOLS_INLINED_SOURCE, c.marker));
    // The fixture really inlines: the line table alone names a line of the
    // helper, which every caller shares.
    const SourceLine inner =
        Addr2Line(FixturePath("symbols_inlined.so"), address - ModuleBaseOf(address), true);
    // The marked start is the helper's signature, so its body begins on the line after. The upper
    // bound is the line after the asm, the helper's return statement, since the address may be
    // attributed to any line from the call to there.
    EXPECT_GT(inner.line, LineWith(SYMBOLS_INLINED_SOURCE, "SYMBOLS_INLINED_HELPER_START"));
    EXPECT_LE(inner.line, LineWith(SYMBOLS_INLINED_SOURCE, "SYMBOLS_INLINED_HELPER_LINE") + 1);
  }
  // There is no fixture to do this: the handler and the options are reset by hand so that a later
  // test can open its own handler and starts with options 0.
  SymCleanup(Self());
  SymSetOptions(0);
  dlclose(module);
}

}  // namespace
