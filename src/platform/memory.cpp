// Heaps, pages and region queries over malloc, mmap and /proc/self/maps.
//
// The page table below is a map whose nodes come from malloc through its own
// allocator, never from operator new: a program that replaces the global
// operators with ones that take pages from here must not find this file
// calling back into them.
#include "platform/memory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <map>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/process_maps.h"

namespace {

// ---- the process heap ----

static_assert(alignof(std::max_align_t) == kHeapBlockPrefix);

bool IsProcessHeap(HANDLE heap) { return heap == static_cast<HANDLE>(&ProcessHeapObject); }

// ---- pages ----

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

bool ToPosixProtection(DWORD protect, int* prot) {
  switch (protect) {
    case PAGE_NOACCESS: *prot = PROT_NONE; return true;
    case PAGE_READONLY: *prot = PROT_READ; return true;
    case PAGE_READWRITE: *prot = PROT_READ | PROT_WRITE; return true;
    case PAGE_EXECUTE: *prot = PROT_EXEC; return true;
    case PAGE_EXECUTE_READ: *prot = PROT_READ | PROT_EXEC; return true;
    case PAGE_EXECUTE_READWRITE: *prot = PROT_READ | PROT_WRITE | PROT_EXEC; return true;
    default: return false;
  }
}

// Write without read has no page constant; it is reported as read-write,
// which is what such a page allows on this hardware.
DWORD FromMapping(const MapsEntry& entry) {
  if (entry.Execute) {
    return entry.Write ? PAGE_EXECUTE_READWRITE : entry.Read ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  }
  if (entry.Write) return PAGE_READWRITE;
  return entry.Read ? PAGE_READONLY : PAGE_NOACCESS;
}

// The protection of an allocation is tracked as runs of pages: the guard
// layout (no-access, read-write, no-access) needs three. An allocation cut
// into more runs than kMaxRuns stops being tracked, and its previous
// protection is then read from the kernel's view of the page instead.
constexpr int kMaxRuns = 4;

struct ProtectionRun {
  size_t Offset;  // from the allocation base; the run ends where the next begins
  DWORD Protect;
};

struct PageAllocation {
  size_t Size;
  DWORD InitialProtect;
  int RunCount;  // 0: not tracked
  ProtectionRun Runs[kMaxRuns];
  // Born no-access, and since then only ever opened to read-write: every
  // byte that can differ from zero lies in a read-write run.
  bool OnlyOpened;
};

template <typename T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) {}
  T* allocate(size_t count) {
    void* memory = std::malloc(count * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, size_t) { std::free(memory); }
  template <typename U>
  bool operator==(const MallocAllocator<U>&) const { return true; }
};

using PageTable = std::map<uintptr_t, PageAllocation, std::less<uintptr_t>,
                           MallocAllocator<std::pair<const uintptr_t, PageAllocation>>>;

PageTable gPages;
pthread_mutex_t gPageLock = PTHREAD_MUTEX_INITIALIZER;

// ---- released allocations kept for reuse ----
//
// Mapping and unmapping cost the kernel far more than changing protection.
// A small allocation that was born no-access and only ever opened to
// read-write is therefore not unmapped at its release: its read-write
// bytes are cleared, all of it is made no-access again, and it waits here,
// with its table node, for the next no-access allocation of its size. It
// is then exactly what a fresh mapping would be: zero-filled and
// no-access. While kept it belongs to nobody: access faults, and every
// operation here treats it as unmapped.
constexpr size_t kKeptPagesMax = 8;
constexpr int kKeptMax = 32;

struct KeptAllocation {
  uintptr_t Base;
  size_t Size;
  PageTable::node_type Node;
};
KeptAllocation gKept[kKeptMax];
int gKeptCount = 0;

// Whether [begin, end) meets a kept allocation. Lock held.
bool MeetsKeptLocked(uintptr_t begin, uintptr_t end) {
  for (int i = 0; i < gKeptCount; ++i) {
    if (begin < gKept[i].Base + gKept[i].Size && gKept[i].Base < end) return true;
  }
  return false;
}

// Forgets entry i (its node goes back to the run-time heap); the last
// entry takes its place. Lock held.
void RemoveKeptLocked(int i) {
  gKept[i].Node = PageTable::node_type();
  if (i != gKeptCount - 1) gKept[i] = std::move(gKept[gKeptCount - 1]);
  --gKeptCount;
}

// Unmaps the kept allocations that meet [begin, end), so that a mapping
// asked for at a fixed address finds the space free. Lock held.
void DropKeptLocked(uintptr_t begin, uintptr_t end) {
  for (int i = 0; i < gKeptCount;) {
    KeptAllocation& kept = gKept[i];
    if (begin < kept.Base + kept.Size && kept.Base < end) {
      munmap(reinterpret_cast<void*>(kept.Base), kept.Size);
      RemoveKeptLocked(i);
    } else {
      ++i;
    }
  }
}

// The allocation holding [begin, end), or gPages.end(). Lock held.
PageTable::iterator FindAllocationLocked(uintptr_t begin, uintptr_t end) {
  auto after = gPages.upper_bound(begin);
  if (after == gPages.begin()) return gPages.end();
  auto holder = std::prev(after);
  if (end > holder->first + holder->second.Size) return gPages.end();
  return holder;
}

// Whether any allocation has a page in [begin, end). Lock held.
bool AnyAllocationWithinLocked(uintptr_t begin, uintptr_t end) {
  auto after = gPages.upper_bound(begin);
  if (after != gPages.end() && after->first < end) return true;
  if (after == gPages.begin()) return false;
  auto before = std::prev(after);
  return before->first + before->second.Size > begin;
}

DWORD RunProtectAt(const PageAllocation& allocation, size_t offset) {
  DWORD protect = allocation.Runs[0].Protect;
  for (int i = 0; i < allocation.RunCount && allocation.Runs[i].Offset <= offset; ++i) {
    protect = allocation.Runs[i].Protect;
  }
  return protect;
}

// Replaces the runs with [begin, end) at protect, merging equal neighbours.
void SetRuns(PageAllocation* allocation, size_t begin, size_t end, DWORD protect) {
  if (allocation->RunCount == 0) return;
  ProtectionRun merged[kMaxRuns * 2 + 2];
  int count = 0;
  auto push = [&](size_t offset, DWORD value) {
    if (count > 0 && merged[count - 1].Protect == value) return;
    merged[count++] = ProtectionRun{offset, value};
  };
  for (int i = 0; i < allocation->RunCount && allocation->Runs[i].Offset < begin; ++i) {
    push(allocation->Runs[i].Offset, allocation->Runs[i].Protect);
  }
  DWORD resumed = RunProtectAt(*allocation, end);
  push(begin, protect);
  if (end < allocation->Size) push(end, resumed);
  for (int i = 0; i < allocation->RunCount; ++i) {
    if (allocation->Runs[i].Offset > end) push(allocation->Runs[i].Offset, allocation->Runs[i].Protect);
  }
  if (count > kMaxRuns) {
    allocation->RunCount = 0;
    return;
  }
  std::memcpy(allocation->Runs, merged, sizeof(ProtectionRun) * static_cast<size_t>(count));
  allocation->RunCount = count;
}

DWORD ErrorOfProtect(int error) {
  return error == EACCES ? ERROR_ACCESS_DENIED : error == ENOMEM ? ERROR_INVALID_ADDRESS : ERROR_INVALID_PARAMETER;
}

// Commits [begin, end) of an existing allocation again, with protect.
LPVOID CommitInside(uintptr_t begin, uintptr_t end, DWORD protect, int prot) {
  pthread_mutex_lock(&gPageLock);
  auto holder = FindAllocationLocked(begin, end);
  bool done = holder != gPages.end() && mprotect(reinterpret_cast<void*>(begin), end - begin, prot) == 0;
  if (done) {
    SetRuns(&holder->second, begin - holder->first, end - holder->first, protect);
    if (protect != PAGE_READWRITE) holder->second.OnlyOpened = false;
  }
  pthread_mutex_unlock(&gPageLock);
  if (!done) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  return reinterpret_cast<LPVOID>(begin);
}

bool RecordAllocation(uintptr_t base, size_t size, DWORD protect) {
  bool recorded = true;
  pthread_mutex_lock(&gPageLock);
  try {
    PageAllocation allocation{size, protect, 1, {}, protect == PAGE_NOACCESS};
    allocation.Runs[0] = ProtectionRun{0, protect};
    gPages.insert_or_assign(base, allocation);
  } catch (const std::bad_alloc&) {
    recorded = false;
  }
  pthread_mutex_unlock(&gPageLock);
  return recorded;
}

// A kept allocation of exactly `size` bytes, back in the table as a fresh
// no-access one; 0 when none is kept.
uintptr_t TakeKept(size_t size) {
  pthread_mutex_lock(&gPageLock);
  uintptr_t base = 0;
  for (int i = 0; i < gKeptCount; ++i) {
    if (gKept[i].Size != size) continue;
    base = gKept[i].Base;
    PageTable::node_type node = std::move(gKept[i].Node);
    RemoveKeptLocked(i);
    node.key() = base;
    node.mapped() = PageAllocation{size, PAGE_NOACCESS, 1, {}, true};
    node.mapped().Runs[0] = ProtectionRun{0, PAGE_NOACCESS};
    gPages.insert(std::move(node));
    break;
  }
  pthread_mutex_unlock(&gPageLock);
  return base;
}

// At the release of `found`: keeps the allocation for reuse when it
// qualifies and there is room, clearing its read-write runs and closing it
// again. False when it is to be unmapped instead. Lock held.
bool KeepLocked(PageTable::iterator found) {
  const uintptr_t base = found->first;
  const PageAllocation& allocation = found->second;
  if (!allocation.OnlyOpened || allocation.RunCount == 0 || gKeptCount == kKeptMax ||
      allocation.Size > kKeptPagesMax * PageSize()) {
    return false;
  }
  for (int i = 0; i < allocation.RunCount; ++i) {
    const ProtectionRun& run = allocation.Runs[i];
    if (run.Protect != PAGE_READWRITE) continue;
    const size_t end = i + 1 < allocation.RunCount ? allocation.Runs[i + 1].Offset : allocation.Size;
    std::memset(reinterpret_cast<void*>(base + run.Offset), 0, end - run.Offset);
  }
  if (mprotect(reinterpret_cast<void*>(base), allocation.Size, PROT_NONE) != 0) return false;
  KeptAllocation& kept = gKept[gKeptCount++];
  kept.Base = base;
  kept.Size = allocation.Size;
  kept.Node = gPages.extract(found);
  return true;
}

}  // namespace

extern "C" {
PROCESS_HEAP_OBJECT ProcessHeapObject = {};
}

PLATFORM_API HANDLE GetProcessHeap(void) { return static_cast<HANDLE>(&ProcessHeapObject); }

PLATFORM_API LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  // The armed count first: FaultHit is a call through the library's own
  // exported symbol, and nothing is armed outside tests.
  DWORD injected = ERROR_SUCCESS;
  if (__atomic_load_n(&ArmedFaultCount, __ATOMIC_RELAXED) != 0 && FaultHit("HeapAlloc", &injected)) {
    return nullptr;
  }
  if (!IsProcessHeap(heap) || bytes > SIZE_MAX - kHeapBlockPrefix) return nullptr;
  void* raw = nullptr;
  if ((flags & HEAP_ZERO_MEMORY) == 0) {
    raw = std::malloc(kHeapBlockPrefix + bytes);
  } else if (bytes < kHeapCallocFrom) {
    // The run-time heap's calloc passes over its per-thread cache, so small
    // blocks come from malloc, which has them at hand, and are cleared here.
    raw = std::malloc(kHeapBlockPrefix + bytes);
    if (raw != nullptr) std::memset(static_cast<char*>(raw) + kHeapBlockPrefix, 0, bytes);
  } else {
    // Large blocks come as fresh pages, which calloc need not clear.
    raw = std::calloc(1, kHeapBlockPrefix + bytes);
  }
  if (raw == nullptr) return nullptr;
  *static_cast<SIZE_T*>(raw) = bytes;
  return static_cast<char*>(raw) + kHeapBlockPrefix;
}

PLATFORM_API BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (memory != nullptr) std::free(static_cast<char*>(memory) - kHeapBlockPrefix);
  return TRUE;
}

PLATFORM_API SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID memory) {
  // The platform answers (SIZE_T)-1 for a failed size query.
  if (!IsProcessHeap(heap) || memory == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<SIZE_T>(-1);
  }
  return *reinterpret_cast<const SIZE_T*>(static_cast<const char*>(memory) - kHeapBlockPrefix);
}

PLATFORM_API LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  DWORD injected = ERROR_SUCCESS;
  if (FaultHit("VirtualAlloc", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  int prot = PROT_NONE;
  const DWORD kinds = MEM_COMMIT | MEM_RESERVE;
  if (size == 0 || (allocationType & kinds) == 0 || (allocationType & ~kinds) != 0 ||
      !ToPosixProtection(protect, &prot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t page = PageSize();
  uintptr_t begin = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  uintptr_t last = reinterpret_cast<uintptr_t>(address) + size - 1;
  if (last < reinterpret_cast<uintptr_t>(address) || last > UINTPTR_MAX - page) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  uintptr_t end = (last & ~(page - 1)) + page;
  if (address != nullptr) {
    pthread_mutex_lock(&gPageLock);
    bool inside = (allocationType & MEM_COMMIT) != 0 && FindAllocationLocked(begin, end) != gPages.end();
    if (!inside) DropKeptLocked(begin, end);
    pthread_mutex_unlock(&gPageLock);
    if (inside) return CommitInside(begin, end, protect, prot);
  } else if (protect == PAGE_NOACCESS && end - begin <= kKeptPagesMax * page) {
    uintptr_t kept = TakeKept(end - begin);
    if (kept != 0) return reinterpret_cast<LPVOID>(kept);
  }
  // Reservation and commitment are one step here: the pages are mapped with
  // their protection at once and come from the kernel zero-filled.
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (address != nullptr ? MAP_FIXED_NOREPLACE : 0);
  void* mapped = mmap(reinterpret_cast<void*>(begin), end - begin, prot, flags, -1, 0);
  if (mapped == MAP_FAILED || (address != nullptr && reinterpret_cast<uintptr_t>(mapped) != begin)) {
    if (mapped != MAP_FAILED) munmap(mapped, end - begin);
    SetLastError(address != nullptr ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!RecordAllocation(reinterpret_cast<uintptr_t>(mapped), end - begin, protect)) {
    munmap(mapped, end - begin);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return mapped;
}

PLATFORM_API BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD newProtect, PDWORD oldProtect) {
  DWORD injected = ERROR_SUCCESS;
  if (FaultHit("VirtualProtect", &injected)) {
    SetLastError(injected);
    return FALSE;
  }
  int prot = PROT_NONE;
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  if (oldProtect == nullptr || size == 0 || start + size < start || !ToPosixProtection(newProtect, &prot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t page = PageSize();
  uintptr_t begin = start & ~(page - 1);
  uintptr_t end = ((start + size - 1) & ~(page - 1)) + page;

  pthread_mutex_lock(&gPageLock);
  auto holder = FindAllocationLocked(begin, end);
  // As on the platform, one call changes pages of one allocation only, and
  // a range outside every allocation must not reach into one either, nor
  // into an allocation that was released and is kept for reuse.
  if (holder == gPages.end() && (AnyAllocationWithinLocked(begin, end) || MeetsKeptLocked(begin, end))) {
    pthread_mutex_unlock(&gPageLock);
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  bool tracked = holder != gPages.end() && holder->second.RunCount > 0;
  DWORD previous = tracked ? RunProtectAt(holder->second, begin - holder->first) : 0;
  MapsEntry mapping;
  if (!tracked) {
    if (!FindProcessMapping(begin, &mapping)) {
      pthread_mutex_unlock(&gPageLock);
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    previous = FromMapping(mapping);
  }
  if (mprotect(reinterpret_cast<void*>(begin), end - begin, prot) != 0) {
    int error = errno;
    pthread_mutex_unlock(&gPageLock);
    SetLastError(ErrorOfProtect(error));
    return FALSE;
  }
  if (holder != gPages.end()) {
    SetRuns(&holder->second, begin - holder->first, end - holder->first, newProtect);
    if (newProtect != PAGE_READWRITE) holder->second.OnlyOpened = false;
  }
  pthread_mutex_unlock(&gPageLock);
  *oldProtect = previous;
  return TRUE;
}

PLATFORM_API BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  DWORD injected = ERROR_SUCCESS;
  if (FaultHit("VirtualFree", &injected)) {
    SetLastError(injected);
    return FALSE;
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  if ((freeType != MEM_RELEASE && freeType != MEM_DECOMMIT) || (freeType == MEM_RELEASE && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pthread_mutex_lock(&gPageLock);
  if (freeType == MEM_RELEASE) {
    auto found = gPages.find(start);
    bool released = false;
    if (found != gPages.end()) {
      if (KeepLocked(found)) {
        released = true;
      } else if (munmap(address, found->second.Size) == 0) {
        gPages.erase(found);
        released = true;
      }
    }
    pthread_mutex_unlock(&gPageLock);
    if (!released) SetLastError(ERROR_INVALID_ADDRESS);
    return released ? TRUE : FALSE;
  }
  // Decommitting drops the pages' contents and access; the span stays
  // reserved for a later commit. Size 0 at the base means the whole span.
  size_t page = PageSize();
  uintptr_t begin = start & ~(page - 1);
  auto holder = FindAllocationLocked(begin, begin + 1);
  uintptr_t end = 0;
  if (holder != gPages.end()) {
    uintptr_t limit = holder->first + holder->second.Size;
    end = size == 0 ? (begin == holder->first ? limit : 0) : ((start + size - 1) & ~(page - 1)) + page;
    if (end > limit || end <= begin) end = 0;
  }
  bool decommitted = end != 0 && madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0 &&
                     mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_NONE) == 0;
  if (decommitted) {
    SetRuns(&holder->second, begin - holder->first, end - holder->first, PAGE_NOACCESS);
    holder->second.OnlyOpened = false;
  }
  pthread_mutex_unlock(&gPageLock);
  if (!decommitted) SetLastError(ERROR_INVALID_ADDRESS);
  return decommitted ? TRUE : FALSE;
}

PLATFORM_API SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length) {
  if (buffer == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_BAD_LENGTH);
    return 0;
  }
  size_t page = PageSize();
  uintptr_t at = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  pthread_mutex_lock(&gPageLock);
  const bool kept = MeetsKeptLocked(at, at + 1);
  pthread_mutex_unlock(&gPageLock);
  MapsEntry mapping;
  if (kept || !FindProcessMapping(at, &mapping)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  MEMORY_BASIC_INFORMATION info{};
  info.BaseAddress = reinterpret_cast<LPVOID>(at);
  info.AllocationBase = reinterpret_cast<LPVOID>(mapping.Start);
  info.Protect = FromMapping(mapping);
  info.AllocationProtect = info.Protect;
  info.RegionSize = mapping.End - at;
  info.State = MEM_COMMIT;
  info.Type = mapping.Inode != 0 ? MEM_MAPPED : MEM_PRIVATE;

  pthread_mutex_lock(&gPageLock);
  auto holder = FindAllocationLocked(at, at + 1);
  bool paged = holder != gPages.end();
  if (paged) {
    info.AllocationBase = reinterpret_cast<LPVOID>(holder->first);
    info.AllocationProtect = holder->second.InitialProtect;
    // The kernel merges neighbouring mappings of equal protection; the
    // region ends with the allocation at the latest.
    uintptr_t limit = holder->first + holder->second.Size;
    if (mapping.End > limit) info.RegionSize = limit - at;
    info.Type = MEM_PRIVATE;
  }
  pthread_mutex_unlock(&gPageLock);
  Dl_info module;
  if (!paged && dladdr(address, &module) != 0 && module.dli_fbase != nullptr) {
    info.AllocationBase = module.dli_fbase;
    info.Type = MEM_IMAGE;
  }
  std::memcpy(buffer, &info, sizeof(info));
  return sizeof(info);
}

PLATFORM_API void GetSystemInfo(LPSYSTEM_INFO info) {
  std::memset(info, 0, sizeof(*info));
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (processors < 1) processors = 1;
  info->wProcessorArchitecture = 9;  // the 64-bit x86 architecture
  info->dwPageSize = static_cast<DWORD>(PageSize());
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x10000});
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x7FFFFFFEFFFF});
  info->dwActiveProcessorMask = processors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << processors) - 1;
  info->dwNumberOfProcessors = static_cast<DWORD>(processors);
  info->dwProcessorType = 8664;
  // VirtualAlloc hands out single pages here, so the granularity is a page.
  info->dwAllocationGranularity = static_cast<DWORD>(PageSize());
  info->wProcessorLevel = 6;
}

PLATFORM_API size_t _msize(void* block) { return malloc_usable_size(block); }
