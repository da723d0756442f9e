// Shared pieces of the registry store tests: a private store directory per
// test and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"

// Each test gets a fresh, empty store directory (not yet created: the
// first update must make it) named by PLATFORM_REGISTRY_DIR.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string HivePath(const char* fileName) const { return StoreDir + "/" + fileName; }
  // Creates (or opens) a key for KEY_ALL_ACCESS, failing the test otherwise.
  HKEY Create(HKEY root, const char* path);

  std::string ScratchDir;  // removed with everything in it afterwards
  std::string StoreDir;
};

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
std::vector<std::string> ListDirectory(const std::string& directory);
std::vector<BYTE> WideBytes(const std::u16string& text);  // UTF-16LE with its NUL
