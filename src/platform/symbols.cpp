// The debug-help symbol handler, answered from the ELF symbol tables and the
// DWARF line tables of the modules loaded in this process (libdwfl).
//
// There is one handler per process. Its state (the handle it was opened
// with, the search path, the libdwfl session) lives here, behind one mutex:
// the handler is documented as not safe for concurrent use, but a caller that
// breaks that rule gets serialised answers rather than a torn session.
//
// Modules are learnt from the dynamic loader's own list (dl_iterate_phdr) and
// reported one by one with dwfl_report_elf. That avoids parsing
// /proc/self/maps, names the main program too (through /proc/self/exe), and
// gives the loader's load and unload counters, with which a lookup notices
// modules that came or went since they were reported.
#include "platform/symbols.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/kernel_object.h"

namespace {

const HANDLE kCurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(intptr_t{-1});

// The file name of the last line lookup. A name longer than this is cut; the
// tracker drops names of MAX_PATH characters or more anyway.
constexpr size_t kFileNameCapacity = 4096;

// The search path when the caller gives none. Chosen: empty, so that only the
// module's own directory (and the system's debug store) is searched; "."
// would make the answers depend on the current directory of the moment.
constexpr const char* kDefaultSearchPath = "";

// The system's store of separate debug files, searched after the caller's
// directories, so that the run-time libraries can be named too when their
// debug packages are installed.
constexpr const char* kSystemDebugStore = "/usr/lib/debug";

// One module as the dynamic loader lists it.
struct LoadedModule {
  std::string path;
  Dwarf_Addr bias;          // the loader's load bias (dlpi_addr)
  Dwarf_Addr firstAddress;  // run-time address of the first loadable segment
  bool known;               // the session has it already
};

// The loader's counters of loads and unloads so far; they change whenever
// the list of modules may have changed.
struct LoaderCounters {
  unsigned long long loads = 0;
  unsigned long long unloads = 0;
};

struct ModuleCensus {
  std::vector<LoadedModule> modules;
  LoaderCounters counters;
  size_t entries = 0;
  bool complete = true;  // false when memory ran out while listing
};

// One libdwfl session. The callbacks record and the debuginfo path must stay
// where they are for the session's life: libdwfl keeps pointers to both.
struct Session {
  Dwfl_Callbacks callbacks;
  char* debuginfoPath;  // malloc'd, colon-separated, in libdwfl's form
  Dwfl* dwfl;
  bool reported;                  // the loaded modules were reported at least once
  LoaderCounters seen;            // the loader's counters at the last report
};

// Plain data only: the handler may be used from exit-time handlers (the
// tracker's leak report), so it must not depend on a static destructor's order.
struct Handler {
  HANDLE process;
  char* searchPath;     // malloc'd, as the caller gave it
  char* debuginfoPath;  // malloc'd, the same in libdwfl's form
  Session* session;
};

constinit std::mutex gHandlerLock;
constinit Handler gHandler = {nullptr, nullptr, nullptr, nullptr};
constinit std::atomic<DWORD> gOptions{0};
constinit char gFileName[kFileNameCapacity] = {};

// ---------------------------------------------------------------------------
// Handles

bool IsProcessHandle(HANDLE process) {
  if (process == kCurrentProcessPseudoHandle) return true;
  return IsLiveKernelObject(process, KernelObjectProcess);
}

// The handler answers only to the handle it was opened with, as each handle
// names its own handler on the platform.
bool IsOpenFor(HANDLE process) { return process != nullptr && gHandler.process == process; }

char* CopyText(const char* text) {
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// ---------------------------------------------------------------------------
// Search path

// A symbol-server or cache entry (srv*..., cache*...) names no directory; it
// is kept in the search path but not searched here.
bool IsDirectoryEntry(const std::string& entry) {
  return !entry.empty() && entry.find('*') == std::string::npos;
}

// Turns the ';'-separated search path into libdwfl's colon-separated
// debuginfo path: the module's own directory and its .debug subdirectory
// first, then the caller's directories, then the system store. Chosen: a
// relative directory counts from the current directory of the moment the path
// is set (and is skipped when that cannot be read), so later changes of
// directory, or sessions rebuilt later, do not move it. A directory whose
// name holds a ':' cannot be written in libdwfl's form and is skipped.
char* DebuginfoPathOrThrow(const char* searchPath) {
  std::string result = ":.debug";
  std::string currentDirectory;
  const char* cursor = searchPath;
  while (true) {
    const char* end = std::strchr(cursor, ';');
    std::string entry = end ? std::string(cursor, end) : std::string(cursor);
    if (IsDirectoryEntry(entry) && entry.find(':') == std::string::npos) {
      if (entry[0] != '/' && currentDirectory.empty()) {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer) != nullptr) currentDirectory = buffer;
      }
      if (entry[0] == '/') {
        result += ":" + entry;
      } else if (!currentDirectory.empty()) {
        result += ":" + currentDirectory + "/" + entry;
      }
    }
    if (end == nullptr) break;
    cursor = end + 1;
  }
  result += ":";
  result += kSystemDebugStore;
  return CopyText(result.c_str());
}

char* DebuginfoPathFor(const char* searchPath) {
  try {
    return DebuginfoPathOrThrow(searchPath);
  } catch (...) {
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Module census

std::string MainProgramPath() {
  char buffer[4096];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

void ReadCounters(struct dl_phdr_info* info, size_t size, LoaderCounters* counters) {
  if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    counters->loads = info->dlpi_adds;
    counters->unloads = info->dlpi_subs;
  }
}

int CountFirstModuleOnly(struct dl_phdr_info* info, size_t size, void* context) {
  ReadCounters(info, size, static_cast<LoaderCounters*>(context));
  return 1;
}

LoaderCounters ReadLoaderCounters() {
  LoaderCounters counters;
  dl_iterate_phdr(CountFirstModuleOnly, &counters);
  return counters;
}

void AddModule(struct dl_phdr_info* info, bool first, ModuleCensus* census) {
  // The loader lists the main program first, without a name; an unnamed
  // entry later on (the kernel's vDSO on some systems) has no file to read.
  std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (path.empty() && first) path = MainProgramPath();
  if (path.empty()) return;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
    census->modules.push_back(
        {path, info->dlpi_addr, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr, false});
    return;
  }
}

int CountModule(struct dl_phdr_info* info, size_t size, void* context) {
  auto* census = static_cast<ModuleCensus*>(context);
  bool first = census->entries++ == 0;
  ReadCounters(info, size, &census->counters);
  // No exception may unwind through the loader's C code.
  try {
    AddModule(info, first, census);
  } catch (...) {
    census->complete = false;
    return 1;
  }
  return 0;
}

ModuleCensus TakeCensus() {
  ModuleCensus census;
  dl_iterate_phdr(CountModule, &census);
  return census;
}

// Reports the modules of the census that the session does not know yet. A
// module whose file cannot be opened (gone, or no file at all) is left out:
// its addresses then answer "no module", which is the truth we can tell. An
// incomplete census reports nothing, so that the next miss tries again.
void ReportNewModules(Session* session, ModuleCensus& census) {
  if (!census.complete) return;
  for (LoadedModule& module : census.modules) {
    module.known =
        session->reported && dwfl_addrmodule(session->dwfl, module.firstAddress) != nullptr;
  }
  dwfl_report_begin_add(session->dwfl);
  for (const LoadedModule& module : census.modules) {
    if (module.known) continue;
    // add_p_vaddr true: the segments land at bias + p_vaddr, as the loader put them.
    dwfl_report_elf(session->dwfl, module.path.c_str(), module.path.c_str(), -1, module.bias, true);
  }
  dwfl_report_end(session->dwfl, nullptr, nullptr);
  session->reported = true;
  session->seen = census.counters;
}

// ---------------------------------------------------------------------------
// Sessions

void EndSession(Session* session) {
  if (session == nullptr) return;
  if (session->dwfl != nullptr) dwfl_end(session->dwfl);
  std::free(session->debuginfoPath);
  std::free(session);
}

// A new session searching `debuginfoPath`; with reportNow every loaded
// module is reported at once, otherwise on the first lookup that misses.
Session* NewSession(const char* debuginfoPath, bool reportNow) {
  // The run-time heap, not operator new: a program may replace its global
  // operators, and the layer's own records must not depend on them.
  auto* session = static_cast<Session*>(std::calloc(1, sizeof(Session)));
  if (session == nullptr) return nullptr;
  session->debuginfoPath = CopyText(debuginfoPath);
  if (session->debuginfoPath == nullptr) {
    EndSession(session);
    return nullptr;
  }
  session->callbacks.find_elf = dwfl_build_id_find_elf;
  session->callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
  session->callbacks.section_address = dwfl_offline_section_address;
  session->callbacks.debuginfo_path = &session->debuginfoPath;
  session->dwfl = dwfl_begin(&session->callbacks);
  if (session->dwfl == nullptr) {
    EndSession(session);
    return nullptr;
  }
  if (reportNow) {
    ModuleCensus census = TakeCensus();
    ReportNewModules(session, census);
  }
  return session;
}

// Swaps in a fresh session when a module was unloaded since the last report:
// libdwfl would otherwise still name the old module for an address that now
// belongs to nothing, or to something else. When the fresh session cannot be
// had, the old one stays.
void ForgetUnloadedModules() {
  Session* session = gHandler.session;
  if (!session->reported) return;
  if (ReadLoaderCounters().unloads == session->seen.unloads) return;
  Session* fresh = NewSession(gHandler.debuginfoPath, true);
  if (fresh == nullptr) return;
  EndSession(session);
  gHandler.session = fresh;
}

// The module that holds `address`. On a miss, the modules loaded since the
// last report are reported, once, and the lookup is tried again.
Dwfl_Module* ModuleFor(DWORD64 address) {
  ForgetUnloadedModules();
  Session* session = gHandler.session;
  if (session->reported) {
    Dwfl_Module* module = dwfl_addrmodule(session->dwfl, address);
    if (module != nullptr) return module;
  }
  if (session->reported && ReadLoaderCounters().loads == session->seen.loads) return nullptr;
  ModuleCensus census = TakeCensus();
  ReportNewModules(session, census);
  return dwfl_addrmodule(session->dwfl, address);
}

// ---------------------------------------------------------------------------
// Answers

// Copies `name` into the caller's record, cut to MaxNameLen - 1 characters.
// NameLen is chosen to be the length actually stored, so that Name[NameLen]
// is always the terminator the caller reads up to.
void StoreName(PSYMBOL_INFO symbol, const char* name) {
  if (symbol->MaxNameLen == 0) {
    symbol->NameLen = 0;
    return;
  }
  size_t length = std::strlen(name);
  if (length > symbol->MaxNameLen - 1) length = symbol->MaxNameLen - 1;
  std::memcpy(symbol->Name, name, length);
  symbol->Name[length] = '\0';
  symbol->NameLen = static_cast<ULONG>(length);
}

void StoreSymbolName(PSYMBOL_INFO symbol, const char* rawName) {
  if ((gOptions.load() & SYMOPT_UNDNAME) == 0) {
    StoreName(symbol, rawName);
    return;
  }
  // A name that is not a mangled one (a C function) fails to demangle and is
  // given as it is.
  int status = 0;
  char* demangled = abi::__cxa_demangle(rawName, nullptr, nullptr, &status);
  StoreName(symbol, status == 0 && demangled != nullptr ? demangled : rawName);
  std::free(demangled);
}

// The call site (file and line in its caller) of an inlined subroutine.
bool CallSiteOf(Dwarf_Die* inlined, Dwarf_Die* unit, const char** fileName, int* lineNumber) {
  Dwarf_Attribute attribute;
  Dwarf_Word file = 0;
  Dwarf_Word line = 0;
  Dwarf_Files* files = nullptr;
  size_t fileCount = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &file) != 0 ||
      dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &line) != 0 ||
      line == 0 || dwarf_getsrcfiles(unit, &files, &fileCount) != 0 || file >= fileCount) {
    return false;
  }
  const char* name = dwarf_filesrc(files, file, nullptr, nullptr);
  if (name == nullptr) return false;
  *fileName = name;
  *lineNumber = static_cast<int>(line);
  return true;
}

// Where the function that SymFromAddr names calls the code that `address`
// lies in, when that code was inlined into it (through any number of
// inlined helpers): the call site of the outermost inlined subroutine
// around the address. False for an address in the function's own code,
// where the line table's answer stands.
bool OutermostInlineCall(Dwfl_Module* module, DWORD64 address, const char** fileName,
                         int* lineNumber) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = dwfl_module_addrdie(module, address, &bias);
  if (unit == nullptr) return false;
  // The scopes around the address, innermost first. Past an inlined
  // subroutine they continue with the scopes of its abstract definition,
  // not with the code it was inlined into, so the chain of callers is read
  // from the tree around the innermost inlined subroutine instead.
  Dwarf_Die* scopes = nullptr;
  const int count = dwarf_getscopes(unit, address - bias, &scopes);
  int innermost = 0;
  while (innermost < count && dwarf_tag(&scopes[innermost]) != DW_TAG_inlined_subroutine) {
    ++innermost;
  }
  bool found = false;
  Dwarf_Die* chain = nullptr;
  const int depth = innermost < count ? dwarf_getscopes_die(&scopes[innermost], &chain) : 0;
  // The chain runs from that subroutine out to the unit; the first inlined
  // subroutine met from the outside is the one inlined into the function.
  for (int i = depth - 1; i >= 0 && !found; --i) {
    if (dwarf_tag(&chain[i]) == DW_TAG_inlined_subroutine) {
      found = CallSiteOf(&chain[i], unit, fileName, lineNumber);
      break;
    }
  }
  std::free(chain);
  std::free(scopes);
  return found;
}

void StoreFileName(const char* fileName) {
  size_t length = std::strlen(fileName);
  if (length > kFileNameCapacity - 1) length = kFileNameCapacity - 1;
  std::memcpy(gFileName, fileName, length);
  gFileName[length] = '\0';
}

// The caller's search path and its libdwfl form, together or not at all.
struct SearchPaths {
  char* given;
  char* debuginfo;
};

void FreeSearchPaths(SearchPaths paths) {
  std::free(paths.given);
  std::free(paths.debuginfo);
}

bool MakeSearchPaths(LPCSTR searchPath, SearchPaths* paths) {
  const char* given = searchPath != nullptr ? searchPath : kDefaultSearchPath;
  *paths = {CopyText(given), DebuginfoPathFor(given)};
  if (paths->given != nullptr && paths->debuginfo != nullptr) return true;
  FreeSearchPaths(*paths);
  return false;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool FaultFires(const char* operation) {
  DWORD injected = ERROR_SUCCESS;
  if (!FaultHit(operation, &injected)) return false;
  SetLastError(injected);
  return true;
}

}  // namespace

PLATFORM_API DWORD SymGetOptions(void) { return gOptions.load(); }

// SYMOPT_DEBUG is kept but, chosen, the handler writes no diagnostics: the
// debugger output is where the tracker's records go, one message per call,
// and lines of ours there would be read as records.
PLATFORM_API DWORD SymSetOptions(DWORD options) {
  gOptions.store(options);
  return options;
}

PLATFORM_API BOOL SymInitialize(HANDLE process, LPCSTR userSearchPath, BOOL invadeProcess) {
  if (FaultFires("SymInitialize")) return FALSE;
  if (process == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsProcessHandle(process)) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> hold(gHandlerLock);
  // Chosen: one handler for the process, whatever handle asks; a second
  // SymInitialize while it is open fails, even with another handle, since
  // both would describe the same modules through one shared session.
  if (gHandler.process != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SearchPaths paths;
  if (!MakeSearchPaths(userSearchPath, &paths)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // Without invadeProcess nothing is reported now; chosen: the first lookup
  // that misses reports every loaded module, as there is no call here to
  // load a module's symbols one by one.
  Session* session = NewSession(paths.debuginfo, invadeProcess != FALSE);
  if (session == nullptr) {
    FreeSearchPaths(paths);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  gHandler = {process, paths.given, paths.debuginfo, session};
  return TRUE;
}

PLATFORM_API BOOL SymCleanup(HANDLE process) {
  std::lock_guard<std::mutex> hold(gHandlerLock);
  if (!IsOpenFor(process)) return Fail(ERROR_INVALID_HANDLE);
  EndSession(gHandler.session);
  FreeSearchPaths({gHandler.searchPath, gHandler.debuginfoPath});
  gHandler = {nullptr, nullptr, nullptr, nullptr};
  gFileName[0] = '\0';
  return TRUE;
}

PLATFORM_API BOOL SymFromAddr(HANDLE process, DWORD64 address, DWORD64* displacement,
                              PSYMBOL_INFO symbol) {
  if (FaultFires("SymFromAddr")) return FALSE;
  if (symbol == nullptr || symbol->SizeOfStruct < sizeof(SYMBOL_INFO)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard<std::mutex> hold(gHandlerLock);
  if (!IsOpenFor(process)) return Fail(ERROR_INVALID_HANDLE);
  Dwfl_Module* module = ModuleFor(address);
  if (module == nullptr) return Fail(ERROR_MOD_NOT_FOUND);
  GElf_Off offset = 0;
  GElf_Sym elfSymbol;
  // The full symbol table (.symtab) is used when the file has one, so
  // static functions are named too; otherwise only exported ones.
  const char* name =
      dwfl_module_addrinfo(module, address, &offset, &elfSymbol, nullptr, nullptr, nullptr);
  if (name == nullptr) return Fail(ERROR_NOT_FOUND);
  Dwarf_Addr moduleStart = 0;
  dwfl_module_info(module, nullptr, &moduleStart, nullptr, nullptr, nullptr, nullptr, nullptr);
  StoreSymbolName(symbol, name);
  symbol->Address = address - offset;
  symbol->Size = static_cast<ULONG>(elfSymbol.st_size);
  symbol->ModBase = moduleStart;
  if (displacement != nullptr) *displacement = offset;
  return TRUE;
}

PLATFORM_API BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, PDWORD displacement,
                                       PIMAGEHLP_LINE64 line) {
  if (FaultFires("SymGetLineFromAddr64")) return FALSE;
  if (line == nullptr || line->SizeOfStruct < sizeof(IMAGEHLP_LINE64)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard<std::mutex> hold(gHandlerLock);
  if (!IsOpenFor(process)) return Fail(ERROR_INVALID_HANDLE);
  Dwfl_Module* module = ModuleFor(address);
  if (module == nullptr) return Fail(ERROR_MOD_NOT_FOUND);
  Dwfl_Line* source = dwfl_module_getsrc(module, address);
  if (source == nullptr) return Fail(ERROR_NOT_FOUND);
  Dwarf_Addr lineAddress = 0;
  int lineNumber = 0;
  const char* fileName = dwfl_lineinfo(source, &lineAddress, &lineNumber, nullptr, nullptr, nullptr);
  // Line 0 marks code that belongs to no source line (compiler-made code).
  if (fileName == nullptr || lineNumber <= 0 || lineAddress > address) {
    return Fail(ERROR_NOT_FOUND);
  }
  // Code inlined into the function is named by the place of its call, so
  // that file and line belong to the function SymFromAddr names.
  OutermostInlineCall(module, address, &fileName, &lineNumber);
  StoreFileName(fileName);
  line->LineNumber = static_cast<DWORD>(lineNumber);
  line->FileName = gFileName;
  line->Address = lineAddress;
  if (displacement != nullptr) *displacement = static_cast<DWORD>(address - lineAddress);
  return TRUE;
}

PLATFORM_API BOOL SymGetSearchPath(HANDLE process, LPSTR searchPath, DWORD searchPathLength) {
  std::lock_guard<std::mutex> hold(gHandlerLock);
  if (!IsOpenFor(process)) return Fail(ERROR_INVALID_HANDLE);
  if (searchPath == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Chosen: a buffer that is too small is left untouched rather than given a
  // cut path, which a caller could mistake for the whole one.
  size_t length = std::strlen(gHandler.searchPath);
  if (searchPathLength < length + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(searchPath, gHandler.searchPath, length + 1);
  return TRUE;
}

PLATFORM_API BOOL SymSetSearchPath(HANDLE process, LPCSTR searchPath) {
  if (FaultFires("SymSetSearchPath")) return FALSE;
  std::lock_guard<std::mutex> hold(gHandlerLock);
  if (!IsOpenFor(process)) return Fail(ERROR_INVALID_HANDLE);
  SearchPaths paths;
  if (!MakeSearchPaths(searchPath, &paths)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // libdwfl remembers, per module, whether its debug file was looked for, so
  // a new path only counts through a new session. It is built before the old
  // one is dropped: on failure the handler keeps its path and its session.
  Session* fresh = NewSession(paths.debuginfo, gHandler.session->reported);
  if (fresh == nullptr) {
    FreeSearchPaths(paths);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  EndSession(gHandler.session);
  FreeSearchPaths({gHandler.searchPath, gHandler.debuginfoPath});
  gHandler.session = fresh;
  gHandler.searchPath = paths.given;
  gHandler.debuginfoPath = paths.debuginfo;
  return TRUE;
}
