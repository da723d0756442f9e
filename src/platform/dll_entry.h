// Module entry glue: the run-time start-up and shut-down of a module that
// defines DllMain.
//
// Linking the object library platform_dll_entry into a shared library gives
// it the platform's lifecycle:
//   load:   DllMain(module, DLL_PROCESS_ATTACH, 0) after the module's static
//           constructors;
//   unload: when the library is unloaded (last FreeLibrary) or the process
//           ends, whichever comes first, and exactly once:
//           DllMain(module, DLL_PROCESS_DETACH, reserved) — reserved is null
//           for an unload, non-null at process end — then the module's own
//           exit-time handlers, newest first.
// The module's atexit() is the glue's own (hidden) function, so handlers a
// module registers are its own and run at its detach, not at process end
// after other modules have gone. A handler registered after the detach ran
// (during the handlers themselves) runs at once after the current one.
// The table of handlers is fixed-size storage inside the module; registering
// more than it holds returns non-zero and the handler is not kept.
#pragma once

#include "platform/win_types.h"

// Every module that links the glue defines this, with C linkage.
extern "C" BOOL DllMain(HMODULE module, DWORD reason, LPVOID reserved);
