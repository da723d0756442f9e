// Verification of the guard areas around a tracked block.
#pragma once

#include "tracker/block_header.h"

// The check inside the tracked release (modes above 1): scans both guards,
// sets Underrun/Overrun, breaks into an attached debugger per damaged guard
// and writes one MemoryAccessViolation record.
void ReleaseCheck(BlockHeader* header);
void CheckBlockGuards(BlockHeader* header, bool report);
bool HasUnderrun(const void* userData);
bool HasOverrun(const void* userData);
bool HasGuardDamage(const void* userData);
