// The call-site cache: an open-addressing table from address to an entry of
// the answers array, both on the run-time heap and grown by doubling.
#include "tracker/call_site_cache.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tracker/module_names.h"
#include "tracker/report_lock.h"

namespace {

using CallSite = CachedCallSite;

// A report of distinct call sites beyond this many resolves the rest one by
// one: the cache stays bounded (about 2 MiB) whatever the report holds.
constexpr std::size_t kMaxSites = 4096;
constexpr std::size_t kFirstCapacity = 64;

unsigned CachingDepth = 0;
CallSite* Sites = nullptr;
std::size_t SiteCount = 0;
std::size_t SiteCapacity = 0;
// Index + 1 of an entry in Sites; 0 is an empty slot. Twice as many slots
// as entries, a power of two, so probes stay short.
uint32_t* Slots = nullptr;
std::size_t SlotCount = 0;
// The entry the last lookup found: a report's records mostly come from one
// call site after another, so the next lookup is mostly this one again.
// Forgotten whenever Sites moves or goes.
const CallSite* LastFound = nullptr;

void Insert(uint32_t* slots, std::size_t slotCount, uintptr_t address, uint32_t index) {
  std::size_t at = CallSiteSlot(address, slotCount);
  while (slots[at] != 0) at = (at + 1) & (slotCount - 1);
  slots[at] = index + 1;
}

// Room for one more entry; false when the cache is full or memory is short.
bool Reserve() {
  if (SiteCount < SiteCapacity) return true;
  if (SiteCapacity >= kMaxSites) return false;
  const std::size_t capacity = SiteCapacity == 0 ? kFirstCapacity : SiteCapacity * 2;
  auto* slots = static_cast<uint32_t*>(std::calloc(capacity * 2, sizeof(uint32_t)));
  if (slots == nullptr) return false;
  auto* sites = static_cast<CallSite*>(std::realloc(Sites, capacity * sizeof(CallSite)));
  if (sites == nullptr) {
    std::free(slots);
    return false;
  }
  Sites = sites;
  LastFound = nullptr;
  SiteCapacity = capacity;
  for (std::size_t i = 0; i < SiteCount; ++i) {
    Insert(slots, capacity * 2, Sites[i].Address, static_cast<uint32_t>(i));
  }
  std::free(Slots);
  Slots = slots;
  SlotCount = capacity * 2;
  return true;
}

// Copies a text the resolver left in a 260-byte buffer; such a text always
// fits, and a text that would not is cut rather than overrun. Answers the
// copy's length.
uint32_t CopyText(char* to, const char* from) {
  const std::size_t length = strnlen(from, kPathSize - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
  return static_cast<uint32_t>(length);
}

}  // namespace

std::size_t CallSiteSlot(uintptr_t address, std::size_t slotCount) {
  const uint64_t mixed = static_cast<uint64_t>(address) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(mixed >> 32) & (slotCount - 1);
}

const CachedCallSite* LookUpCallSite(uintptr_t address) {
  ReportLockScope lock;
  if (CachingDepth == 0 || SlotCount == 0) return nullptr;
  if (LastFound != nullptr && LastFound->Address == address) return LastFound;
  for (std::size_t at = CallSiteSlot(address, SlotCount); Slots[at] != 0; at = (at + 1) & (SlotCount - 1)) {
    const CallSite& site = Sites[Slots[at] - 1];
    if (site.Address == address) {
      LastFound = &site;
      return &site;
    }
  }
  return nullptr;
}

bool FindCachedCallSite(uintptr_t address, char* function, char* file, uint32_t* line) {
  ReportLockScope lock;
  const CachedCallSite* site = LookUpCallSite(address);
  if (site == nullptr) return false;
  CopyText(function, site->Function);
  CopyText(file, site->File);
  *line = site->Line;
  return true;
}

void CacheCallSite(uintptr_t address, const char* function, const char* file, uint32_t line) {
  ReportLockScope lock;
  if (CachingDepth == 0 || !Reserve()) return;
  CallSite& site = Sites[SiteCount];
  site.Address = address;
  site.Line = line;
  site.FunctionLength = CopyText(site.Function, function);
  site.FileLength = CopyText(site.File, file);
  Insert(Slots, SlotCount, address, static_cast<uint32_t>(SiteCount));
  ++SiteCount;
}

void ReleaseCallSiteCache() {
  ReportLockScope lock;
  std::free(Slots);
  std::free(Sites);
  Slots = nullptr;
  Sites = nullptr;
  LastFound = nullptr;
  SlotCount = 0;
  SiteCount = 0;
  SiteCapacity = 0;
}

CallSiteCaching::CallSiteCaching() {
  ReportLockScope lock;
  ++CachingDepth;
}

CallSiteCaching::~CallSiteCaching() {
  ReportLockScope lock;
  if (--CachingDepth == 0) ReleaseCallSiteCache();
}
