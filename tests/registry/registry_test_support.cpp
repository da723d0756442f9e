/*
 * Gives registry tests their common setup and cleanup: a missing sandbox stops the test before its
 * body, and injected faults are cleared afterwards. Helpers create keys through the API or write
 * hive text straight to disk.
 */
#include "registry/registry_test_support.h"

#include <filesystem>

#include "platform/faults.h"

void RegistryTest::SetUp() { ASSERT_TRUE(Sandbox.Ready()) << "no sandbox directory"; }

void RegistryTest::TearDown() { ClearFaults(); }

HKEY RegistryTest::Create(HKEY root, const char* path) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << path;
  return key;
}

void RegistryTest::WriteHive(const char* fileName, const std::string& text) {
  std::filesystem::create_directories(StoreDir);
  WriteAll(HivePath(fileName), text);
}

std::vector<BYTE> WideBytes(const std::u16string& text) {
  std::vector<BYTE> bytes;
  for (char16_t unit : text) {
    // Low byte first: 0x20AC is stored as AC 20.
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}
