// The outgoing monitor of a replacement, retired after the exclusive gate.
//
// The gate covers only the swap: the new monitor's initialisation, the move
// of the active list to the stale list, and the switch of the table, the
// monitor handle and the module. Every handle the outgoing monitor issued
// is then closed through it with forwarded calls running again, then it is
// shut down and unloaded. That is safe because:
//   - no forwarded call reaches the outgoing monitor after the swap: the
//     move raised ListGeneration, so every record's cached answer is void
//     and the next call on a handle re-opens it through the new monitor;
//   - each outgoing real handle is taken out of its record atomically, by
//     this retirement or by a re-open of that record, whichever comes
//     first, so it is closed once; and the retirement closes it within the
//     record's re-open turn, so a re-open never opens the name through the
//     new monitor while the outgoing monitor still holds it (a device that
//     takes one opener at a time is free when the new monitor asks);
//   - the outgoing library stays loaded (its table valid) until the last
//     of those closes has returned, re-opens' included (Users), and only
//     then is it shut down and unloaded; the new monitor was loaded from
//     the staged copy, under another name, so the two never share a name
//     in the loader, and the staged copy is renamed over the running file
//     only after the unload, since the platform refuses to rename over a
//     library still mapped.
// What it changes: the new monitor starts before the outgoing one is shut
// down, and the outgoing one's closes and shutdown run while the new one
// serves. Both are separate loaded instances; they share only what lies
// outside the process (files, devices, the registry), and per port the
// order is kept (the old handle closes before the new open).
#pragma once

#include "platform/spooler.h"
#include "platform/win_types.h"

namespace portshim {

class MonitorShim;
class HandleNode;
struct XcvHandleRecord;

struct OutgoingMonitor {
  MONITOR2* Table = nullptr;
  HANDLE Handle = nullptr;
  HMODULE Module = nullptr;
};

// Under the exclusive gate: moves the active list to the stale list (the
// calling Xcv handle's entry, when it has one, stays active), makes
// `module`, `table` and `handle` the shim's real monitor, and starts the
// retirement of the one they replace, which it returns. Constant time.
OutgoingMonitor SwapMonitor(MonitorShim* shim, XcvHandleRecord* xcvRecord, HMODULE module,
                            MONITOR2* table, HANDLE handle);

// After the gate: closes every handle of the outgoing monitor that the
// swap moved (each once; re-opens running meanwhile close theirs first),
// waits for closes in progress, calls its pfnShutdown and unloads it.
// ERROR_SUCCESS, or FreeLibrary's error: the module is then still loaded
// and still the caller's reference.
DWORD RetireMonitor(MonitorShim* shim, const OutgoingMonitor& outgoing);

// From a re-open, in the turn of `record` (a spooler's record), before the
// name is opened again: closes, through the monitor being retired, the real
// handles of `record` and of its newest earlier re-open `reopened` (may be
// null) that the retirement has not closed yet. Two loads when there are
// none (no retirement, or handles already taken).
void HandOffOutgoing(MonitorShim* shim, void* record, void* reopened);

}  // namespace portshim
