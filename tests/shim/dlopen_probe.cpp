// A program that links neither the shim nor the platform library and loads
// the shim with dlopen, as a spooler would: both libraries then come in
// late, and their initial-exec thread-local storage must fit the static TLS
// reserve. It initialises the shim with the monitor named on its command
// line, writes to a port on a thread that existed before the load and on
// one started after it, and checks each thread's own last error. A last
// thread makes its first calls while every allocation fails: thread-local
// storage that the dynamic linker had to allocate at a thread's first use
// would abort the process there. Prints "ok" and exits 0 when everything
// held; otherwise names what failed.
//
// Usage: dlopen_probe SHIM MONITOR
#include <dlfcn.h>
#include <link.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/spooler.h"

// Allocations of a thread that sets tFailAllocations fail. The program's
// own malloc and calloc come first in symbol lookup, for the libraries and
// the dynamic linker too. Not under a sanitizer, which owns these names.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PROBE_FAILS_ALLOCATIONS 1
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
thread_local bool tFailAllocations = false;
extern "C" void* malloc(size_t size) { return tFailAllocations ? nullptr : __libc_malloc(size); }
extern "C" void* calloc(size_t count, size_t size) {
  return tFailAllocations ? nullptr : __libc_calloc(count, size);
}
#endif

namespace {

using GetLastErrorFn = DWORD (*)();
using SetLastErrorFn = void (*)(DWORD);
using TextFn = const char* (*)();

std::u16string gMonitorPath;

LONG QueryValue(HKEYMONITOR, LPCWSTR pszValue, PDWORD pType, PBYTE pData, PDWORD pcbData,
                HANDLE) {
  if (pszValue == nullptr || std::u16string(pszValue) != u"PM") return 2;  // not found
  const DWORD bytes = static_cast<DWORD>((gMonitorPath.size() + 1) * sizeof(char16_t));
  if (pcbData == nullptr || *pcbData < bytes) return 234;  // more data
  if (pType != nullptr) *pType = 1;
  std::memcpy(pData, gMonitorPath.c_str(), bytes);
  *pcbData = bytes;
  return 0;
}

// The platform library the shim brought along: of the libraries loaded
// after it, the one that defines the platform's GetLastError. Found by what
// it exports, not by its file name.
void* PlatformOf(void* shim) {
  link_map* map = nullptr;
  if (dlinfo(shim, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  for (; map != nullptr; map = map->l_next) {
    if (map->l_name == nullptr || map->l_name[0] == '\0') continue;
    void* library = dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) continue;
    if (dlsym(library, "GetLastError") != nullptr && dlsym(library, "RegStoreDirectory") != nullptr) {
      return library;
    }
    dlclose(library);
  }
  return nullptr;
}

int Fail(const char* what) {
  std::printf("failed: %s\n", what);
  return 1;
}

struct Probe {
  MONITOR2* Table = nullptr;
  HANDLE Monitor = nullptr;
  GetLastErrorFn GetError = nullptr;
  SetLastErrorFn SetError = nullptr;

  // Opens, writes and closes a port; a successful write through the shim
  // leaves ERROR_INVALID_HANDLE (6) when the monitor sets no error, and
  // the value must be this thread's own.
  bool WriteOnThisThread(const char16_t* name) const {
    std::u16string portName = name;
    HANDLE port = nullptr;
    if (!Table->pfnOpenPort(Monitor, portName.data(), &port)) return false;
    BYTE data[4] = {1, 2, 3, 4};
    DWORD written = 0;
    SetError(0);
    BOOL ok = Table->pfnWritePort(port, data, sizeof(data), &written);
    DWORD error = GetError();
    SetError(4242);
    bool own = GetError() == 4242;
    return ok == TRUE && written == sizeof(data) && error == 6 && own &&
           Table->pfnClosePort(port) == TRUE;
  }
};

// The platform library alone: each thread's last error is its own, the
// registry's texts answer, and none of it needs an allocation at a
// thread's first use.
int PlatformAlone(const char* path) {
  void* platform = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (platform == nullptr) {
    std::printf("failed: dlopen of the platform library: %s\n", dlerror());
    return 1;
  }
  auto getError = reinterpret_cast<GetLastErrorFn>(dlsym(platform, "GetLastError"));
  auto setError = reinterpret_cast<SetLastErrorFn>(dlsym(platform, "SetLastError"));
  auto diagnostic = reinterpret_cast<TextFn>(dlsym(platform, "RegLastDiagnostic"));
  auto storeDirectory = reinterpret_cast<TextFn>(dlsym(platform, "RegStoreDirectory"));
  if (getError == nullptr || setError == nullptr || diagnostic == nullptr ||
      storeDirectory == nullptr) {
    return Fail("symbols missing");
  }
  const char* expected = std::getenv("PLATFORM_REGISTRY_DIR");
  bool plainOk = false;
  std::thread plain([&] {
    setError(5);
    const char* directory = storeDirectory();
    plainOk = getError() == 5 && directory != nullptr && expected != nullptr &&
              std::strcmp(directory, expected) == 0 && diagnostic() != nullptr;
  });
  plain.join();
  if (!plainOk) return Fail("the answers of a thread with memory");
#ifdef PROBE_FAILS_ALLOCATIONS
  bool starvedOk = false;
  std::thread starved([&] {
    tFailAllocations = true;
    setError(77);
    const char* text = diagnostic();
    const char* directory = storeDirectory();
    starvedOk = getError() == 77 && text != nullptr && text[0] == '\0' && directory != nullptr;
    tFailAllocations = false;
  });
  starved.join();
  if (!starvedOk) return Fail("first calls of a thread whose allocations fail");
#endif
  dlclose(platform);
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--platform-alone") == 0) return PlatformAlone(argv[2]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: dlopen_probe SHIM MONITOR | --platform-alone PLATFORM\n");
    return 2;
  }
  for (const char* c = argv[2]; *c != 0; ++c) gMonitorPath += static_cast<char16_t>(*c);

  // A thread that exists before the libraries are loaded: its static TLS
  // blocks for them are set up by the loader at dlopen.
  std::mutex lock;
  std::condition_variable wake;
  const Probe* shared = nullptr;
  bool earlyOk = false;
  std::thread early([&] {
    std::unique_lock<std::mutex> hold(lock);
    wake.wait(hold, [&] { return shared != nullptr; });
    earlyOk = shared->WriteOnThisThread(u"EARLY");
  });

  void* shim = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (shim == nullptr) {
    std::printf("failed: dlopen of the shim: %s\n", dlerror());
    early.detach();
    return 1;
  }
  void* platform = PlatformOf(shim);
  // Until the early thread is released, a failure leaves it waiting.
  auto failBeforeRelease = [&early](const char* what) {
    early.detach();
    return Fail(what);
  };
  if (platform == nullptr) return failBeforeRelease("the platform library did not come with the shim");
  Probe probe;
  probe.GetError = reinterpret_cast<GetLastErrorFn>(dlsym(platform, "GetLastError"));
  probe.SetError = reinterpret_cast<SetLastErrorFn>(dlsym(platform, "SetLastError"));
  auto entry = reinterpret_cast<InitializePrintMonitor2Fn>(dlsym(shim, "InitializePrintMonitor2"));
  if (probe.GetError == nullptr || probe.SetError == nullptr || entry == nullptr) {
    return failBeforeRelease("symbols missing");
  }

  MONITORREG reg{};
  reg.cbSize = sizeof(MONITORREG);
  reg.fpQueryValue = QueryValue;
  int root = 0;
  MONITORINIT init{};
  init.cbSize = sizeof(MONITORINIT);
  init.hckRegistryRoot = &root;
  init.pMonitorReg = &reg;
  init.bLocal = TRUE;
  probe.Table = entry(&init, &probe.Monitor);
  if (probe.Table == nullptr) return failBeforeRelease("InitializePrintMonitor2 refused");

  bool mainOk = probe.WriteOnThisThread(u"MAIN");
  {
    std::lock_guard<std::mutex> hold(lock);
    shared = &probe;
  }
  wake.notify_all();
  early.join();
  bool lateOk = false;
  std::thread late([&] { lateOk = probe.WriteOnThisThread(u"LATE"); });
  late.join();
  bool starvedOk = true;
#ifdef PROBE_FAILS_ALLOCATIONS
  // A port opened here; the starved thread only writes, which allocates
  // nothing once the port's first call is made.
  std::u16string starvedName = u"STARVED";
  HANDLE starvedPort = nullptr;
  BYTE data[2] = {5, 6};
  DWORD written = 0;
  if (!probe.Table->pfnOpenPort(probe.Monitor, starvedName.data(), &starvedPort) ||
      !probe.Table->pfnWritePort(starvedPort, data, 2, &written)) {
    return Fail("port for the starved thread");
  }
  std::thread starved([&] {
    tFailAllocations = true;
    DWORD count = 0;
    starvedOk = probe.Table->pfnWritePort(starvedPort, data, 2, &count) == TRUE && count == 2 &&
                probe.GetError() == 6;
    tFailAllocations = false;
  });
  starved.join();
  probe.Table->pfnClosePort(starvedPort);
#endif

  if (!mainOk) return Fail("write on the main thread");
  if (!earlyOk) return Fail("write on a thread older than the load");
  if (!lateOk) return Fail("write on a thread started after the load");
  if (!starvedOk) return Fail("first calls of a thread whose allocations fail");
  dlclose(shim);
  std::printf("ok\n");
  return 0;
}
