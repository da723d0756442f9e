#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>

namespace test_support {

TempDir::TempDir(const std::string& prefix) {
  std::error_code failure;
  std::filesystem::path base = std::filesystem::temp_directory_path(failure);
  if (failure) base = "/tmp";
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

namespace {

// Gives the owner back full rights on every directory of the tree, so a
// test that took read, write or search rights away leaves nothing behind
// when it runs without root, whose removal ignores permissions anyway. A
// directory is opened only after its rights came back; links are not
// followed.
void RestoreOwnerRights(const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, ignored)) {
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) RestoreOwnerRights(entry.path());
  }
}

}  // namespace

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code failure;
  std::filesystem::remove_all(path_, failure);
  if (!failure) return;
  RestoreOwnerRights(path_);
  std::filesystem::remove_all(path_, failure);
}

}  // namespace test_support
