/*
 * Points PLATFORM_REGISTRY_DIR into a fresh TempDir for the object's lifetime, and offers the same
 * setting to children through Env.
 */
#include "support/registry_sandbox.h"

#include <cstdlib>
#include <filesystem>

namespace test_support {

RegistrySandbox::RegistrySandbox(const std::string& store)
    : dir_("portshim-sandbox"), store_(store) {
  // Saved before the early return, because the destructor restores it even when the directory was
  // not ready.
  const char* previous = std::getenv("PLATFORM_REGISTRY_DIR");
  hadPrevious_ = previous != nullptr;
  if (hadPrevious_) previous_ = previous;
  if (!dir_.Ready()) return;
  std::error_code ignored;
  std::filesystem::create_directories(Temp(), ignored);
  setenv("PLATFORM_REGISTRY_DIR", Store().c_str(), 1);
}

RegistrySandbox::~RegistrySandbox() {
  if (hadPrevious_) {
    setenv("PLATFORM_REGISTRY_DIR", previous_.c_str(), 1);
  } else {
    unsetenv("PLATFORM_REGISTRY_DIR");
  }
}

Environment RegistrySandbox::Env() const {
  return {{"PLATFORM_REGISTRY_DIR", Store()}, {"TMPDIR", Temp()}};
}

}  // namespace test_support
