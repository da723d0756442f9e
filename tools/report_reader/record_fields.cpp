// Parsing of the three record formats and pairing of records with images.
#include "record_fields.h"

#include <algorithm>
#include <charconv>

namespace report_reader {

namespace {

// The order is part of the format, since SplitValues looks for each key right after the value
// before it. ParseRecord reads any key it has no branch for as a decimal number, so a new key with
// a text value needs a branch there.
const std::vector<std::string> kLeakKeys = {"module", "id",   "size",    "release", "function",
                                            "file",   "line", "overrun", "underrun"};
const std::vector<std::string> kAddressedKeys = {"allocPtr", "memHdrPtr", "module",  "id",
                                                 "size",     "function",  "file",    "line",
                                                 "overrun",  "underrun"};

// The whole text must be a number: "-5" passes, while "12x", "+5", an empty text and a value
// beyond 64 bits all fail.
bool Decimal(const std::string& text, int64_t& out) {
  const char* end = text.data() + text.size();
  auto [at, failure] = std::from_chars(text.data(), end, out);
  return failure == std::errc() && at == end && !text.empty();
}

// At least one digit must follow "0x". The prefix is skipped by hand because from_chars does not
// accept it. "0xffffffff" is the largest value taken; "0x100000000" overflows and fails, and out
// is left unset.
bool Hexadecimal(const std::string& text, std::optional<uint32_t>& out) {
  if (text.size() < 3 || text.compare(0, 2, "0x") != 0) return false;
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, failure] = std::from_chars(text.data() + 2, end, value, 16);
  if (failure != std::errc() || at != end) return false;
  out = value;
  return true;
}

// Splits `line` from `at` into the values of `keys`, in that order.
bool SplitValues(const std::string& line, size_t at, const std::vector<std::string>& keys,
                 std::vector<std::string>& values) {
  // At the top of each round, at stands on the first letter of keys[i]. For module="app" id="7"
  // the first value runs from 8 to 11, and at moves on to 13, the "i" of id.
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string opening = keys[i] + "=\"";
    if (line.compare(at, opening.size(), opening) != 0) return false;
    at += opening.size();
    size_t end;
    if (i + 1 < keys.size()) {
      // The closing quote, the space and the whole next key are searched for together, so a
      // function name with quotes or spaces of its own stays in one piece.
      end = line.find("\" " + keys[i + 1] + "=\"", at);
      if (end == std::string::npos) return false;
    } else {
      // The last value has no key after it and must end at the line's last character. The length
      // test keeps the opening quote from being taken for the closing one when nothing follows it.
      if (line.size() < at + 1 || line.back() != '"') return false;
      end = line.size() - 1;
    }
    values.push_back(line.substr(at, end - at));
    at = end + 2;
  }
  return true;
}

}  // namespace

std::optional<RecordFields> ParseRecord(const std::string& line) {
  RecordFields record;
  record.kind = line.substr(0, line.find(' '));
  const bool leak = record.kind == "MemoryLeak";
  if (!leak && record.kind != "MemoryAccessViolation" && record.kind != "MemoryInUse") {
    return std::nullopt;
  }
  const std::vector<std::string>& keys = leak ? kLeakKeys : kAddressedKeys;
  std::vector<std::string> values;
  if (!SplitValues(line, record.kind.size() + 1, keys, values)) return std::nullopt;
  // SplitValues has stored one value per key in the same order, so values[i] belongs to keys[i].
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    const std::string& value = values[i];
    bool ok = true;
    if (key == "module") {
      record.module = value;
    } else if (key == "function") {
      record.function = value;
    } else if (key == "file") {
      record.file = value;
    } else if (key == "allocPtr") {
      ok = Hexadecimal(value, record.allocPtr);
    } else if (key == "memHdrPtr") {
      ok = Hexadecimal(value, record.memHdrPtr);
    } else {
      // Every key left is numeric, and one that does not parse rejects the whole line, so a record
      // is never returned with some fields silently left at 0.
      int64_t number = 0;
      ok = Decimal(value, number);
      if (key == "id") record.id = number;
      if (key == "size") record.size = number;
      if (key == "release") record.release = number;
      if (key == "line") record.line = number;
      if (key == "overrun") record.overrun = number;
      if (key == "underrun") record.underrun = number;
    }
    if (!ok) return std::nullopt;
  }
  return record;
}

bool RecordMatches(const BlockHeader& image, const RecordFields& record) {
  // The record prints id and size with %d: their low 32 bits, signed.
  if (record.id != static_cast<int32_t>(image.Id)) return false;
  // A Size of 3000000000 was printed as -1294967296, so the image's value goes through the same
  // narrowing before it is compared.
  if (record.size != static_cast<int32_t>(static_cast<uint32_t>(image.Size))) return false;
  if (record.overrun != image.Overrun || record.underrun != image.Underrun) return false;
  // Only leak records carry the release flag and only the other kinds carry addresses, so each
  // kind is checked by the field it has. The address was printed with 32 bits, hence the narrowing
  // of RawBlock.
  if (record.kind == "MemoryLeak") return record.release == image.ReleasedAfterTeardown;
  const auto raw = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.RawBlock));
  return record.allocPtr == raw;
}

std::vector<int> PairRecords(const std::vector<BlockHeader>& images,
                             const std::vector<std::optional<RecordFields>>& records) {
  std::vector<int> pairs(images.size(), -1);
  // The first line not yet passed. It only moves forward, so pairs keep the file order and no
  // record is given to two images.
  size_t next = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    // Lines in between are records without an image, or no records at
    // all; the window keeps a text report of another run from costing a
    // search of the whole file per image.
    const size_t end = std::min(records.size(), next + kPairingWindow);
    for (size_t k = next; k < end; ++k) {
      if (records[k] && RecordMatches(images[i], *records[k])) {
        pairs[i] = static_cast<int>(k);
        // An image without a match leaves next alone. With images A, B, C and records A, C, A
        // takes 0, B finds nothing and stays -1, and C still takes 1.
        next = k + 1;
        break;
      }
    }
  }
  return pairs;
}

}  // namespace report_reader
