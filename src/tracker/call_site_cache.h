// A cache of resolved call sites (address -> function, file, line) for one
// report of many records: most leaked blocks of a report share a few call
// sites, and each lookup through the symbol handler costs far more than a
// record. The cache lives only while a report runs (CallSiteCaching), so an
// address is never answered from a lookup made before modules came or went.
// Its memory comes from the run-time heap; it is touched only under the
// report lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tracker/module_names.h"

// One cached answer.
struct CachedCallSite {
  uintptr_t Address;
  uint32_t Line;
  // The texts' lengths, so that a record copies them without measuring.
  uint32_t FunctionLength;
  uint32_t FileLength;
  char Function[kPathSize];
  char File[kPathSize];
};

// The cached answer for `address`, or null when no report is running or the
// address is not cached. It stays valid until the next CacheCallSite or the
// report's end; hold the report lock meanwhile.
const CachedCallSite* LookUpCallSite(uintptr_t address);

// Copies the cached answer for `address` into the two 260-byte texts and the
// line; false when no report is running or the address is not cached.
bool FindCachedCallSite(uintptr_t address, char* function, char* file, uint32_t* line);
// Remembers an answer while a report runs; does nothing otherwise, or when
// no memory can be had (the next record then asks the handler again).
void CacheCallSite(uintptr_t address, const char* function, const char* file, uint32_t line);
// Forgets every answer and gives back the cache's memory.
void ReleaseCallSiteCache();

// The slot of `address` in a table of `slotCount` slots (a power of two),
// where its probe starts; exposed so that tests can pick addresses that
// collide.
std::size_t CallSiteSlot(uintptr_t address, std::size_t slotCount);

// Caching is on for the scope of one report; the outermost scope's end
// releases the cache. Hold the report lock around it.
class CallSiteCaching {
 public:
  CallSiteCaching();
  ~CallSiteCaching();
  CallSiteCaching(const CallSiteCaching&) = delete;
  CallSiteCaching& operator=(const CallSiteCaching&) = delete;
};
