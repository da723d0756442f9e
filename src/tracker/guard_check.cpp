// Verification of the guard areas around a tracked block.
#include "tracker/guard_check.h"

void ReleaseCheck(BlockHeader* header) { (void)header; }
void CheckBlockGuards(BlockHeader* header, bool report) { (void)header; (void)report; }
bool HasUnderrun(const void* userData) { (void)userData; return false; }
bool HasOverrun(const void* userData) { (void)userData; return false; }
bool HasGuardDamage(const void* userData) { (void)userData; return false; }
