// Shared pieces of the registry store tests: a private store per test, in a
// registry sandbox of the shared test support.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/files.h"
#include "support/registry_sandbox.h"

using test_support::FilesIn;
using test_support::ReadAll;
using test_support::WriteAll;

// Each test gets a fresh, empty store directory two levels below the
// sandbox's root (not yet created: the first update must make it, parents
// included) named by PLATFORM_REGISTRY_DIR.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string HivePath(const char* fileName) const { return StoreDir + "/" + fileName; }
  // Creates (or opens) a key for KEY_ALL_ACCESS, failing the test otherwise.
  HKEY Create(HKEY root, const char* path);
  // Lays a hive file by hand, making the store's directory first when the
  // store has none yet.
  void WriteHive(const char* fileName, const std::string& text);

  test_support::RegistrySandbox Sandbox{"store/hives"};  // removed with everything in it afterwards
  const std::string ScratchDir = Sandbox.Root();
  const std::string StoreDir = Sandbox.Store();
};

std::vector<BYTE> WideBytes(const std::u16string& text);  // UTF-16LE with its NUL
