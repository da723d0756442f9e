// What the tools tests share: the project's test support (temporary
// directories, files, child processes, registry sandboxes) and an ASCII
// to UTF-16 helper.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"

namespace tools_test {

namespace fs = std::filesystem;

using test_support::FilesIn;
using test_support::ProcessResult;
using test_support::ReadAll;
using test_support::RunOptions;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::WriteAll;

inline std::u16string U16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace tools_test
