// Whole-file reading and writing, and directory listings, for tests.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The file's bytes; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Replaces the file's contents; false when it cannot be written.
bool WriteAll(const std::string& path, const std::string& bytes);
// The names (not paths) in a directory, sorted; empty when it cannot be read.
std::vector<std::string> FilesIn(const std::string& directory);
// The text's lines without their '\n'; a last line without one counts too.
std::vector<std::string> SplitLines(const std::string& text);
// The file's lines, as SplitLines gives them; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path);

}  // namespace test_support
