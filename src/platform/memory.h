// Heaps, pages and region queries.
//
// GetProcessHeap returns the one process heap (a handle that never changes);
// HeapAlloc/HeapFree/HeapSize work on it over the run-time heap's memory,
// with their own size record, so HeapSize answers exactly the size asked
// for. HEAP_ZERO_MEMORY zero-fills; neither form makes a system call when
// the run-time heap has the memory at hand. HeapAlloc gives null on failure (no
// exception, the last error is not set); HeapFree(heap, 0, null) succeeds.
//
// VirtualAlloc/VirtualProtect/VirtualFree are real page mappings (mmap,
// mprotect, munmap): a PAGE_NOACCESS page really faults. VirtualAlloc
// reserves and commits together; VirtualFree with MEM_RELEASE takes the base
// that VirtualAlloc returned and size 0 and gives the whole allocation back.
// Given back is unmapped, with one exception that no caller can tell from
// it: an allocation of at most 8 pages that began PAGE_NOACCESS and was
// since only ever opened to PAGE_READWRITE (the guard-page layout) is
// cleared, made no-access and kept (at most 32 of them) for the next
// PAGE_NOACCESS allocation of its size, which saves the kernel a mapping
// and an unmapping. While kept it is nobody's: touching it faults, a
// release, protection change or query of it fails as for unmapped memory,
// and a mapping asked for at its address gets the space.
// VirtualProtect reports as the previous protection that of the range's
// first page, tracked per allocation (read from the kernel for memory that
// VirtualAlloc did not hand out); it refuses a range that runs past its
// allocation.
// Failures return null/FALSE and set ERROR_NOT_ENOUGH_MEMORY or
// ERROR_INVALID_PARAMETER/ERROR_INVALID_ADDRESS.
//
// VirtualQuery describes any address: inside a loaded module, AllocationBase
// is the module's handle (its load address) and the region is the module's
// mapping that holds the address; inside a VirtualAlloc allocation, its base;
// elsewhere, the start of the mapping that holds the address. It returns
// sizeof(MEMORY_BASIC_INFORMATION) (48) on success and 0 for an address in
// no mapping (last error ERROR_INVALID_PARAMETER).
//
// _msize answers the usable size of a run-time heap block (malloc_usable_size).
// Nothing here allocates through any module's own operators.
//
// HeapAllocInline and HeapFreeInline behave exactly as HeapAlloc and
// HeapFree, and a block from either is freed by either. They put the common
// case into the caller: the process heap, no fault armed in the process,
// and a block the run-time heap's malloc serves (a zero-filled one below
// the size asked of calloc). That case costs the caller's own call of
// malloc or free and no call into this library; any other goes to HeapAlloc
// or HeapFree, so an armed "HeapAlloc" fault fails the inline form too.
#pragma once

#include <cstdlib>
#include <cstring>

#include "platform/faults.h"
#include "platform/win_types.h"

#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_ZERO_MEMORY 0x00000008u

PLATFORM_API HANDLE GetProcessHeap(void);
PLATFORM_API LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
PLATFORM_API BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
PLATFORM_API SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID memory);

// The process heap's object: its address is the handle GetProcessHeap
// returns. Callers compare against it and never touch it.
struct PROCESS_HEAP_OBJECT {
  int Unused;
};
PLATFORM_API PROCESS_HEAP_OBJECT ProcessHeapObject;

// Each heap block carries its requested size in a prefix of this many
// bytes, so HeapSize answers exactly what was asked and blocks keep
// malloc's 16-byte alignment.
inline constexpr SIZE_T kHeapBlockPrefix = 16;
// Zero-filled blocks of this size and more are asked of calloc, which has
// them as fresh pages and need not clear them; smaller ones come from
// malloc, which has them at hand in its per-thread cache, and are cleared.
inline constexpr SIZE_T kHeapCallocFrom = 64 * 1024;

inline LPVOID HeapAllocInline(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (__builtin_expect(heap != static_cast<HANDLE>(&ProcessHeapObject) || bytes >= kHeapCallocFrom ||
                           __atomic_load_n(&ArmedFaultCount, __ATOMIC_RELAXED) != 0,
                       0)) {
    return HeapAlloc(heap, flags, bytes);
  }
  void* raw = std::malloc(kHeapBlockPrefix + bytes);
  if (raw == nullptr) return nullptr;
  char* block = static_cast<char*>(raw) + kHeapBlockPrefix;
  if ((flags & HEAP_ZERO_MEMORY) != 0) std::memset(block, 0, bytes);
  *static_cast<SIZE_T*>(raw) = bytes;
  return block;
}

inline BOOL HeapFreeInline(HANDLE heap, DWORD flags, LPVOID memory) {
  if (__builtin_expect(heap != static_cast<HANDLE>(&ProcessHeapObject), 0)) {
    return HeapFree(heap, flags, memory);
  }
  if (memory != nullptr) std::free(static_cast<char*>(memory) - kHeapBlockPrefix);
  return TRUE;
}

#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u
#define MEM_FREE 0x00010000u
#define MEM_PRIVATE 0x00020000u
#define MEM_MAPPED 0x00040000u
#define MEM_IMAGE 0x01000000u

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u

PLATFORM_API LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
PLATFORM_API BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD newProtect, PDWORD oldProtect);
PLATFORM_API BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

struct MEMORY_BASIC_INFORMATION {
  LPVOID BaseAddress;
  LPVOID AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48);
typedef MEMORY_BASIC_INFORMATION* PMEMORY_BASIC_INFORMATION;

PLATFORM_API SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length);

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;

PLATFORM_API void GetSystemInfo(LPSYSTEM_INFO info);

PLATFORM_API size_t _msize(void* block);
