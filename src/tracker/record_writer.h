// The record writer: the three text record formats of a block, written
// into a caller's buffer from the block's header, its module and its call
// site. It formats and nothing else: it resolves no name, opens no file
// and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tracker/block_header.h"

enum RecordKind : int {
  MemoryLeak = 0,
  MemoryAccessViolation = 1,
  MemoryInUse = 2,
};

// The buffer of one record, its terminating NUL included.
inline constexpr std::size_t kRecordSize = 1024;

// A text and its length (without a NUL).
struct TextPiece {
  const char* Text;
  std::size_t Length;
};

// The call site of a block's Owner, as the resolver named it: texts empty
// and line 0 when it is unknown.
struct CallSiteText {
  TextPiece Function;
  TextPiece File;
  uint32_t Line;
};

// Writes the record of `header` (kind 1 MemoryAccessViolation, 2
// MemoryInUse, any other MemoryLeak) into `text` (kRecordSize bytes) with
// `module` as the module's file name, and a NUL after it. The length, or
// -1 when the record does not fit with its NUL (the text is then empty).
int WriteRecordText(char* text, TextPiece module, const BlockHeader* header, int kind,
                    const CallSiteText& site);
