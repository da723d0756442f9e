// A fresh directory under the temporary directory ($TMPDIR or /tmp),
// removed with everything in it when the object goes, directories whose
// rights a test took away included.
#pragma once

#include <string>

namespace test_support {

class TempDir {
 public:
  // The directory's name starts with `prefix` and ends in six random
  // characters. Path() is empty when it could not be created.
  explicit TempDir(const std::string& prefix = "portshim-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  bool Ready() const { return !path_.empty(); }
  // Path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace test_support
