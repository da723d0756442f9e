/*
 * Gives each registry test its own store by making a unique scratch directory and naming a path
 * inside it in PLATFORM_REGISTRY_DIR. SetUp must run before the first registry call of a test, and
 * TearDown undoes the faults, the variable and the files. The free functions read, write and list
 * files directly, beside the registry calls.
 */
#include "registry/registry_test_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/faults.h"

void RegistryTest::SetUp() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char pattern[] = "/tmp/registry-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  ScratchDir = pattern;
  StoreDir = ScratchDir + "/store/hives";
  ASSERT_EQ(setenv("PLATFORM_REGISTRY_DIR", StoreDir.c_str(), 1), 0);
}

void RegistryTest::TearDown() {
  ClearFaults();
  unsetenv("PLATFORM_REGISTRY_DIR");
  std::error_code ignored;
  std::filesystem::remove_all(ScratchDir, ignored);
}

HKEY RegistryTest::Create(HKEY root, const char* path) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << path;
  return key;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> ListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::vector<BYTE> WideBytes(const std::u16string& text) {
  std::vector<BYTE> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}
