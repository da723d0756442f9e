// Module and process names, with the one-region cache of the owner module.
#include "tracker/module_names.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/modules.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "tracker/report_lock.h"

char OwnName[kOwnNameSize];

namespace {

char* CachedProcessPath = nullptr;
// The owner module of the last looked-up address: the allocation base names
// it (a module's allocation base is its handle), and [OwnerRangeStart,
// OwnerRangeEnd) is the run of pages around that address that VirtualQuery
// described. The range is measured from the queried page, where the region
// size starts, not from the allocation base: measured from the base it
// would end short of the module's code, and every record would query again
// (each query reads the process's mappings).
uintptr_t OwnerRegionBase = 0;
uintptr_t OwnerRangeStart = 0;
uintptr_t OwnerRangeEnd = 0;
char* OwnerModulePath = nullptr;
// OwnerModulePath with its record's part, set whenever the path is.
OwnerModuleText OwnerText{};

char* ZeroedPathBuffer() { return static_cast<char*>(std::calloc(1, kPathSize)); }

// Refreshes the cached region when `address` lies outside it; a failed
// query keeps the cache as it was.
void UpdateOwnerRegion(uintptr_t address) {
  if (address >= OwnerRangeStart && address < OwnerRangeEnd) return;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof info) != sizeof info) return;
  OwnerRegionBase = reinterpret_cast<uintptr_t>(info.AllocationBase);
  OwnerRangeStart = reinterpret_cast<uintptr_t>(info.BaseAddress);
  OwnerRangeEnd = OwnerRangeStart + info.RegionSize;
}

char* CopyOfOwnName() {
  char* copy = ZeroedPathBuffer();
  if (copy != nullptr && strcpy_s(copy, kPathSize, OwnName) != 0) {
    std::free(copy);
    copy = nullptr;
  }
  return copy;
}

// Replaces the cached owner path (freeing the one before) and its part.
void SetOwnerModulePath(char* path) {
  std::free(OwnerModulePath);
  OwnerModulePath = path;
  OwnerText = ModuleText(path);
}

}  // namespace

char* ModuleFileName(const void* module) {
  char* buffer = ZeroedPathBuffer();
  if (buffer == nullptr) return nullptr;
  const DWORD length =
      GetModuleFileNameA(static_cast<HMODULE>(const_cast<void*>(module)), buffer, kPathSize);
  // A path that was cut reports the full buffer size, so 259 characters pass and 260 is refused.
  if (length == 0 || length >= kPathSize) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

const char* ProcessPath() {
  ReportLockScope lock;
  // A failed lookup leaves null here, so the next call tries again.
  if (CachedProcessPath == nullptr) CachedProcessPath = ModuleFileName(nullptr);
  return CachedProcessPath;
}

char* ProcessIdText() {
  char* buffer = ZeroedPathBuffer();
  if (buffer == nullptr) return nullptr;
  if (sprintf_s(buffer, kPathSize, "%lu", static_cast<unsigned long>(GetCurrentProcessId())) < 0) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

char* TempDirectory() {
  char* buffer = ZeroedPathBuffer();
  if (buffer == nullptr) return nullptr;
  const DWORD length = GetTempPathA(kPathSize - 1, buffer);
  if (length == 0 || length >= kPathSize - 1) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

char* OwnModuleFileName() {
  HMODULE self = nullptr;
  const DWORD flags =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  // This function's own address identifies the library; the reference count stays unchanged, so no
  // handle needs releasing.
  if (!GetModuleHandleExA(flags, reinterpret_cast<LPCSTR>(&OwnModuleFileName), &self)) {
    return nullptr;
  }
  return ModuleFileName(self);
}

const char* FileNamePart(const char* path) {
  if (path == nullptr) return nullptr;
  const char* separator = std::strrchr(path, kPathSeparator);
  // "dir/a.so" gives "a.so", while "dir/" gives an empty string, not null.
  return separator == nullptr ? nullptr : separator + 1;
}

OwnerModuleText ModuleText(const char* path) {
  const char* part = FileNamePart(path);
  if (part == nullptr) part = path;  // a bare name is its own file name
  return OwnerModuleText{path, part, part != nullptr ? std::strlen(part) : 0};
}

const char* OwnerModuleName(const void* address) { return OwnerModule(address).Path; }

OwnerModuleText OwnerModule(const void* address) {
  ReportLockScope lock;
  const auto where = reinterpret_cast<uintptr_t>(address);
  if (where != 0) {
    const uintptr_t previousBase = OwnerRegionBase;
    UpdateOwnerRegion(where);
    if (OwnerRegionBase != previousBase) {
      SetOwnerModulePath(ModuleFileName(reinterpret_cast<const void*>(OwnerRegionBase)));
    }
    if (OwnerModulePath == nullptr) SetOwnerModulePath(CopyOfOwnName());
  }
  return OwnerText;
}

void ReleaseReportCaches() {
  ReportLockScope lock;
  std::free(CachedProcessPath);
  CachedProcessPath = nullptr;
  SetOwnerModulePath(nullptr);
  // The region is forgotten with its name, so that a record after teardown
  // fetches the owner's name again instead of falling back to OwnName.
  OwnerRegionBase = 0;
  OwnerRangeStart = 0;
  OwnerRangeEnd = 0;
}
