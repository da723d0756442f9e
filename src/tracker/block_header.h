// BlockHeader: the 504 bytes in front of every tracked block, and also the
// record format of the binary ".mlk" report file.
//
//   raw memory (RawBlock)
//   | unused 1..31 | BlockHeader (504)                     | user data | tail guard     |
//   |              | 0 .. 119 fields | 120 .. 503 HeadGuard| Size      | 384 + slack    |
//                                                          ^ UserData (16-aligned)
//                                                                      ^ TailGuard
//
// All numbers little-endian, addresses 8 bytes. Padding and reserved bytes
// are never written; they hold what the raw memory held.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kBlockHeaderSize = 504;
inline constexpr std::size_t kGuardSize = 384;
inline constexpr uint8_t kGuardByte = 0xD0;
inline constexpr uint8_t kHeaderSignature = 0xAA;

// Where RawBlock came from, and so how it is given back.
enum BlockSource : uint32_t {
  SourceHeap = 0,     // HeapFree(Heap, ...)
  SourceRuntime = 1,  // free()
  SourcePages = 2,    // VirtualFree(..., MEM_RELEASE)
};

struct BlockHeader {
  uint8_t Signature;              // 0
  uint8_t Padding1[7];            // 1
  BlockHeader* Prev;              // 8
  BlockHeader* Next;              // 16
  uint32_t Id;                    // 24
  uint8_t Padding2[4];            // 28
  uint64_t Size;                  // 32
  uint32_t ArrayForm;             // 40
  uint8_t Padding3[4];            // 44
  const void* Owner;              // 48
  uint8_t Reserved[8];            // 56
  uint8_t ReleasedAfterTeardown;  // 64
  uint8_t Padding4[7];            // 65
  uint8_t* UserData;              // 72
  void* RawBlock;                 // 80
  uint32_t Source;                // 88
  uint8_t Underrun;               // 92
  uint8_t Overrun;                // 93
  uint8_t Padding5[2];            // 94
  uint64_t TailGuardSize;         // 96
  uint8_t* TailGuard;             // 104
  uint64_t HeadGuardSize;         // 112
  uint8_t HeadGuard[kGuardSize];  // 120
};

static_assert(sizeof(BlockHeader) == kBlockHeaderSize);
static_assert(offsetof(BlockHeader, Signature) == 0);
static_assert(offsetof(BlockHeader, Prev) == 8);
static_assert(offsetof(BlockHeader, Next) == 16);
static_assert(offsetof(BlockHeader, Id) == 24);
static_assert(offsetof(BlockHeader, Size) == 32);
static_assert(offsetof(BlockHeader, ArrayForm) == 40);
static_assert(offsetof(BlockHeader, Owner) == 48);
static_assert(offsetof(BlockHeader, Reserved) == 56);
static_assert(offsetof(BlockHeader, ReleasedAfterTeardown) == 64);
static_assert(offsetof(BlockHeader, UserData) == 72);
static_assert(offsetof(BlockHeader, RawBlock) == 80);
static_assert(offsetof(BlockHeader, Source) == 88);
static_assert(offsetof(BlockHeader, Underrun) == 92);
static_assert(offsetof(BlockHeader, Overrun) == 93);
static_assert(offsetof(BlockHeader, TailGuardSize) == 96);
static_assert(offsetof(BlockHeader, TailGuard) == 104);
static_assert(offsetof(BlockHeader, HeadGuardSize) == 112);
static_assert(offsetof(BlockHeader, HeadGuard) == 120);

// The header of a tracked block's user data, or null. A header is accepted
// only when its UserData field holds the pointer itself; the 432 bytes in
// front of `userData` must be readable. The signature is not checked.
inline BlockHeader* HeaderOf(const void* userData) {
  const auto address = reinterpret_cast<uintptr_t>(userData);
  if (address < kBlockHeaderSize) return nullptr;
  auto* candidate = reinterpret_cast<BlockHeader*>(address - kBlockHeaderSize);
  return candidate->UserData == userData ? candidate : nullptr;
}
