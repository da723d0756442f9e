// The fields of one text record of a leak report, and which image of the
// ".mlk" file a record belongs to.
//
// A record is `<Kind> key="value" ...` with a fixed key order per kind and
// no escaping: a value may hold quotes or spaces of its own, so a value
// ends where the next expected key begins, not at the next quote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tracker/block_header.h"

namespace report_reader {

struct RecordFields {
  std::string kind;  // MemoryLeak, MemoryAccessViolation or MemoryInUse
  std::string module, function, file;
  int64_t id = 0, size = 0, line = 0, release = 0, overrun = 0, underrun = 0;
  std::optional<uint32_t> allocPtr, memHdrPtr;  // all kinds but MemoryLeak
};

// The fields of `line` (without its "\r\n"), or nothing when it is no
// record in one of the three formats.
std::optional<RecordFields> ParseRecord(const std::string& line);

// True when `record` was written from `image`: the printed low 32 bits of
// id and size, the guard flags, the release flag and the printed addresses
// agree.
bool RecordMatches(const BlockHeader& image, const RecordFields& record);

// For each image, the index of its record in `records` (or -1). Records
// and images are written in the same order; an image whose record could
// not be formatted has none, and a record whose image write failed (or a
// line that is no record) is passed over, so gaps on either side do not
// shift the rest. An image's record is looked for among the next
// kPairingWindow lines after the last paired one.
inline constexpr size_t kPairingWindow = 16;
std::vector<int> PairRecords(const std::vector<BlockHeader>& images,
                             const std::vector<std::optional<RecordFields>>& records);

}  // namespace report_reader
