// Loading and naming modules over the dynamic loader.
//
// A module handle is the start of the module's first mapping (the loader's
// l_map_start, which dladdr reports as dli_fbase), so the handle, the
// allocation base VirtualQuery reports and the base dladdr finds agree.
// Modules loaded through LoadLibraryW (or referenced by GetModuleHandleExA)
// are kept in a fixed table from handle to dlopen handle and reference
// count. The table lock is never held across a call into the loader: the
// loader runs module constructors (and so DllMain, which may call back into
// this file) under its own lock, and the two locks must never nest.
#include "platform/modules.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/process_maps.h"
#include "platform/strings.h"

namespace {

struct LoadedModule {
  uintptr_t Base;  // 0: free slot
  void* DlHandle;
  unsigned RefCount;
  bool Pinned;
};

constexpr int kMaxModules = 256;
LoadedModule gModules[kMaxModules];
uintptr_t gThreadCallsDisabled[kMaxModules];  // 0: free slot
pthread_mutex_t gModuleLock = PTHREAD_MUTEX_INITIALIZER;

// ---- text conversion (UTF-16 names in, UTF-8 paths for the loader) ----

// The whole of `wide` with its NUL; false when it does not fit.
bool Utf16ToUtf8(LPCWSTR wide, char* out, size_t capacity) {
  return WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(capacity), nullptr,
                             nullptr) != 0;
}

// Writes the UTF-16 units of `text` into out (up to capacity units, no NUL);
// returns the number of units the whole text needs. Bad bytes become U+FFFD.
size_t Utf8ToUtf16(const char* text, WCHAR* out, size_t capacity) {
  WCHAR whole[PATH_MAX];
  int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, whole, PATH_MAX);
  if (units <= 0) return 0;
  const size_t length = static_cast<size_t>(units) - 1;  // without the NUL
  std::memcpy(out, whole, (length < capacity ? length : capacity) * sizeof(WCHAR));
  return length;
}

// ---- what the loader knows ----

struct ModuleLookup {
  uintptr_t Base;       // in: the handle looked for (0: the executable)
  bool Found;
  bool IsExecutable;
  char Path[PATH_MAX];  // out: the loader's name for it
};

uintptr_t FirstMappingStart(const dl_phdr_info* info) {
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && header.p_vaddr < lowest) lowest = header.p_vaddr;
  }
  if (lowest == UINTPTR_MAX) return 0;
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return (info->dlpi_addr + lowest) & ~(page - 1);
}

int MatchModuleBase(dl_phdr_info* info, size_t, void* context) {
  auto* lookup = static_cast<ModuleLookup*>(context);
  bool first = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
  uintptr_t start = FirstMappingStart(info);
  // The loader lists the executable first and with an empty name.
  if (lookup->Base == 0 ? !first : start != lookup->Base) return 0;
  lookup->Found = true;
  lookup->Base = start;
  lookup->IsExecutable = first;
  if (!first) {
    std::strncpy(lookup->Path, info->dlpi_name, sizeof(lookup->Path) - 1);
    lookup->Path[sizeof(lookup->Path) - 1] = '\0';
  }
  return 1;
}

bool ExecutablePath(char* out, size_t capacity) {
  ssize_t length = readlink("/proc/self/exe", out, capacity - 1);
  if (length <= 0) return false;
  out[length] = '\0';
  return true;
}

// Finds the loaded module whose handle is base (0: the executable).
bool FindModule(uintptr_t base, ModuleLookup* lookup) {
  lookup->Base = base;
  lookup->Found = false;
  lookup->IsExecutable = false;
  lookup->Path[0] = '\0';
  dl_iterate_phdr(MatchModuleBase, lookup);
  if (!lookup->Found) return false;
  if (lookup->IsExecutable && !ExecutablePath(lookup->Path, sizeof(lookup->Path))) return false;
  return true;
}

uintptr_t ExecutableBase() {
  ModuleLookup lookup;
  return FindModule(0, &lookup) ? lookup.Base : 0;
}

// The loader publishes its link maps under its own lock, which a thread
// sanitizer cannot see; reading l_ld after dlopen returned is ordered.
__attribute__((no_sanitize("thread"))) uintptr_t BaseOfDlHandle(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return 0;
  Dl_info info;
  if (dladdr(map->l_ld, &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

uintptr_t BaseOfAddress(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

// A dlopen handle for a loaded module that must be dlclosed after use, or
// null when no module has that handle.
void* OpenLoadedModule(uintptr_t base) {
  ModuleLookup lookup;
  if (!FindModule(base, &lookup)) return nullptr;
  if (lookup.IsExecutable) return dlopen(nullptr, RTLD_NOW);
  return dlopen(lookup.Path, RTLD_NOW | RTLD_NOLOAD);
}

// ---- the table ----

LoadedModule* FindEntryLocked(uintptr_t base) {
  for (LoadedModule& entry : gModules) {
    if (entry.Base == base) return &entry;
  }
  return nullptr;
}

// Counts one reference to the module whose dlopen handle the caller holds.
// The table keeps one dlopen reference per module; a second one for a
// module already in the table is handed back for the caller to dlclose.
// Returns false when the table is full.
bool AddReference(uintptr_t base, void* handle, bool pin, void** surplus) {
  *surplus = nullptr;
  pthread_mutex_lock(&gModuleLock);
  LoadedModule* entry = FindEntryLocked(base);
  bool added = true;
  if (entry != nullptr) {
    ++entry->RefCount;
    entry->Pinned = entry->Pinned || pin;
    *surplus = handle;
  } else if ((entry = FindEntryLocked(0)) != nullptr) {
    *entry = LoadedModule{base, handle, 1, pin};
  } else {
    added = false;
  }
  pthread_mutex_unlock(&gModuleLock);
  return added;
}

void* TableHandleOf(uintptr_t base) {
  pthread_mutex_lock(&gModuleLock);
  LoadedModule* entry = FindEntryLocked(base);
  void* handle = entry != nullptr ? entry->DlHandle : nullptr;
  pthread_mutex_unlock(&gModuleLock);
  return handle;
}

void ForgetThreadCallsLocked(uintptr_t base) {
  for (uintptr_t& slot : gThreadCallsDisabled) {
    if (slot == base) slot = 0;
  }
}

// ---- LoadLibrary ----

bool HasSlash(const char* name) { return std::strchr(name, '/') != nullptr; }

bool IsRegularFile(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// The path handed to the loader: a bare name found beside the executable
// wins; other bare names go to the loader's own search. A relative path is
// made absolute so that GetModuleFileName answers a full path.
bool ResolveLoadPath(const char* name, char* out, size_t capacity) {
  if (!HasSlash(name)) {
    char exe[PATH_MAX];
    if (ExecutablePath(exe, sizeof(exe))) {
      char* lastSlash = std::strrchr(exe, '/');
      size_t dirLength = static_cast<size_t>(lastSlash - exe) + 1;
      if (dirLength + std::strlen(name) < capacity) {
        std::memcpy(out, exe, dirLength);
        std::strcpy(out + dirLength, name);
        if (IsRegularFile(out)) return true;
      }
    }
    if (std::strlen(name) >= capacity) return false;
    std::strcpy(out, name);
    return true;
  }
  if (name[0] == '/') {
    if (std::strlen(name) >= capacity) return false;
    std::strcpy(out, name);
    return true;
  }
  if (getcwd(out, capacity) == nullptr) return false;
  size_t used = std::strlen(out);
  if (used + 1 + std::strlen(name) >= capacity) return false;
  out[used] = '/';
  std::strcpy(out + used + 1, name);
  return true;
}

// The loader reports failures as text only. A missing file or a missing
// dependency reads "No such file or directory"; a missing import "undefined
// symbol"; everything else means the file is there but no loadable library.
DWORD LoadErrorCode(const char* message) {
  if (message == nullptr) return ERROR_MOD_NOT_FOUND;
  if (std::strstr(message, "undefined symbol") != nullptr) return ERROR_PROC_NOT_FOUND;
  if (std::strstr(message, "No such file or directory") != nullptr) return ERROR_MOD_NOT_FOUND;
  return ERROR_BAD_EXE_FORMAT;
}

HMODULE LoadByPath(const char* name) {
  if (name[0] == '\0') {
    SetLastError(ERROR_MOD_NOT_FOUND);  // dlopen("") would answer the executable
    return nullptr;
  }
  char path[PATH_MAX];
  if (!ResolveLoadPath(name, path, sizeof(path))) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  // The loader opens the file blocking: a FIFO or device at the name
  // would hold the caller, so only a regular file reaches it.
  struct stat status;
  if (HasSlash(path) && stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(LoadErrorCode(dlerror()));
    return nullptr;
  }
  uintptr_t base = BaseOfDlHandle(handle);
  void* surplus = nullptr;
  if (base == 0 || !AddReference(base, handle, false, &surplus)) {
    dlclose(handle);
    SetLastError(base == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (surplus != nullptr) dlclose(surplus);
  return reinterpret_cast<HMODULE>(base);
}

// ---- names ----

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

struct NameLookup {
  const char* Name;
  bool ByPath;
  uintptr_t Base;
};

int MatchModuleName(dl_phdr_info* info, size_t, void* context) {
  auto* lookup = static_cast<NameLookup*>(context);
  char exe[PATH_MAX];
  const char* path = info->dlpi_name;
  if (path == nullptr || path[0] == '\0') {
    if (!ExecutablePath(exe, sizeof(exe))) return 0;
    path = exe;
  }
  const char* candidate = lookup->ByPath ? path : BaseName(path);
  if (strcasecmp(candidate, lookup->Name) != 0) return 0;
  lookup->Base = FirstMappingStart(info);
  return 1;
}

HMODULE ModuleByName(const char* name) {
  // The platform keeps its debugger check in "kernel32.dll"; here that is
  // this library.
  if (strcasecmp(name, "kernel32.dll") == 0) {
    return reinterpret_cast<HMODULE>(BaseOfAddress(reinterpret_cast<const void*>(&ModuleByName)));
  }
  NameLookup lookup{name, HasSlash(name), 0};
  dl_iterate_phdr(MatchModuleName, &lookup);
  return reinterpret_cast<HMODULE>(lookup.Base);
}

// The path of a module (0: the executable), or false when none has that
// handle.
bool ModulePath(HMODULE module, char* out, size_t capacity) {
  ModuleLookup lookup;
  if (!FindModule(reinterpret_cast<uintptr_t>(module), &lookup)) return false;
  if (std::strlen(lookup.Path) >= capacity) return false;
  std::strcpy(out, lookup.Path);
  return true;
}

}  // namespace

PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName) {
  DWORD injected = ERROR_SUCCESS;
  if (FaultHit("LoadLibraryW", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  char name[PATH_MAX];
  if (!Utf16ToUtf8(fileName, name, sizeof(name))) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  return LoadByPath(name);
}

PLATFORM_API HMODULE LoadLibraryA(LPCSTR fileName) {
  DWORD injected = ERROR_SUCCESS;
  if (FaultHit("LoadLibraryA", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadByPath(fileName);
}

PLATFORM_API BOOL FreeLibrary(HMODULE module) {
  DWORD injected = ERROR_SUCCESS;
  if (FaultHit("FreeLibrary", &injected)) {
    SetLastError(injected);
    return FALSE;
  }
  uintptr_t base = reinterpret_cast<uintptr_t>(module);
  pthread_mutex_lock(&gModuleLock);
  LoadedModule* entry = base != 0 ? FindEntryLocked(base) : nullptr;
  if (entry == nullptr) {
    pthread_mutex_unlock(&gModuleLock);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  void* last = nullptr;
  if (!entry->Pinned && --entry->RefCount == 0) {
    last = entry->DlHandle;
    *entry = LoadedModule{};
  }
  pthread_mutex_unlock(&gModuleLock);
  if (last == nullptr) return TRUE;
  dlclose(last);
  // The thread-call mark goes only when the module is really gone: if
  // someone else still holds it, or it was loaded again meanwhile, its
  // attach handling stands. Checked under the lock so that a reload's
  // DisableThreadLibraryCalls cannot fall between the check and the clear.
  pthread_mutex_lock(&gModuleLock);
  ModuleLookup lookup;
  if (!FindModule(base, &lookup)) ForgetThreadCallsLocked(base);
  pthread_mutex_unlock(&gModuleLock);
  return TRUE;
}

PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  DWORD injected = ERROR_SUCCESS;
  if (FaultHit("GetProcAddress", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  // Small values are export ordinals, which libraries here do not have.
  if (reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    SetLastError(reinterpret_cast<uintptr_t>(procName) == 0 ? ERROR_INVALID_PARAMETER : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  uintptr_t base = module == nullptr ? ExecutableBase() : reinterpret_cast<uintptr_t>(module);
  void* handle = TableHandleOf(base);
  bool borrowed = handle == nullptr;
  if (borrowed) handle = OpenLoadedModule(base);
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = dlsym(handle, procName);
  // dlsym also searches the module's dependencies; an export is only the
  // module's own symbol.
  if (symbol != nullptr && BaseOfAddress(symbol) != base) symbol = nullptr;
  if (borrowed) dlclose(handle);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

// The checks both GetModuleFileName forms make before they copy: the
// module's path into `path`, or false with the last error set.
static bool ModuleFileNameChecks(const char* operation, HMODULE module, const void* fileName, DWORD size,
                                 char (&path)[PATH_MAX]) {
  DWORD injected = ERROR_SUCCESS;
  if (FaultHit(operation, &injected)) {
    SetLastError(injected);
    return false;
  }
  if (!ModulePath(module, path, sizeof(path))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

PLATFORM_API DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  char path[PATH_MAX];
  if (!ModuleFileNameChecks("GetModuleFileNameA", module, fileName, size, path)) return 0;
  size_t length = std::strlen(path);
  if (length < size) {
    std::memcpy(fileName, path, length + 1);
    return static_cast<DWORD>(length);
  }
  std::memcpy(fileName, path, size - 1);
  fileName[size - 1] = '\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  char path[PATH_MAX];
  if (!ModuleFileNameChecks("GetModuleFileNameW", module, fileName, size, path)) return 0;
  size_t length = Utf8ToUtf16(path, fileName, size);
  if (length < size) {
    fileName[length] = 0;
    return static_cast<DWORD>(length);
  }
  fileName[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

PLATFORM_API BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module) {
  const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  bool pin = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
  bool unchanged = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
  if (module == nullptr || (flags & ~known) != 0 || (pin && unchanged)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  uintptr_t base;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
    base = BaseOfAddress(moduleName);
  } else {
    base = moduleName == nullptr ? ExecutableBase() : reinterpret_cast<uintptr_t>(ModuleByName(moduleName));
  }
  if (base == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (!unchanged) {
    void* handle = OpenLoadedModule(base);
    void* surplus = nullptr;
    if (handle == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);  // unloaded between the lookup and now
      return FALSE;
    }
    if (!AddReference(base, handle, pin, &surplus)) {
      dlclose(handle);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    if (surplus != nullptr) dlclose(surplus);
  }
  *module = reinterpret_cast<HMODULE>(base);
  return TRUE;
}

PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return reinterpret_cast<HMODULE>(ExecutableBase());
  char name[PATH_MAX];
  HMODULE found = nullptr;
  if (Utf16ToUtf8(moduleName, name, sizeof(name))) found = ModuleByName(name);
  if (found == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return found;
}

PLATFORM_API BOOL DisableThreadLibraryCalls(HMODULE module) {
  uintptr_t base = reinterpret_cast<uintptr_t>(module);
  if (base == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  BOOL recorded = FALSE;
  pthread_mutex_lock(&gModuleLock);
  uintptr_t* free = nullptr;
  for (uintptr_t& slot : gThreadCallsDisabled) {
    if (slot == base) {
      recorded = TRUE;
      break;
    }
    if (slot == 0 && free == nullptr) free = &slot;
  }
  if (!recorded && free != nullptr) {
    *free = base;
    recorded = TRUE;
  }
  pthread_mutex_unlock(&gModuleLock);
  if (!recorded) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return recorded;
}

PLATFORM_API BOOL ModuleThreadCallsDisabled(HMODULE module) {
  uintptr_t base = reinterpret_cast<uintptr_t>(module);
  BOOL disabled = FALSE;
  pthread_mutex_lock(&gModuleLock);
  for (uintptr_t slot : gThreadCallsDisabled) {
    if (base != 0 && slot == base) disabled = TRUE;
  }
  pthread_mutex_unlock(&gModuleLock);
  return disabled;
}

namespace {

struct FileIdentity {
  unsigned Major;
  unsigned Minor;
  uint64_t Inode;
  bool Hit;
};

bool MatchFileIdentity(const MapsEntry& entry, void* context) {
  auto* file = static_cast<FileIdentity*>(context);
  if (entry.Inode != file->Inode || entry.DevMajor != file->Major || entry.DevMinor != file->Minor) return false;
  file->Hit = true;
  return true;
}

}  // namespace

PLATFORM_API BOOL IsFileMappedInProcess(LPCSTR path) {
  struct stat status;
  if (path == nullptr || stat(path, &status) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  FileIdentity file{major(status.st_dev), minor(status.st_dev), static_cast<uint64_t>(status.st_ino), false};
  VisitProcessMaps(MatchFileIdentity, &file);
  return file.Hit ? TRUE : FALSE;
}
