// A process that plays the spooler for one replacement, to be killed in the
// middle of it: it loads the shim with the running monitor file as PM,
// opens two ports and writes to them, opens an Xcv handle to administer
// and asks for the offered file. Where it stops is up to the fixture
// monitors (FIXTURE_STOP_AT, fixture_monitor.cpp) or, with
// --stop-after-rename, to its own port enumeration, which the shim calls
// after a successful replacement; there the record's removal has been made
// to fail, so the process dies with the renamed file and its record both
// in place. Not killed, it prints the request's last error and exits 0.
// It links the fixture monitors' call log, which their copies in a test's
// directory cannot find on their own.
//
//   shim_replacement_child SHIM RUNNING OFFERED [--stop-after-rename]
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixture_log.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/spooler.h"

namespace {

std::u16string gRunning;

std::u16string Wide(const char* text) {
  std::u16string wide;
  for (const char* c = text; *c != 0; ++c) wide += static_cast<char16_t>(static_cast<unsigned char>(*c));
  return wide;
}

LONG QueryValue(HKEYMONITOR, LPCWSTR name, PDWORD type, PBYTE data, PDWORD bytes, HANDLE) {
  if (name == nullptr || std::u16string(name) != u"PM") return ERROR_FILE_NOT_FOUND;
  const DWORD need = static_cast<DWORD>((gRunning.size() + 1) * sizeof(char16_t));
  if (bytes == nullptr || *bytes < need) return ERROR_MORE_DATA;
  if (type != nullptr) *type = 1;  // REG_SZ
  std::memcpy(data, gRunning.c_str(), need);
  *bytes = need;
  return ERROR_SUCCESS;
}

BOOL StopAtEnumeration(LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD) {
  const char* file = std::getenv("FIXTURE_STOP_FILE");
  if (file != nullptr) {
    int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  for (;;) pause();
}

int Fail(const char* what) {
  std::printf("failed: %s (last error %u)\n", what, static_cast<unsigned>(GetLastError()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "--stop-after-rename") != 0)) {
    std::fprintf(stderr, "usage: shim_replacement_child SHIM RUNNING OFFERED [--stop-after-rename]\n");
    return 2;
  }
  gRunning = Wide(argv[2]);
  // The fixture monitors' call log: loaded with this program, so that the
  // copies of them beside the running file find it.
  fixture::Reset();
  void* shim = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (shim == nullptr) return Fail("dlopen of the shim");
  auto entry = reinterpret_cast<InitializePrintMonitor2Fn>(dlsym(shim, "InitializePrintMonitor2"));
  if (entry == nullptr) return Fail("no InitializePrintMonitor2");
  MONITORREG reg{};
  reg.cbSize = sizeof(MONITORREG);
  reg.fpQueryValue = QueryValue;
  int root = 0;
  MONITORINIT init{};
  init.cbSize = sizeof(MONITORINIT);
  init.hckRegistryRoot = &root;
  init.pMonitorReg = &reg;
  init.bLocal = TRUE;
  HANDLE monitor = nullptr;
  MONITOR2* table = entry(&init, &monitor);
  if (table == nullptr) return Fail("the shim did not start");
  for (const char16_t* name : {u"PortA", u"PortB"}) {
    std::u16string port = name;
    HANDLE handle = nullptr;
    BYTE data[4] = {'j', 'o', 'b', '\n'};
    DWORD written = 0;
    if (!table->pfnOpenPort(monitor, port.data(), &handle)) return Fail("open port");
    if (!table->pfnStartDocPort(handle, nullptr, 1, 1, nullptr)) return Fail("start document");
    if (!table->pfnWritePort(handle, data, sizeof data, &written)) return Fail("write");
  }
  HANDLE xcv = nullptr;
  if (!table->pfnXcvOpenPort(monitor, u",XcvMonitor", SERVER_ACCESS_ADMINISTER, &xcv)) return Fail("xcv open");
  if (argc == 5) {
    SetEnumPortsWHandler(StopAtEnumeration);
    // The record's removal is the replacement's first file removal.
    InjectFault("DeleteFileW", 0, ERROR_ACCESS_DENIED);
  }
  std::u16string offered = Wide(argv[3]);
  DWORD needed = 0;
  DWORD result = table->pfnXcvDataPort(xcv, u"UpgradePrintMonitor", reinterpret_cast<PBYTE>(offered.data()),
                                       static_cast<DWORD>((offered.size() + 1) * sizeof(char16_t)), nullptr, 0,
                                       &needed);
  std::printf("result %u, last error %u\n", static_cast<unsigned>(result), static_cast<unsigned>(GetLastError()));
  return 0;
}
