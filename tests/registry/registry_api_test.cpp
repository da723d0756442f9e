// The Reg* operations: names, query sizes, deletion, enumeration, access
// rights and refusals of bad arguments.
#include <cstring>
#include <functional>

#include "platform/strings.h"
#include "registry/registry_test_support.h"

namespace {

using RegistryApiTest = RegistryTest;

// Works through one key and one value under several casings: lookups must match whatever the case,
// while the stored name stays as it was first written. Reading back through enumeration and the
// hive text is what shows the spelling, since a query by name would succeed either way.
TEST_F(RegistryApiTest, NamesCompareWithoutCaseAndKeepTheirFirstCase) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\MixedCase");
  DWORD one = 1, two = 2;
  ASSERT_EQ(RegSetValueExW(key, u"ValueName", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);
  // The second set finds the value written as "ValueName" and replaces its data, 1 by 2, but
  // leaves its name alone. If names were compared exactly, the key would end up with two values.
  ASSERT_EQ(RegSetValueExW(key, u"VALUENAME", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4), 0);
  RegCloseKey(key);

  HKEY again = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\MIXEDCASE", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &again, &disposition),
            0);
  // This disposition proves that the path in another case led to the key made above; a
  // case-sensitive lookup would have created a second key and reported that instead.
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  DWORD values = 0, read = 0, size = 4;
  ASSERT_EQ(RegQueryInfoKeyW(again, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(values, 1u);
  // A third casing, this time through the 8-bit function, so both the A and the W forms must fold
  // case. The size starts at 4, the room in the DWORD.
  EXPECT_EQ(
      RegQueryValueExA(again, "valuename", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
      0);
  EXPECT_EQ(read, 2u);
  WCHAR name[32];
  // On the way in the length is the room in characters, including space for the NUL; on the way
  // out it is the length of the name without it.
  DWORD length = 32;
  ASSERT_EQ(RegEnumValueW(again, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(name), u"ValueName");
  RegCloseKey(again);

  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &software), 0);
  // The enumeration above overwrote the length, so it has to be set back to the full buffer before
  // the next call.
  length = 32;
  ASSERT_EQ(RegEnumKeyExW(software, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(name), u"MixedCase");
  // "MixedCase" has nine letters, so the reported length leaves out the NUL although the buffer
  // receives one.
  EXPECT_EQ(length, 9u);
  RegCloseKey(software);
  // This search is case-sensitive, so it would find the lower-case spelling that was passed to the
  // second create if that had replaced or joined "SOFTWARE" in the file.
  EXPECT_EQ(ReadAll(HivePath("HKLM.reg")).find("software"), std::string::npos);
}

// One query and its expected outcome. The reported size is checked on failure too, because callers
// use the size that comes with ERROR_MORE_DATA to allocate a buffer and ask again.
struct SizeCase {
  const char* What;
  const char* Value;
  // Chooses RegQueryValueExA over RegQueryValueExW. For string values this changes the size that
  // counts: the same "abc" needs 4 bytes through one and 8 through the other.
  bool Ansi;
  // Passes a null data pointer but still a size pointer, which makes the call a question about the
  // size. It differs from a real buffer of size 0, which is too small and gives ERROR_MORE_DATA.
  bool NullData;
  DWORD BufferSize;
  LONG Result;
  // What the size variable holds after the call. For a missing value it keeps what the caller put
  // in, here 4.
  DWORD ReportedSize;
  std::vector<BYTE> Bytes;  // expected data on success with a buffer
};

// "abc" is 8 bytes wide and 4 bytes as UTF-8 (each with its NUL); a
// 4-byte DWORD; an empty binary value.
TEST_F(RegistryApiTest, QuerySizeRules) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sizes");
  std::vector<BYTE> abc = WideBytes(u"abc");
  // Four different bytes make the order visible: stored little-endian, 0x01020304 reads back as 4,
  // 3, 2, 1.
  DWORD number = 0x01020304;
  ASSERT_EQ(RegSetValueExW(key, u"sz", 0, REG_SZ, abc.data(), abc.size()), 0);
  ASSERT_EQ(RegSetValueExW(key, u"dw", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), 0);
  // Null data is accepted together with a size of zero and stores an empty value; null data with a
  // size of 4 is refused, as the bad-argument test checks.
  ASSERT_EQ(RegSetValueExW(key, u"empty", 0, REG_BINARY, nullptr, 0), 0);
  // The sizes sit on both sides of each limit. For the wide string that is 7, 8 and 100 around the
  // needed 8; for the 8-bit query it is 3 and 4 around the needed 4. Whether the buffer fits or
  // not, the needed size is reported rather than the size given.
  const SizeCase cases[] = {
      {"wide size only", "sz", false, true, 0, ERROR_SUCCESS, 8, {}},
      {"wide exact", "sz", false, false, 8, ERROR_SUCCESS, 8, abc},
      {"wide one short", "sz", false, false, 7, ERROR_MORE_DATA, 8, {}},
      {"wide roomy", "sz", false, false, 100, ERROR_SUCCESS, 8, abc},
      {"wide zero buffer", "sz", false, false, 0, ERROR_MORE_DATA, 8, {}},
      {"8-bit size only", "sz", true, true, 0, ERROR_SUCCESS, 4, {}},
      {"8-bit one short", "sz", true, false, 3, ERROR_MORE_DATA, 4, {}},
      {"8-bit exact", "sz", true, false, 4, ERROR_SUCCESS, 4, {'a', 'b', 'c', 0}},
      {"dword exact", "dw", false, false, 4, ERROR_SUCCESS, 4, {4, 3, 2, 1}},
      {"dword 8-bit unchanged", "dw", true, false, 4, ERROR_SUCCESS, 4, {4, 3, 2, 1}},
      {"dword short", "dw", false, false, 2, ERROR_MORE_DATA, 4, {}},
      {"empty binary", "empty", false, false, 4, ERROR_SUCCESS, 0, {}},
      {"missing value", "nope", false, false, 4, ERROR_FILE_NOT_FOUND, 4, {}},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.What);
    BYTE buffer[128];
    // The fill byte makes stray writes visible. The buffer has 128 bytes and the largest size
    // passed is 100, so the byte just after the data can be inspected in each case that succeeds.
    std::memset(buffer, 0xCC, sizeof buffer);
    // 99 is a marker that the values of this test don't use as a type, so a changed variable
    // proves that the call filled in the type.
    DWORD size = c.BufferSize, type = 99;
    // Widening char by char is enough here because the value names in the table are plain ASCII.
    std::u16string wide(c.Value, c.Value + std::strlen(c.Value));
    LONG result = c.Ansi ? RegQueryValueExA(key, c.Value, nullptr, &type,
                                            c.NullData ? nullptr : buffer, &size)
                         : RegQueryValueExW(key, wide.c_str(), nullptr, &type,
                                            c.NullData ? nullptr : buffer, &size);
    EXPECT_EQ(result, c.Result);
    EXPECT_EQ(size, c.ReportedSize);
    // The type must be filled in even when the data does not fit, so ERROR_MORE_DATA is included
    // in this check. A missing value has no type to give and is left out.
    if (result != ERROR_FILE_NOT_FOUND) {
      EXPECT_NE(type, 99u);
    }
    // A size-only query also succeeds but leaves the buffer untouched, so there are no bytes to
    // compare for it.
    if (result == ERROR_SUCCESS && !c.NullData) {
      EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size), c.Bytes);
      EXPECT_EQ(buffer[size], 0xCC);  // nothing written past the data
    }
  }
  RegCloseKey(key);
}

// The tracker reads its numbers into 4 bytes without asking for the type:
// a string "3" then reads as the bytes '3',0,0,0, which is 51; "10" is 6
// bytes and does not fit.
TEST_F(RegistryApiTest, StringStoredNumberReadsAsItsBytes) {
  // The hive is written by hand first, so "FromFile" and "Ten" come in through the parser while
  // "FromA" is added through the API. Both ways must store a string alike.
  WriteHive("HKLM.reg",
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tracker]\n"
            "\"FromFile\"=\"3\"\n"
            "\"Ten\"=\"10\"\n");
  HKEY writer = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tracker");
  // The 2 counts bytes of 8-bit text, the digit and its NUL. Stored as UTF-16 they become 4 bytes,
  // which is why the value later fills a DWORD exactly.
  ASSERT_EQ(RegSetValueExA(writer, "FromA", 0, REG_SZ, reinterpret_cast<const BYTE*>("3"), 2), 0);
  RegCloseKey(writer);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tracker", 0, KEY_READ, &key), 0);
  for (const char16_t* name : {u"FromFile", u"FromA"}) {
    DWORD number = 0, size = 4;
    EXPECT_EQ(
        RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size),
        ERROR_SUCCESS);
    // The character '3' is 0x33. Its UTF-16 form with the NUL is the bytes 33 00 00 00, which a
    // little-endian DWORD reads as 51. The query does not turn the text into the number 3.
    EXPECT_EQ(number, 51u);
    EXPECT_EQ(size, 4u);
  }
  DWORD number = 0, size = 4;
  EXPECT_EQ(
      RegQueryValueExW(key, u"Ten", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size),
      ERROR_MORE_DATA);
  // Two digits and a NUL make three UTF-16 units, so 6 bytes are needed and reported against the 4
  // offered.
  EXPECT_EQ(size, 6u);
  RegCloseKey(key);
}

// 8-bit string data is stored as the UTF-16 that MultiByteToWideChar gives
// for it, bad bytes replaced alike; an 8-bit query gives the UTF-8 back,
// with U+FFFD where the stored text had an unpaired surrogate.
TEST_F(RegistryApiTest, StringDataConvertsAsThePlatformConverts) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Texts");
  // One valid text and three kinds of bad UTF-8: a three-byte sequence cut after two bytes, bytes
  // that cannot start a character, and an overlong form. Each could be replaced by a different
  // number of U+FFFD units, so the expected text is taken from the platform's converter instead of
  // being spelled out.
  const std::string texts[] = {"caf\xc3\xa9", "cut \xe2\x82 here", "stray \x80\xff",
                               "overlong \xc0\xaf"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The size passed includes the terminating NUL, hence the + 1. Each round overwrites the same
    // value "v".
    ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             text.size() + 1),
              0);
    WCHAR expected[64];
    // A length of -1 makes the conversion run up to and including the NUL, so the unit count
    // covers the same text as the stored value does.
    int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, expected, 64);
    ASSERT_GT(units, 0);
    WCHAR stored[64];
    DWORD size = sizeof stored;
    ASSERT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(stored), &size), 0);
    // Both strings are built with explicit lengths, so the NUL and the exact number of units are
    // compared as well. The size is in bytes and is halved to get UTF-16 units.
    EXPECT_EQ(std::u16string(stored, size / 2), std::u16string(expected, units));
  }
  // 0xDC00 is the second half of a surrogate pair and stands here without a first half. As wide
  // data it is accepted; it meets a conversion when the 8-bit query reads it.
  const char16_t lone[] = {u'a', 0xDC00, u'b', 0};
  ASSERT_EQ(RegSetValueExW(key, u"w", 0, REG_SZ, reinterpret_cast<const BYTE*>(lone), sizeof lone), 0);
  char narrow[16] = {};
  DWORD size = sizeof narrow;
  ASSERT_EQ(RegQueryValueExA(key, "w", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size), 0);
  // The result is 1 byte for "a", 3 for U+FFFD, 1 for "b" and 1 for the NUL, 6 in all. The literal
  // is split because "b" is a hex digit and would otherwise be read as part of the escape before
  // it.
  EXPECT_EQ(std::string(narrow, size), std::string("a\xef\xbf\xbd" "b", 6));
  RegCloseKey(key);
}

// The tracker's note of its last report: binary data without a NUL.
TEST_F(RegistryApiTest, BinaryPathNoteKeepsItsExactBytes) {
  const char* path = "/tmp/reports/host.exe_mod.dll_42_1700000000.mlk.log";
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Vendor\\Note", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The size is the plain string length, so no NUL is stored. Because the type is REG_BINARY, the
  // 8-bit function must not widen these bytes as it would for REG_SZ.
  ASSERT_EQ(RegSetValueExA(key, "LeakedModule", 0, REG_BINARY, reinterpret_cast<const BYTE*>(path),
                           std::strlen(path)),
            0);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Vendor\\Note", 0, KEY_READ, &key), 0);
  BYTE data[128];
  DWORD size = sizeof data, type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"LeakedModule", nullptr, &type, data, &size), 0);
  EXPECT_EQ(type, REG_BINARY);
  // The text is rebuilt from the reported size because no NUL marks its end in the buffer.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), path);
  RegCloseKey(key);
  // The bytes 2f,74,6d,70,2f spell "/tmp/" with one byte a character. Widened text would show a 00
  // after each of them.
  EXPECT_NE(ReadAll(HivePath("HKCU.reg")).find("\"LeakedModule\"=hex:2f,74,6d,70,2f"),
            std::string::npos);
}

// The steps build on each other in one tree: the leaf must go before its parent can, and the
// handle to the parent must be open before that deletion so that its later use can be tested.
TEST_F(RegistryApiTest, DeletionRules) {
  HKEY top = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top");
  // Creating the leaf also creates "Mid" on the way, so the next line opens a key that is already
  // there.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top\\Mid\\Leaf"));
  HKEY mid = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top\\Mid");
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(top, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);

  EXPECT_EQ(RegDeleteKeyA(top, "Mid"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyA(top, "Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);  // a root stays
  // With the leaf gone "Mid" has no subkeys left, which is what lets the deletion through its own
  // handle succeed below. The path also shows that a deletion may reach several levels down and
  // ignores case.
  EXPECT_EQ(RegDeleteKeyW(top, u"MID\\leaf"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(top, u"Mid\\Leaf"), ERROR_FILE_NOT_FOUND);
  // An empty subkey names the handle's own key; its handle then is stale.
  EXPECT_EQ(RegDeleteKeyA(mid, ""), ERROR_SUCCESS);
  // The handle is still known but its key is gone, so the write gets an error of its own and must
  // not bring the key back.
  EXPECT_EQ(RegSetValueExA(mid, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
            ERROR_KEY_DELETED);
  RegCloseKey(mid);

  // Value names ignore case in deletion too: "V" removes "v", and the second attempt proves that
  // it is gone.
  EXPECT_EQ(RegDeleteValueA(top, "V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(top, u"v"), ERROR_FILE_NOT_FOUND);

  // A whole tree; with no subkey, everything inside the key but the key.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top\\A\\B\\C"));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top\\D"));
  ASSERT_EQ(RegSetValueExA(top, "kept?", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);
  // Unlike RegDeleteKey, the tree deletion takes a key that has subkeys, here "A" with "B" and "C"
  // below it. The repeat in the other case then finds nothing.
  EXPECT_EQ(RegDeleteTreeA(top, "a"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(top, "A"), ERROR_FILE_NOT_FOUND);
  HKEY probe = nullptr;
  // The sibling "D" must have survived the deletion of "A". It also gives the next step a subkey
  // to remove.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Top\\D", 0, KEY_READ, &probe), 0);
  RegCloseKey(probe);
  // A null subkey empties the key behind the handle: "D" and the value "kept?" both go, but the
  // key stays and its handle remains usable for the query that follows.
  EXPECT_EQ(RegDeleteTreeA(top, nullptr), ERROR_SUCCESS);
  // Both counts start at 9 so that the zeros expected below must have been written by the call.
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(top, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);
  RegCloseKey(top);
  // Comparing the whole file catches leftovers of deleted keys that a search for single names
  // could miss. The emptied key and its parent keep their sections.
  EXPECT_EQ(ReadAll(HivePath("HKLM.reg")),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Top]\n\n");
}

// A key opened for reading refuses every change; opening an existing key
// through it with RegCreateKeyEx is no change and is allowed.
TEST_F(RegistryApiTest, ReadOnlyHandleRefusesChanges) {
  // The child must exist so that the refused deletion below is due to the handle's rights and not
  // to a missing key.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked\\Child"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", 0, KEY_READ, &key), 0);
  std::string before = ReadAll(HivePath("HKLM.reg"));
  DWORD one = 1;
  HKEY sub = nullptr;
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  // No value "v" exists here, yet the answer is ERROR_ACCESS_DENIED and not ERROR_FILE_NOT_FOUND:
  // the rights of the handle come before the search for the name.
  EXPECT_EQ(RegDeleteValueW(key, u"v"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(key, "Child"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeA(key, nullptr), ERROR_ACCESS_DENIED);
  // The same function gives both answers here. "New" would have to be created, which the parent
  // handle does not permit; "Child" exists and is merely opened.
  EXPECT_EQ(RegCreateKeyExA(key, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExA(key, "Child", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), 0);
  RegCloseKey(sub);
  EXPECT_EQ(ReadAll(HivePath("HKLM.reg")), before);
  RegCloseKey(key);

  // And a key opened for writing only may not be read.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", 0, KEY_WRITE, &key), 0);
  DWORD size = 0;
  // The write succeeds, so the value is there and the refused query after it can't be explained by
  // a missing name. Even a query for the size alone needs the right to read.
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
}

// The names are created in an order that is not alphabetical, so sorting would be noticed: sorted
// without case, "alpha" would come before "Beta". The values are set as "second" and then "first"
// for the same reason.
TEST_F(RegistryApiTest, EnumerationFollowsFileOrder) {
  // Creating "alpha\deep" makes "alpha" along the way. The enumeration must list "alpha" but not
  // "deep", which is one level further down.
  for (const char* path : {"SOFTWARE\\E\\Beta", "SOFTWARE\\E\\alpha\\deep", "SOFTWARE\\E\\Gamma"}) {
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, path));
  }
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\E");
  std::vector<BYTE> text = WideBytes(u"longer text");
  DWORD number = 7;
  ASSERT_EQ(RegSetValueExW(key, u"second", 0, REG_SZ, text.data(), text.size()), 0);
  ASSERT_EQ(RegSetValueExW(key, u"first", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), 0);

  std::vector<std::u16string> names;
  WCHAR name[16];
  // The loop has no bound of its own; ERROR_NO_MORE_ITEMS ends it, and the assertion leaves the
  // test on any other error.
  for (DWORD index = 0;; ++index) {
    // The call replaces the length with that of the name found, so it is set anew for each index.
    // Carried over from "Beta", it would leave too little room for "alpha".
    DWORD length = 16;
    LONG result = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(length, std::u16string(name).size());
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Beta", u"alpha", u"Gamma"}));
  DWORD shortLength = 4;  // "Beta" needs 5 with its NUL
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &shortLength, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);

  DWORD length = 16, type = 0, size = 0;
  // With a null data pointer and a size pointer, one call gives the name, the type and the size
  // needed for the data.
  ASSERT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(std::u16string(name), u"second");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, text.size());
  // Four bytes are too few for the text, which needs 24, but exactly enough for the DWORD.
  BYTE data[4];
  size = sizeof data;
  length = 16;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, text.size());
  length = 16;
  ASSERT_EQ(RegEnumValueW(key, 1, name, &length, nullptr, &type, data, &size), 0);
  EXPECT_EQ(std::u16string(name), u"first");
  EXPECT_EQ(std::memcmp(data, &number, 4), 0);
  // There are two values, at index 0 and 1, so index 2 is the first one past the end.
  length = 16;
  EXPECT_EQ(RegEnumValueW(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  DWORD subkeys = 0, maxSubkey = 0, values = 0, maxName = 0, maxData = 0;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values,
                             &maxName, &maxData, nullptr, &written),
            0);
  EXPECT_EQ(subkeys, 3u);
  // The longest names are counted in characters without their NUL, so a caller must add one for a
  // buffer. The longest data below is counted in bytes and does include the NUL of the text.
  EXPECT_EQ(maxSubkey, 5u);  // "alpha", "Gamma"
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxName, 6u);  // "second"
  EXPECT_EQ(maxData, text.size());
  // A FILETIME counts 100-nanosecond steps since 1601, so any present-day time needs the high
  // half. It started at zero, which shows that a time was filled in.
  EXPECT_NE(written.dwHighDateTime, 0u);
  RegCloseKey(key);
}

// The call is held as a function so that the table can be built first and the calls made one after
// another in the loop.
struct RefusalCase {
  const char* What;
  std::function<LONG()> Call;
  LONG Result;
};

// Bad arguments get a clear error and change nothing: no hive file appears.
TEST_F(RegistryApiTest, BadArgumentsAreRefusedAndChangeNothing) {
  // These are static so that the lambdas without a capture can use them; a plain local would have
  // to be captured.
  static HKEY key;
  static DWORD size;
  static DWORD one = 1;
  // The long names are one over the limit: 256 against 255 for a key name and 16384 against 16383
  // for a value name. The names at the limit are tried at the end of the test.
  const std::string longName(256, 'k');
  const std::string longestName(255, 'k');
  const std::u16string longValue(16384, u'v');
  // 0xD800 is the first half of a surrogate pair, followed here by the NUL instead of a second
  // half.
  const char16_t lone[] = {u'a', 0xD800, 0};
  const RefusalCase cases[] = {
      {"null handle", [] { return RegOpenKeyExA(nullptr, "A", 0, KEY_READ, &key); },
       ERROR_INVALID_HANDLE},
      {"users root", [] { return RegOpenKeyExA(HKEY_USERS, "A", 0, KEY_READ, &key); },
       ERROR_INVALID_HANDLE},
      {"other predefined root",
       [] { return RegOpenKeyExA(reinterpret_cast<HKEY>(0x80000005u), "A", 0, KEY_READ, &key); },
       ERROR_INVALID_HANDLE},
      {"close null", [] { return RegCloseKey(nullptr); }, ERROR_INVALID_HANDLE},
      {"no result place",
       [] {
         return RegCreateKeyExA(HKEY_CURRENT_USER, "A", 0, nullptr, 0, 0, nullptr, nullptr,
                                nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"256-character key name",
       [&] {
         return RegCreateKeyExA(HKEY_CURRENT_USER, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"empty component",
       [] {
         // The string holds two backslashes in a row, so the part between "A" and "B" is empty.
         return RegCreateKeyExA(HKEY_CURRENT_USER, "A\\\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr);
       },
       ERROR_BAD_PATHNAME},
      {"leading backslash",
       [] {
         return RegCreateKeyExA(HKEY_CURRENT_USER, "\\A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr);
       },
       ERROR_BAD_PATHNAME},
      {"line break in a key name",
       [] {
         // In the hive file a key path stands within one bracketed line, so a name with a line
         // break has no place there.
         return RegCreateKeyExA(HKEY_CURRENT_USER, "A\nB", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"bad UTF-8 key name",
       [] {
         // The byte 0xff never occurs in UTF-8. In string data such a byte is replaced, but in a
         // name it is refused, since replacing it would let different names end up as the same
         // key.
         return RegCreateKeyExA(HKEY_CURRENT_USER, "A\xff", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"lone surrogate value name",
       [&] {
         return RegSetValueExW(HKEY_CURRENT_USER, lone, 0, REG_DWORD, reinterpret_cast<BYTE*>(&one),
                               4);
       },
       ERROR_INVALID_PARAMETER},
      {"16384-character value name",
       [&] {
         return RegSetValueExW(HKEY_CURRENT_USER, longValue.c_str(), 0, REG_DWORD,
                               reinterpret_cast<BYTE*>(&one), 4);
       },
       ERROR_INVALID_PARAMETER},
      {"null data with a size",
       [] { return RegSetValueExA(HKEY_CURRENT_USER, "v", 0, REG_BINARY, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      {"data without a size place",
       [] {
         // A buffer without a size gives the call no way to know how much it may write.
         BYTE data[4];
         return RegQueryValueExA(HKEY_CURRENT_USER, "v", nullptr, nullptr, data, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"reserved given",
       [] { return RegQueryValueExA(HKEY_CURRENT_USER, "v", &size, nullptr, nullptr, &size); },
       ERROR_INVALID_PARAMETER},
      {"open missing key",
       [] { return RegOpenKeyExA(HKEY_CURRENT_USER, "Nope", 0, KEY_READ, &key); },
       ERROR_FILE_NOT_FOUND},
      {"query in missing hive",
       [] { return RegQueryValueExA(HKEY_CURRENT_USER, "v", nullptr, nullptr, nullptr, &size); },
       ERROR_FILE_NOT_FOUND},
      {"enumerate empty hive",
       [] {
         // A root with no file behind it behaves as an empty hive: enumeration simply has no
         // items, whereas asking for a named key or value reports that it is not found.
         WCHAR name[8];
         DWORD length = 8;
         return RegEnumKeyExW(HKEY_CURRENT_USER, 0, name, &length, nullptr, nullptr, nullptr,
                              nullptr);
       },
       ERROR_NO_MORE_ITEMS},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(c.Call(), c.Result) << c.What;
  // Not even the store's directory was made: the sandbox holds only its own "tmp".
  EXPECT_EQ(FilesIn(ScratchDir), std::vector<std::string>{"tmp"});

  // The longest allowed names work.
  HKEY made = Create(HKEY_CURRENT_USER, longestName.c_str());
  const std::u16string longestValue(16383, u'v');
  EXPECT_EQ(
      RegSetValueExW(made, longestValue.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
      0);
  RegCloseKey(made);
}

// Handles: a root closes as a no-op, an empty or null subkey opens the key
// itself, each open gives a handle of its own.
TEST_F(RegistryApiTest, HandlesNameTheirKey) {
  HKEY first = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Handles");
  HKEY second = nullptr, self = nullptr, viaNull = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Handles", 0, KEY_ALL_ACCESS, &second), 0);
  // Opening the same key twice gives two different handles, so closing one must not affect the
  // other.
  EXPECT_NE(first, second);
  ASSERT_EQ(RegOpenKeyExA(first, "", 0, KEY_ALL_ACCESS, &self), 0);
  ASSERT_EQ(RegOpenKeyExW(first, nullptr, 0, KEY_ALL_ACCESS, &viaNull), 0);
  DWORD value = 5, read = 0, size = 4;
  ASSERT_EQ(RegSetValueExA(self, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4), 0);
  // The value was written through one handle and is read through another, which shows that the
  // empty and the null subkey both led to the same key.
  EXPECT_EQ(RegQueryValueExA(viaNull, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
            0);
  EXPECT_EQ(read, 5u);
  // Each of the four handles closes with success, so none of them was already released by the
  // closing of an earlier one.
  for (HKEY key : {first, second, self, viaNull}) EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

}  // namespace
