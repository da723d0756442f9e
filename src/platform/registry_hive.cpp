// The in-memory hive: keys in file order with a folded-path index, values
// in file order with a folded-name index.
#include "platform/registry_hive.h"

#include <algorithm>

#include "platform/registry_text.h"
#include "platform/strings.h"

namespace registry {

// Keeps keys and values in vectors that hold file order, with hash maps from case-folded text to
// vector position for lookup. Map and vector must agree, so each change updates both: DeleteValue
// shifts later positions, while RemoveTree and RemoveSubkeys rebuild through Reindex. Pointers and
// references handed out point into the vectors, so a later insertion or removal can invalidate
// them. The checks at the end test paths and names without touching a hive.
const Value* Key::FindValue(std::string_view name) const {
  auto found = Index_.find(FoldCase(name));
  return found == Index_.end() ? nullptr : &Values_[found->second];
}

void Key::SetValue(std::string_view name, DWORD type, std::vector<BYTE> data) {
  std::string folded = FoldCase(name);
  auto found = Index_.find(folded);
  if (found != Index_.end()) {
    // An existing value keeps its place and the case of its first name.
    Values_[found->second].Type = type;
    Values_[found->second].Data = std::move(data);
    return;
  }
  Values_.push_back(Value{std::string(name), type, std::move(data)});
  Index_.emplace(std::move(folded), Values_.size() - 1);
}

bool Key::DeleteValue(std::string_view name) {
  auto found = Index_.find(FoldCase(name));
  if (found == Index_.end()) return false;
  // Copied out first, because erasing the map entry invalidates the iterator.
  size_t position = found->second;
  Index_.erase(found);
  Values_.erase(Values_.begin() + static_cast<std::ptrdiff_t>(position));
  // Closes the gap left in the numbering: deleting position 1 of 0 to 3 turns entries 2 and 3 into
  // 1 and 2.
  for (auto& entry : Index_) {
    if (entry.second > position) --entry.second;
  }
  return true;
}

void Key::ClearValues() {
  Values_.clear();
  Index_.clear();
}

Hive::Hive(std::string rootName) : RootName_(std::move(rootName)) {
  // The root is the key with the empty path, at position 0. Create relies on it: its recursion
  // through the parents ends when Find succeeds on the empty path.
  Keys_.emplace_back(std::string());
  Index_.emplace(std::string(), 0);
}

Key* Hive::Find(std::string_view path) {
  auto found = Index_.find(FoldCase(path));
  return found == Index_.end() ? nullptr : &Keys_[found->second];
}

const Key* Hive::Find(std::string_view path) const {
  auto found = Index_.find(FoldCase(path));
  return found == Index_.end() ? nullptr : &Keys_[found->second];
}

// In a fresh hive, A\B\C adds A, then A\B, then A\B\C. The recursive call passes no flag, so
// created tells only of the requested key.
Key& Hive::Create(std::string_view path, bool* created) {
  if (created != nullptr) *created = false;
  if (Key* existing = Find(path)) return *existing;
  // Parents first, so that a parent always precedes its children in the file.
  Create(ParentPath(path));
  Keys_.emplace_back(std::string(path));
  Index_.emplace(FoldCase(path), Keys_.size() - 1);
  if (created != nullptr) *created = true;
  return Keys_.back();
}

namespace {

// True when `path` lies strictly below `ancestor`.
bool IsBelow(std::string_view path, std::string_view ancestor) {
  if (ancestor.empty()) return !path.empty();
  // The separator test keeps AB from counting as below A, and the size test before it keeps the
  // index in range.
  return path.size() > ancestor.size() && path[ancestor.size()] == '\\' &&
         SameName(path.substr(0, ancestor.size()), ancestor);
}

}  // namespace

bool Hive::HasSubkeys(std::string_view path) const {
  return std::any_of(Keys_.begin(), Keys_.end(),
                     [&](const Key& key) { return IsBelow(key.Path, path); });
}

std::vector<const Key*> Hive::Subkeys(std::string_view path) const {
  std::vector<const Key*> subkeys;
  for (const Key& key : Keys_) {
    // The root must be skipped, since the parent of an empty path is empty too and it would be
    // listed as its own subkey.
    if (!key.Path.empty() && SameName(ParentPath(key.Path), path)) subkeys.push_back(&key);
  }
  return subkeys;
}

void Hive::RemoveTree(std::string_view path) {
  std::string doomed(path);  // `path` may point into a key that is removed
  if (doomed.empty()) return;
  std::erase_if(Keys_, [&](const Key& key) {
    return SameName(key.Path, doomed) || IsBelow(key.Path, doomed);
  });
  // Erasing moves the remaining keys forward, so the stored positions no longer hold.
  Reindex();
}

void Hive::RemoveSubkeys(std::string_view path) {
  std::string parent(path);
  std::erase_if(Keys_, [&](const Key& key) { return IsBelow(key.Path, parent); });
  Reindex();
}

void Hive::Reindex() {
  Index_.clear();
  for (size_t i = 0; i < Keys_.size(); ++i) Index_.emplace(FoldCase(Keys_[i].Path), i);
}

std::string_view ParentPath(std::string_view path) {
  size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view LeafName(std::string_view path) {
  size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace registry

namespace registry {

namespace {

bool IsValidUtf8(std::string_view text) {
  bool valid = true;
  TextUtf8ToUtf16(text.data(), text.size(), nullptr, &valid);
  return valid;
}

// A name that a hive line can hold and a caller can name again: no line
// break, no NUL (a C caller's name ends there), valid UTF-8.
bool IsUsableText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
         IsValidUtf8(text);
}

}  // namespace

PathCheck CheckKeyPath(std::string_view path) {
  if (path.empty()) return PathCheck::Ok;
  if (path.find('\0') != std::string_view::npos) return PathCheck::HasNul;
  if (!IsUsableText(path)) return PathCheck::BadText;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('\\', start);
    std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty()) return PathCheck::EmptyComponent;
    if (Utf16Length(component) > kMaxKeyComponent) return PathCheck::TooLong;
    if (slash == std::string_view::npos) return PathCheck::Ok;
    start = slash + 1;
  }
}

bool IsUsableValueName(std::string_view name) {
  return IsUsableText(name) && Utf16Length(name) <= kMaxValueName;
}

}  // namespace registry
