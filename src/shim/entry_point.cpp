// InitializePrintMonitor2: read the real monitor's name, create the
// MonitorShim, initialise the real monitor, hand out the shim's table.
#include "shim/entry_point.h"

#include <cstring>

#include "platform/sync.h"

#include "shim/forwarded_operations.h"
#include "shim/wide_copy.h"

namespace portshim {

MonitorShim* TheShim = nullptr;

namespace {

// Whether TheShim's table went to the spooler, which may then hold handles
// of it.
bool gTheShimServes = false;
SRWLOCK gEntryLock = SRWLOCK_INIT;

constexpr DWORD kNameBytes = kMonitorNameChars * sizeof(WCHAR);

// The PM value of the monitor's key, or the default name. A failed query
// (ERROR_MORE_DATA for a value longer than the buffer above all) may leave
// anything in the buffer, so its content is dropped for the default; a
// value that fills the buffer without a NUL is cut by the MonitorShim's
// bounded copy.
void ReadMonitorName(const MONITORINIT* init, WCHAR (&name)[kMonitorNameChars]) {
  std::memset(name, 0, sizeof(name));
  BoundedWideCopy(name, kMonitorNameChars, kDefaultMonitorName);
  const MONITORREG* reg = init->pMonitorReg;
  // A registration table shorter than the published one may end before
  // fpQueryValue, its last member, which is then not read.
  if (reg == nullptr || reg->cbSize < sizeof(MONITORREG) || reg->fpQueryValue == nullptr) return;
  DWORD type = 0;
  DWORD bytes = kNameBytes;
  LONG status = reg->fpQueryValue(init->hckRegistryRoot, u"PM", &type,
                                  reinterpret_cast<PBYTE>(name), &bytes, init->hSpooler);
  if (status != static_cast<LONG>(ERROR_SUCCESS)) {
    std::memset(name, 0, sizeof(name));
    BoundedWideCopy(name, kMonitorNameChars, kDefaultMonitorName);
  }
}

MONITOR2* InitializeLocked(MONITORINIT* init, HANDLE* monitorHandleOut) {
  // A record shorter than the published one is refused before any field is
  // read, bLocal included.
  if (init == nullptr || init->cbSize < sizeof(MONITORINIT)) return nullptr;
  // Only a local spooler is served.
  if (init->bLocal == 0) return nullptr;
  if (monitorHandleOut == nullptr) return nullptr;
  // A second initialisation while the first one serves is refused: the
  // spooler may hold handles of the first shim, and replacing it would
  // strand them. A shim whose own initialisation failed never served, holds
  // no handles, and is destroyed to make room.
  if (TheShim != nullptr) {
    if (gTheShimServes) return nullptr;
    delete TheShim;
    TheShim = nullptr;
  }
  // The real monitor's name, from PM or the default.
  WCHAR name[kMonitorNameChars];
  ReadMonitorName(init, name);
  // The MonitorShim loads it; one that cannot be made refuses the spooler.
  TheShim = CreateMonitorShim(name);
  if (TheShim == nullptr) return nullptr;
  // A replacement killed on its way leaves files beside the running file;
  // they go before the monitor starts (the running file itself is always
  // one that started before).
  TheShim->RecoverBeforeStart();
  // A real monitor that will not start leaves TheShim for the detach,
  // unless a replacement that did not finish kept the previous file.
  HANDLE realHandle = nullptr;
  if (TheShim->Initialise(init, &realHandle) == nullptr &&
      (!TheShim->PutBackAfterFailedStart() || TheShim->Initialise(init, &realHandle) == nullptr)) {
    return nullptr;
  }
  TheShim->ClearLeftoversAfterStart();
  // The spooler's monitor handle is the MonitorShim itself.
  *monitorHandleOut = TheShim;
  gTheShimServes = true;
  return ShimMonitorTable();
}

}  // namespace

MONITOR2* InitializeShim(MONITORINIT* init, HANDLE* monitorHandleOut) {
  AcquireSRWLockExclusive(&gEntryLock);
  MONITOR2* table = InitializeLocked(init, monitorHandleOut);
  ReleaseSRWLockExclusive(&gEntryLock);
  return table;
}

void DestroyShimAtDetach() {
  if (TheShim == nullptr) return;
  delete TheShim;
}

}  // namespace portshim
