// Loading and naming modules (shared libraries).
//
// A module handle (HMODULE) is the load address of the module's first
// mapping, as the dynamic loader reports it; module 0 stands for the process
// executable. So the allocation base that VirtualQuery reports for an
// address inside a module is that module's handle.
//
// LoadLibraryW takes a UTF-16 name. A name without a directory is looked for
// first in the directory of the process executable, then as the dynamic
// loader looks for it. Each successful load counts a reference; FreeLibrary
// drops one, and the last one unmaps the module (libraries built with
// -fno-gnu-unique really unload). Loading runs the module's DllMain with
// DLL_PROCESS_ATTACH (through its entry glue, dll_entry.h).
//
// A name with a directory that is not a regular file (a FIFO, a device, a
// directory) is refused before the loader opens it, since the loader's
// open would wait on a FIFO; a file swapped for one after that look can
// still hold the loader, which only someone who may write the directory
// can do. Bare names the loader looks for in its own paths are its
// business.
//
// Failures set the thread's last error: ERROR_MOD_NOT_FOUND for a module
// that cannot be found or loaded, ERROR_BAD_EXE_FORMAT for a file that is no
// loadable library (a name that is no regular file among them),
// ERROR_PROC_NOT_FOUND for a missing export,
// ERROR_INVALID_HANDLE for a handle that names no loaded module,
// ERROR_INSUFFICIENT_BUFFER for a truncated file name. Nothing here
// allocates through any module's own operators.
//
// The layer keeps its references in a fixed table of 256 modules. A
// LoadLibrary or referencing GetModuleHandleExA of a module not yet in a
// full table fails with ERROR_NOT_ENOUGH_MEMORY and leaves that module as it
// was (a library that only this load mapped is unmapped again); a module
// already in the table still counts its references.
#pragma once

#include "platform/win_types.h"

typedef void (*FARPROC)(void);

PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName);
PLATFORM_API HMODULE LoadLibraryA(LPCSTR fileName);
PLATFORM_API BOOL FreeLibrary(HMODULE module);
PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// The full path of a loaded module (0: the executable). Returns the number
// of characters written without the NUL; when the buffer is too small the
// path is cut to size - 1 characters, terminated, the result is size and the
// last error ERROR_INSUFFICIENT_BUFFER.
PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
PLATFORM_API DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x1u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4u

// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, moduleName is an address
// inside the module. Without UNCHANGED_REFCOUNT a reference is added.
PLATFORM_API BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module);
// A module already loaded, by file name; null (0) is the executable.
// "kernel32.dll" names this platform library, which holds the debugger
// check that the platform keeps there.
PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR moduleName);

// The layer sends no thread notifications; the call is recorded so that a
// module's attach handling can be checked.
PLATFORM_API BOOL DisableThreadLibraryCalls(HMODULE module);
PLATFORM_API BOOL ModuleThreadCallsDisabled(HMODULE module);

// Whether a file (by device and inode) is mapped into this process now.
PLATFORM_API BOOL IsFileMappedInProcess(LPCSTR path);
