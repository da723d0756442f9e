// The operations on the active and stale handle lists of a MonitorShim.
//
// Every walk and every link change holds the shim's ListLock for its own
// short section; the lock is never held while the real monitor is called.
// Remap re-opens a stale record through the shim's own open operations,
// between two locked sections, under the shim's ReopenLock so that one
// stale record is re-opened once even when several threads use it at once.
#pragma once

#include "shim/handle_records.h"

namespace portshim {

// False when the node, the entry or the name copy cannot be allocated; the
// caller then still owns the record and the real handle.
bool Register(MonitorShim* shim, const WCHAR* name, void* record, uint32_t kind);

HandleNode* Find(MonitorShim* shim, void* record, HandleNode* const* head);

void Unlink(MonitorShim* shim, HandleNode* node, HandleNode** headPlace, bool deleteNode);

// The record whose real handle belongs to the current real monitor: the
// record itself, the record of an earlier re-open, or the record of a re-open
// made now. Null when the record is stale and could not be re-opened; the
// thread's last error then is what the re-open left.
void* Remap(MonitorShim* shim, void* record);

void Unregister(MonitorShim* shim, void* record);

// Puts a detached node in front of the active list, keeping whatever is
// there.
void LinkFront(MonitorShim* shim, HandleNode* node);

}  // namespace portshim
