// Verification of the guard areas around a tracked block.
#pragma once

#include "tracker/block_header.h"

// The check inside the tracked release (modes above 1): scans both guards,
// sets Underrun/Overrun, breaks into an attached debugger per damaged guard
// and writes one MemoryAccessViolation record.
void ReleaseCheck(BlockHeader* header);
// The release check without its record: the scans, the flags and the
// breakpoints; true when a guard is damaged, and the record is then the
// caller's to write (a block released into another thread's list is
// reported by whoever unlinks it).
bool ScanAtRelease(BlockHeader* header);
// The on-demand checks are provided although the library itself only runs
// the release check. The silent ones (report false, and the Has* queries)
// set the flags only, and leave the debugger treated as absent from then on.
void CheckBlockGuards(BlockHeader* header, bool report);
bool HasUnderrun(const void* userData);
bool HasOverrun(const void* userData);
bool HasGuardDamage(const void* userData);
