// The debug-help symbol handler over the current process (DWARF via libdw).
//
// SymInitialize(process, searchPath, invadeProcess) opens the handler for
// the handle that OpenProcess gave for the current process (or the
// GetCurrentProcess pseudo handle); with invadeProcess TRUE every module
// loaded now is reported to it. Modules loaded later are found on the first
// lookup that misses. A second SymInitialize for an open handle fails with
// ERROR_INVALID_PARAMETER until SymCleanup.
//
// SymFromAddr names the function that contains an address (static functions
// included; demangled when SYMOPT_UNDNAME is set) into the caller's
// SYMBOL_INFO (SizeOfStruct 88, MaxNameLen the room behind Name), cut to
// MaxNameLen - 1 characters. SymGetLineFromAddr64 gives the source file and
// line from the DWARF line table; for code that the compiler inlined into the
// function SymFromAddr names, chosen: the file and line of the outermost
// inlined call in that function, so that function, file and line name one
// place (the line table alone would name the inlined helper's own source,
// which every caller of the helper shares). FileName points into storage the handler
// keeps until the next lookup or SymCleanup. An address in no module, or in
// a module without the needed information, fails with ERROR_MOD_NOT_FOUND or
// ERROR_NOT_FOUND. The search path (';'-separated directories; srv*
// entries are kept but not used) is where separate debug files are looked
// for, after the module's own directory.
//
// The handler is not safe for concurrent use, as on the platform; callers
// serialise. Failures set the last error. Nothing here allocates through
// any module's own operators.
#pragma once

#include "platform/win_types.h"

#define SYMOPT_CASE_INSENSITIVE 0x00000001u
#define SYMOPT_UNDNAME 0x00000002u
#define SYMOPT_DEFERRED_LOADS 0x00000004u
#define SYMOPT_LOAD_LINES 0x00000010u
#define SYMOPT_DEBUG 0x80000000u

struct SYMBOL_INFO {
  ULONG SizeOfStruct;
  ULONG TypeIndex;
  DWORD64 Reserved[2];
  ULONG Index;
  ULONG Size;
  DWORD64 ModBase;
  ULONG Flags;
  DWORD64 Value;
  DWORD64 Address;
  ULONG Register;
  ULONG Scope;
  ULONG Tag;
  ULONG NameLen;
  ULONG MaxNameLen;
  CHAR Name[1];
};
static_assert(sizeof(SYMBOL_INFO) == 88);
typedef SYMBOL_INFO* PSYMBOL_INFO;

struct IMAGEHLP_LINE64 {
  DWORD SizeOfStruct;
  void* Key;
  DWORD LineNumber;
  CHAR* FileName;
  DWORD64 Address;
};
static_assert(sizeof(IMAGEHLP_LINE64) == 40);
typedef IMAGEHLP_LINE64* PIMAGEHLP_LINE64;

PLATFORM_API DWORD SymGetOptions(void);
PLATFORM_API DWORD SymSetOptions(DWORD options);
PLATFORM_API BOOL SymInitialize(HANDLE process, LPCSTR userSearchPath, BOOL invadeProcess);
PLATFORM_API BOOL SymCleanup(HANDLE process);
PLATFORM_API BOOL SymFromAddr(HANDLE process, DWORD64 address, DWORD64* displacement,
                              PSYMBOL_INFO symbol);
PLATFORM_API BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, PDWORD displacement,
                                       PIMAGEHLP_LINE64 line);
PLATFORM_API BOOL SymGetSearchPath(HANDLE process, LPSTR searchPath, DWORD searchPathLength);
PLATFORM_API BOOL SymSetSearchPath(HANDLE process, LPCSTR searchPath);
