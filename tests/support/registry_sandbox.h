// A registry store of a test's own: a fresh directory that this process's
// PLATFORM_REGISTRY_DIR names while the sandbox lives (the previous value
// comes back afterwards), and that Env() hands to child processes. Create
// it before the test's first registry call: the store is read from there.
#pragma once

#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace test_support {

class RegistrySandbox {
 public:
  // `store`: the store's directory below the root, which the first update
  // that needs it makes (with its parents).
  explicit RegistrySandbox(const std::string& store = "registry");
  ~RegistrySandbox();
  RegistrySandbox(const RegistrySandbox&) = delete;
  RegistrySandbox& operator=(const RegistrySandbox&) = delete;

  bool Ready() const { return dir_.Ready(); }
  // The sandbox's root; the store is its "registry" directory (or the one
  // given), and "tmp" is a temporary directory for the programs run in it.
  const std::string& Root() const { return dir_.Path(); }
  std::string Store() const { return dir_ / store_; }
  std::string Temp() const { return dir_ / "tmp"; }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  // PLATFORM_REGISTRY_DIR and TMPDIR for a child run in the sandbox.
  Environment Env() const;

 private:
  TempDir dir_;
  std::string store_;
  bool hadPrevious_ = false;
  std::string previous_;
};

}  // namespace test_support
