// The hive files themselves: their text, every value type through them,
// hand-written files, damaged files, atomic replacement, one file a hive.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <thread>

#include "platform/faults.h"
#include "registry/registry_test_support.h"

namespace {

// Asks for the size first and then fetches the data into a buffer of that size. It uses EXPECT, so
// a failed query is reported but the caller still gets a vector, possibly an empty one. For an
// empty value the buffer pointer may be null, and the second call is then just another size query.
std::vector<BYTE> Query(HKEY key, const char16_t* name, DWORD* type) {
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, nullptr, &size), ERROR_SUCCESS);
  std::vector<BYTE> data(size);
  EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, data.data(), &size), ERROR_SUCCESS);
  data.resize(size);
  return data;
}

using RegistryFileTest = RegistryTest;

// Sets four values and compares the whole file, so section order, blank lines and escaping are all
// fixed by this test.
TEST_F(RegistryFileTest, WritesTheExportTextWithParentSections) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\X");
  DWORD ten = 10;
  std::vector<BYTE> text = WideBytes(u"say \"hi\" \\ back");
  std::vector<BYTE> fallback = WideBytes(u"d");
  const BYTE binary[] = {1, 2};
  ASSERT_EQ(RegSetValueExW(key, u"name", 0, REG_DWORD, reinterpret_cast<BYTE*>(&ten), 4), 0);
  ASSERT_EQ(RegSetValueExW(key, u"text", 0, REG_SZ, text.data(), text.size()), 0);
  ASSERT_EQ(RegSetValueExW(key, u"bin", 0, REG_BINARY, binary, 2), 0);
  // A null name stands for the key's default value, which the file shows as "@".
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, fallback.data(), fallback.size()), 0);
  RegCloseKey(key);

  // Values appear in the order in which they were set, so the default value comes last here. The
  // number 10 is written as eight hex digits, 0000000a, and quotes and backslashes inside a string
  // each get a backslash in front.
  EXPECT_EQ(ReadAll(HivePath("HKLM.reg")),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n"
            "\"name\"=dword:0000000a\n"
            "\"text\"=\"say \\\"hi\\\" \\\\ back\"\n"
            "\"bin\"=hex:01,02\n"
            "@=\"d\"\n"
            "\n");
  struct stat info;
  ASSERT_EQ(stat(StoreDir.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type. 0700 means that the owner alone
  // may enter the store directory.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(RegStoreDirectory(), StoreDir);
}

// One value and the form it must take in the file. The line is a prefix, so that long hex data
// need not be spelled out to its end.
struct TypeCase {
  const char16_t* Name;
  DWORD Type;
  std::vector<BYTE> Data;
  const char* Line;  // how the value line in the file starts
};

// Pairs ordinary values with ones that don't fit the readable form of their type. A REG_SZ is
// quoted text only if it ends in a NUL and has no line break or inner NUL; a REG_DWORD needs
// exactly 4 bytes for "dword:". Otherwise the raw bytes are written as hex along with the type
// number.
std::vector<TypeCase> TypeCases() {
  // One binary value holds each possible byte once, which would expose a byte that gets lost or
  // changed on its way through the text.
  std::vector<BYTE> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<BYTE>(i);
  std::vector<BYTE> noNul = WideBytes(u"ab");
  // The two letters and the NUL take 6 bytes; cutting to 4 removes the NUL and leaves unterminated
  // text.
  noNul.resize(4);
  // The number in parentheses is the type in hex: a REG_QWORD, type 11, appears as hex(b), and the
  // unknown type 0x1234 as hex(1234). REG_BINARY has no number.
  return {
      {u"sz", REG_SZ, WideBytes(u"plain text"), "\"sz\"=\"plain text\""},
      {u"unicode", REG_SZ, WideBytes(u"caf\u00e9 \U0001F600"),
       "\"unicode\"=\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {u"sz without NUL", REG_SZ, noNul, "\"sz without NUL\"=hex(1):61,00,62,00"},
      {u"sz empty data", REG_SZ, {}, "\"sz empty data\"=hex(1):"},
      {u"sz line break", REG_SZ, WideBytes(u"a\nb"),
       "\"sz line break\"=hex(1):61,00,0a,00,62,00,00,00"},
      {u"sz inner NUL", REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}, "\"sz inner NUL\"=hex(1):"},
      {u"expand", REG_EXPAND_SZ, WideBytes(u"%HOME%"), "\"expand\"=hex(2):25,00,48,00"},
      {u"multi",
       REG_MULTI_SZ,
       {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0},
       "\"multi\"=hex(7):61,00,00,00,62"},
      {u"binary", REG_BINARY, all, "\"binary\"=hex:00,01,02"},
      {u"binary empty", REG_BINARY, {}, "\"binary empty\"=hex:"},
      {u"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, "\"dword\"=dword:12345678"},
      {u"dword short", REG_DWORD, {1, 2, 3}, "\"dword short\"=hex(4):01,02,03"},
      {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}, "\"qword\"=hex(b):01,02,03,04,05,06,07,08"},
      {u"none", REG_NONE, {}, "\"none\"=hex(0):"},
      {u"odd type", 0x1234, {0xff}, "\"odd type\"=hex(1234):ff"},
      {u"quote\" and \\ in name",
       REG_DWORD,
       {0, 0, 0, 0},
       "\"quote\\\" and \\\\ in name\"=dword:00000000"},
  };
}

// Every type goes into the file and comes back byte for byte, also after
// the file has been parsed and written again by an unrelated update.
TEST_F(RegistryFileTest, EveryTypeRoundTripsThroughTheFile) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Types");
  for (const TypeCase& c : TypeCases()) {
    ASSERT_EQ(RegSetValueExW(key, c.Name, 0, c.Type, c.Data.data(), c.Data.size()), ERROR_SUCCESS);
  }
  std::string text = ReadAll(HivePath("HKLM.reg"));
  for (const TypeCase& c : TypeCases()) {
    // The newline in front ties the match to the start of a line, so the text can't be found
    // inside another value.
    EXPECT_NE(text.find(std::string("\n") + c.Line), std::string::npos) << c.Line;
  }
  // The first pass reads the values as they were set, the second after another key was added to
  // the same file. The handle stays open throughout and must still find its key after the rewrite.
  for (int pass = 0; pass < 2; ++pass) {
    for (const TypeCase& c : TypeCases()) {
      DWORD type = 0;
      EXPECT_EQ(Query(key, c.Name, &type), c.Data) << "pass " << pass << ": " << c.Line;
      EXPECT_EQ(type, c.Type) << c.Line;
    }
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other"));  // rewrites the file
  }
  RegCloseKey(key);
}

TEST_F(RegistryFileTest, ReadsHandWrittenFiles) {
  // This file uses what the code itself does not write: a byte order mark, CRLF line ends, a
  // comment, a root in lower case, hex data over several lines and a dword with fewer than eight
  // digits.
  WriteHive("HKLM.reg",
            "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
            "\r\n"
            "; a comment line\r\n"
            "[hkey_local_machine\\Software\\Hand\\Made]\r\n"
            "\"Long\"=hex:01,02,\\\r\n"
            "  0A,0b,\\\r\n"
            "  ff\r\n"
            "@=\"default\"\r\n"
            "\"Number\"=dword:1F\r\n"
            "\"Number\"=dword:00000020\r\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HAND\\made", 0, KEY_READ, &key), 0)
      << RegLastDiagnostic();
  DWORD type = 0;
  // The backslash at a line's end joins the three lines into five bytes. Hex digits may be in
  // either case: 0A is 10, 0b is 11 and ff is 255.
  EXPECT_EQ(Query(key, u"long", &type), (std::vector<BYTE>{1, 2, 10, 11, 255}));
  EXPECT_EQ(type, REG_BINARY);
  // An empty name reaches the default value, just as a null one does when it is set.
  EXPECT_EQ(Query(key, u"", &type), WideBytes(u"default"));
  EXPECT_EQ(type, REG_SZ);
  // A value given twice: the later line wins, as when such a file is imported.
  EXPECT_EQ(Query(key, u"Number", &type), (std::vector<BYTE>{0x20, 0, 0, 0}));
  RegCloseKey(key);
  // The parents of a section exist without sections of their own.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Hand", 0, KEY_READ, &key), 0);
  RegCloseKey(key);
}

// A file body that cannot be parsed, with the place and the words that the diagnostic must give.
struct DamageCase {
  std::string Body;  // after the header line and a blank line
  int Line;
  const char* Problem;
  bool Whole = false;  // Body is the whole file, without the header
};

using namespace std::string_literals;

const DamageCase kDamage[] = {
    {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:xyz\n", 4, "dword"},
    {"\"v\"=dword:00000001\n", 3, "before the first key"},
    {"[HKEY_LOCAL_MACHINE\\A]\n\n\"v\"=\"open\n", 5, "not closed"},
    {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,zz\n", 4, "hex data"},
    {"[HKEY_LOCAL_MACHINE\\A\n", 3, "must end with ']'"},
    {"[HKEY_CURRENT_USER\\A]\n", 3, "not inside HKEY_LOCAL_MACHINE"},
    {"[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 3, "empty name"},
    {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\\\n", 4, "end of the file"},
    {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=text\n", 4, "unknown kind"},
    {"[HKEY_LOCAL_MACHINE\\A]\nv=dword:1\n", 4, "must start with"},
    // Names holding NUL: no caller could name them, since a name given to
    // the Reg* operations ends at its NUL.
    {"[HKEY_LOCAL_MACHINE\\A\0B]\n"s, 3, "key path holds a NUL character"},
    {"[HKEY_LOCAL_MACHINE\\A]\n\"v\0w\"=dword:1\n"s, 4, "value name holds a NUL character"},
    {"[HKEY_LOCAL_MACHINE\\A]\n\"\0\"=dword:1\n"s, 4, "value name holds a NUL character"},
    // Whole files: an existing hive starts with its header line.
    {"", 1, "the file is empty", true},
    {"\xEF\xBB\xBF", 1, "the file is empty", true},
    {"Registry Editor\n", 1, "expected the header", true},
    {"\n[HKEY_LOCAL_MACHINE\\A]\n", 1, "expected the header", true},
};

// A damaged hive refuses every operation, says where it is damaged, and is
// never written over; the other hive goes on working.
TEST_F(RegistryFileTest, DamagedHiveGivesBadDbAndIsNeverOverwritten) {
  for (const DamageCase& c : kDamage) {
    // PrintToString shows line breaks and NULs as escapes, which keeps the trace readable for
    // these bodies.
    SCOPED_TRACE(testing::PrintToString(c.Body));
    std::string damaged =
        c.Whole ? c.Body : std::string("Windows Registry Editor Version 5.00\n\n") + c.Body;
    WriteHive("HKLM.reg", damaged);
    HKEY key = nullptr;
    DWORD size = 0;
    DWORD one = 1;
    // Reading, writing, creating and deleting are all tried, as each has to parse the hive first.
    // The calls are made before anything is checked, so the file comparison further down covers
    // all five.
    const LONG results[] = {
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, &key),
        RegQueryValueExW(HKEY_LOCAL_MACHINE, u"v", nullptr, nullptr, nullptr, &size),
        RegSetValueExW(HKEY_LOCAL_MACHINE, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr),
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "A"),
    };
    for (LONG result : results) EXPECT_EQ(result, ERROR_BADDB);
    std::string expected = HivePath("HKLM.reg") + ":" + std::to_string(c.Line) + ": ";
    // The description is copied into a string before further registry calls are made.
    std::string diagnostic = RegLastDiagnostic();
    EXPECT_EQ(diagnostic.substr(0, expected.size()), expected);
    EXPECT_NE(diagnostic.find(c.Problem), std::string::npos) << diagnostic;
    EXPECT_EQ(ReadAll(HivePath("HKLM.reg")), damaged);
    // The write to the other root must succeed in each round, which shows that the damage stays
    // confined to its own hive.
    EXPECT_EQ(
        RegSetValueExW(HKEY_CURRENT_USER, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
        ERROR_SUCCESS);
  }
  std::string otherThread = "unset";
  // The thread is joined before its result is read. It made no failing call itself, so it must get
  // an empty description and not the one this thread still has.
  std::thread([&] { otherThread = RegLastDiagnostic(); }).join();
  EXPECT_EQ(otherThread, "");  // the description belongs to the thread that met it
}

// An update that fails at the last step leaves the old file whole and
// readable, and leaves no temporary file behind.
TEST_F(RegistryFileTest, FailedRenameKeepsTheOldHive) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Atomic");
  DWORD value = 1;
  ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4), 0);
  std::string before = ReadAll(HivePath("HKLM.reg"));

  // The fault strikes when the finished file is about to replace the old one, so a complete new
  // version has been prepared and must be thrown away.
  ASSERT_TRUE(InjectFault("RegistryRename", 0, ERROR_DISK_FULL));
  value = 2;
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
            ERROR_DISK_FULL);
  EXPECT_EQ(ReadAll(HivePath("HKLM.reg")), before);
  // Temporary files are recognised by ".tmp." in their names, so whatever else lies in the
  // directory does not matter.
  for (const std::string& name : FilesIn(StoreDir)) {
    EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  }
  DWORD read = 0, size = 4;
  // The read goes through the same handle and must give 1. A 2 here would mean that the failed
  // update had been kept in memory.
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
            0);
  EXPECT_EQ(read, 1u);

  // The fault fired once; the same update now goes through.
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4), 0);
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
            0);
  EXPECT_EQ(read, 2u);
  RegCloseKey(key);
}

// Each operation answers an injected fault with its code before it does
// anything, so that callers' failure paths can be driven from tests.
TEST_F(RegistryFileTest, InjectedFaultsFailTheOperationAndChangeNothing) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Faults\\Child");
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);
  // At this point "v" exists and "w" and "New" do not, so a call that went ahead in spite of its
  // fault would alter the text.
  std::string before = ReadAll(HivePath("HKLM.reg"));
  // Each fault goes by the exact name of the function called, with its A or W. The cases share one
  // handle, so the close stands last.
  struct {
    const char* Operation;
    std::function<LONG()> Call;
  } cases[] = {
      {"RegSetValueExA",
       [&] { return RegSetValueExA(key, "w", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4); }},
      {"RegDeleteValueA", [&] { return RegDeleteValueA(key, "v"); }},
      {"RegDeleteKeyA",
       [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Faults\\Child"); }},
      {"RegCreateKeyExW",
       [&] {
         HKEY made;
         return RegCreateKeyExW(key, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                                nullptr);
       }},
      {"RegQueryValueExW",
       [&] {
         DWORD size;
         return RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size);
       }},
      {"RegCloseKey", [&] { return RegCloseKey(key); }},
  };
  for (auto& c : cases) {
    // A fault is used up by the call that meets it, so one is set for each case. The calls are
    // valid ones, which leaves the fault as the reason for the error.
    ASSERT_TRUE(InjectFault(c.Operation, 0, ERROR_WRITE_FAULT));
    EXPECT_EQ(c.Call(), ERROR_WRITE_FAULT) << c.Operation;
    EXPECT_EQ(ReadAll(HivePath("HKLM.reg")), before) << c.Operation;
  }
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);  // the failed close kept the handle
}

// Both roots get a key with the same path and a value with the same name but different data, so
// any mixing of the two hives would show in the files or in the query.
TEST_F(RegistryFileTest, EachHiveHasItsOwnFile) {
  HKEY user = Create(HKEY_CURRENT_USER, "Software\\Same");
  HKEY machine = Create(HKEY_LOCAL_MACHINE, "Software\\Same");
  DWORD one = 1, two = 2;
  ASSERT_EQ(RegSetValueExA(user, "Who", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);
  ASSERT_EQ(RegSetValueExA(machine, "Who", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4), 0);
  ASSERT_EQ(RegSetValueExA(machine, "MachineOnly", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4),
            0);

  std::string userText = ReadAll(HivePath("HKCU.reg"));
  std::string machineText = ReadAll(HivePath("HKLM.reg"));
  // The value line must follow its section line directly, so the match proves that the value
  // belongs to this key and not just that it is somewhere in the file.
  EXPECT_NE(userText.find("[HKEY_CURRENT_USER\\Software\\Same]\n\"Who\"=dword:00000001\n"),
            std::string::npos);
  EXPECT_EQ(userText.find("HKEY_LOCAL_MACHINE"), std::string::npos);
  EXPECT_NE(machineText.find("[HKEY_LOCAL_MACHINE\\Software\\Same]\n\"Who\"=dword:00000002\n"),
            std::string::npos);
  DWORD size = 0;
  // The key exists under both roots but this value under just one. The lookup must not fall back
  // to the other hive.
  EXPECT_EQ(RegQueryValueExA(user, "MachineOnly", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(user);
  RegCloseKey(machine);
}

// The directory comes from the environment at every call.
TEST_F(RegistryFileTest, StoreDirectoryFollowsTheEnvironment) {
  EXPECT_EQ(std::string(RegStoreDirectory()), StoreDir);
  std::string other = ScratchDir + "/other";
  setenv("PLATFORM_REGISTRY_DIR", other.c_str(), 1);
  EXPECT_EQ(std::string(RegStoreDirectory()), other);
  // The test does not create the new directory; the write has to do that itself before the file
  // can be read.
  RegCloseKey(Create(HKEY_CURRENT_USER, "Moved"));
  EXPECT_NE(ReadAll(other + "/HKCU.reg").find("[HKEY_CURRENT_USER\\Moved]"), std::string::npos);

  const char* home = getenv("HOME");
  // HOME is copied before it is changed, because the pointer from getenv may no longer be valid
  // after setenv.
  std::string savedHome = home ? home : "";
  unsetenv("PLATFORM_REGISTRY_DIR");
  setenv("HOME", ScratchDir.c_str(), 1);
  // Without the variable, the directory is a fixed path below HOME. HOME points into the sandbox
  // for this check so that the result does not depend on the user running the test.
  EXPECT_EQ(std::string(RegStoreDirectory()), ScratchDir + "/.local/state/portshim-registry");
  // The environment belongs to the whole process, so HOME is put back for the tests that run after
  // this one.
  setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
