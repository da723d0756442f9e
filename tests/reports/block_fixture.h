// Hand-laid tracked blocks for the report tests: a real BlockHeader in
// front of real user data on the run-time heap, guarded or not, with the
// owner address inside this test program.
#pragma once

#include <cstdlib>
#include <cstring>

#include "tracker/block_header.h"

namespace reports_test {

inline void OwnerMarker() {}

// Raw memory at a 16-aligned address R: header at R + 8, user data at
// R + 512, and for a guarded block a tail guard reaching the end.
inline BlockHeader* MakeBlock(uint32_t id, uint64_t size, bool guarded) {
  const uint64_t need = size + kBlockHeaderSize + (guarded ? kGuardSize : 0);
  const uint64_t total = ((need + 15) / 16) * 16 + 16;
  auto* raw = static_cast<uint8_t*>(std::aligned_alloc(16, total));
  std::memset(raw, 0, total);
  auto* header = reinterpret_cast<BlockHeader*>(raw + 8);
  header->Signature = kHeaderSignature;
  header->Id = id;
  header->Size = size;
  header->Owner = reinterpret_cast<const void*>(&OwnerMarker);
  header->UserData = raw + 512;
  header->RawBlock = raw;
  header->Source = 1;
  header->HeadGuardSize = kGuardSize;
  if (guarded) {
    header->TailGuard = header->UserData + size;
    header->TailGuardSize = raw + total - header->TailGuard;
    std::memset(header->HeadGuard, kGuardByte, kGuardSize);
    std::memset(header->TailGuard, kGuardByte, header->TailGuardSize);
  }
  return header;
}

inline void FreeBlock(BlockHeader* header) { std::free(header->RawBlock); }

}  // namespace reports_test
