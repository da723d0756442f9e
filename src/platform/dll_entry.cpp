// Module entry glue: DllMain at load and unload, and the module's own table
// of exit-time handlers.
//
// Attach runs from this object's constructor. The constructors of one module
// run in link order, so the glue must come after the module's own objects on
// its link line for DllMain to see them constructed. (A constructor priority
// cannot do this: every prioritised constructor runs before all plain ones,
// and priority 65535 is the plain one.)
//
// Detach has two ways in, whichever comes first, and runs once:
//   unload (dlclose): this object's destructor. It runs from the module's
//     finalisers, before the C++ run-time's own (which runs the exit
//     handlers registered for this module), so the handler registered below
//     has not run yet. reserved is null.
//   process exit: the handler registered with __cxa_atexit for this module
//     at attach. exit() runs it among the process's exit handlers, before
//     any module finaliser. reserved is non-null.
#include "platform/dll_entry.h"

#include <atomic>
#include <dlfcn.h>
#include <pthread.h>

// DllMain is bound inside the module: another module's DllMain, loaded
// earlier into the global scope, must never answer this module's attach.
// Protected keeps it exported while the reference cannot be interposed.
extern "C" __attribute__((visibility("protected"))) BOOL DllMain(HMODULE module, DWORD reason,
                                                                 LPVOID reserved);

extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dsoHandle);
extern "C" void* __dso_handle;

namespace {

using ExitHandler = void (*)(void);

constexpr int kMaxExitHandlers = 64;

pthread_mutex_t gExitLock = PTHREAD_MUTEX_INITIALIZER;
ExitHandler gExitHandlers[kMaxExitHandlers];
int gExitCount = 0;
bool gExitHandlersDone = false;  // guarded by gExitLock

HMODULE gModule = nullptr;
std::atomic<bool> gDetachStarted{false};

HMODULE OwnModule() {
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&OwnModule), &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

// Newest first; a handler registered by a running handler is the newest
// and so runs next.
void RunExitHandlers() {
  for (;;) {
    pthread_mutex_lock(&gExitLock);
    if (gExitCount == 0) {
      gExitHandlersDone = true;
      pthread_mutex_unlock(&gExitLock);
      return;
    }
    ExitHandler handler = gExitHandlers[--gExitCount];
    pthread_mutex_unlock(&gExitLock);
    handler();
  }
}

void Detach(LPVOID reserved) {
  if (gDetachStarted.exchange(true)) return;
  DllMain(gModule, DLL_PROCESS_DETACH, reserved);
  RunExitHandlers();
}

void DetachAtProcessExit(void*) {
  static int processEnding;
  Detach(&processEnding);
}

__attribute__((constructor)) void AttachModule() {
  gModule = OwnModule();
  // Registered before DllMain runs, so that whatever DllMain registers with
  // the C++ run-time is torn down before this module's detach at exit.
  __cxa_atexit(DetachAtProcessExit, nullptr, &__dso_handle);
  // DllMain's answer is not used: a module here cannot refuse its load
  // after the loader has mapped and initialised it.
  DllMain(gModule, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void DetachAtUnload() { Detach(nullptr); }

}  // namespace

// The module's own atexit: hidden, so every call in the module binds here
// and not to the run-time library's process-wide list.
extern "C" __attribute__((visibility("hidden"))) int atexit(void (*handler)(void)) {
  pthread_mutex_lock(&gExitLock);
  if (gExitHandlersDone) {
    pthread_mutex_unlock(&gExitLock);
    handler();  // the module's detach is over: nothing later would run it
    return 0;
  }
  bool kept = gExitCount < kMaxExitHandlers;
  if (kept) gExitHandlers[gExitCount++] = handler;
  pthread_mutex_unlock(&gExitLock);
  return kept ? 0 : -1;
}
