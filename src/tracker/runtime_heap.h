// Small helpers over the run-time heap for the tracker's own working memory.
// They draw on malloc and free only, never on the library's operators, so
// the tracker's bookkeeping can never recurse into the tracker.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest count the bounded allocations accept.
inline constexpr uint32_t kMaxBoundedCount = 2147348224u;  // 0x7FFDEF00

// Refuse 0 and counts above kMaxBoundedCount with null; the signed forms
// refuse negative counts too. The Zeroed forms clear the block.
void* AllocateBounded(uint32_t count);
void* AllocateBoundedZeroed(uint32_t count);
void* AllocateBoundedSigned(int32_t count);
void* AllocateBoundedZeroedSigned(int32_t count);
// Refuses only 0.
void* AllocateNonZero(std::size_t size);
void* Allocate8();
void* Allocate16();
void* Allocate512();
// free(); null is fine.
void ReleaseBlock(void* block);
// Frees the block *place points to and sets *place to null.
void ReleaseAndClear(void** place);
void ZeroBuffer(void* buffer, std::size_t length);
// Rounds up to a multiple of 16; 0 stays 0, and so does a size that cannot
// be rounded within 64 bits (every allocation refuses 0).
uint64_t RoundUpTo16(uint64_t size);
