// One hive of the registry store in memory, and its text form.
//
// A hive is the list of its keys in file order (a parent always before its
// children), each with its values in file order. Paths are kept below the
// hive's root, components joined by backslashes, "" for the root itself,
// in the case they were created with; lookups fold ASCII case. Value data
// is held exactly as the platform would hand it out, so string data is
// UTF-16LE with its terminating NUL.
//
// ParseHive and FormatHive are inverse for everything FormatHive writes;
// ParseHive runs in time linear in the text, so that reading a hive afresh
// at every operation stays cheap.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/win_types.h"

namespace registry {

struct Value {
  std::string Name;  // "" for the default value
  DWORD Type = 0;
  std::vector<BYTE> Data;
};

class Key {
 public:
  explicit Key(std::string path) : Path(std::move(path)) {}

  const Value* FindValue(std::string_view name) const;
  void SetValue(std::string_view name, DWORD type, std::vector<BYTE> data);
  bool DeleteValue(std::string_view name);
  void ClearValues();
  const std::vector<Value>& Values() const { return Values_; }

  std::string Path;

 private:
  std::vector<Value> Values_;
  std::unordered_map<std::string, size_t> Index_;  // folded name -> position
};

class Hive {
 public:
  explicit Hive(std::string rootName);

  Key* Find(std::string_view path);
  const Key* Find(std::string_view path) const;
  // Creates the key and any missing parent; returns the key (new or not).
  Key& Create(std::string_view path, bool* created = nullptr);
  bool HasSubkeys(std::string_view path) const;
  // Immediate subkeys of `path`, in file order.
  std::vector<const Key*> Subkeys(std::string_view path) const;
  // Removes the key at `path` (not the root) with everything below it.
  void RemoveTree(std::string_view path);
  // Removes everything below `path`, keeping the key itself.
  void RemoveSubkeys(std::string_view path);

  const std::string& RootName() const { return RootName_; }
  const std::vector<Key>& Keys() const { return Keys_; }

  FILETIME LastWrite{};  // of the file the hive was read from

 private:
  void Reindex();

  std::string RootName_;
  std::vector<Key> Keys_;
  std::unordered_map<std::string, size_t> Index_;  // folded path -> position
};

// The parent path of `path` ("" for a top-level key) and its last component.
std::string_view ParentPath(std::string_view path);
std::string_view LeafName(std::string_view path);

// Whether `path` (below a root) is a usable key path: no empty component,
// none longer than kMaxKeyComponent, no NUL (no caller could name the key:
// a name given to the Reg* operations ends at its NUL), valid UTF-8 without
// line breaks (a hive file could not hold them).
enum class PathCheck { Ok, EmptyComponent, TooLong, HasNul, BadText };
PathCheck CheckKeyPath(std::string_view path);
// The same for a value name (which may be empty: the default value).
bool IsUsableValueName(std::string_view name);

// Fills `hive` (which must be empty) from hive-file text. On failure,
// `line` is the 1-based line of the problem and `problem` says what it is.
bool ParseHive(std::string_view text, Hive& hive, size_t& line, std::string& problem);
std::string FormatHive(const Hive& hive);

constexpr std::string_view kHiveHeader = "Windows Registry Editor Version 5.00";
constexpr size_t kMaxKeyComponent = 255;  // UTF-16 units per key-name component
constexpr size_t kMaxValueName = 16383;   // UTF-16 units per value name

}  // namespace registry
