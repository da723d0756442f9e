// The operations on the active and stale handle lists of a MonitorShim.
//
// Every link change holds the shim's ListLock for its own short section;
// the lock is never held while the real monitor is called. None of these
// operations walks a list: records know their nodes (RecordLinks), and a
// node is in the active list while its ActiveGeneration equals the shim's
// ListGeneration. Whoever moves the active list to the stale list must
// therefore raise ListGeneration under ListLock in the same section, as
// MonitorShim::Unload does; code that walks the lists under ListLock
// (Next/Prev from ActiveHead or StaleHead) still sees them whole and in
// order.
//
// Remap re-opens a stale record through the shim's own open operations,
// between two locked sections, in that record's own turn, so that one stale
// record is re-opened once even when several threads use it at once, while
// re-opens of different records run side by side. Before it opens the name
// again it closes what the outgoing monitor of a replacement still holds
// for the record (while that monitor is retired), and gives back the
// records of the record's earlier re-opens, which the new one supersedes:
// a handle held across many replacements keeps one stale entry of its own
// and one re-open, whatever their number.
#pragma once

#include "shim/handle_records.h"

namespace portshim {

// False when the node or the entry (which holds the name copy) cannot be
// allocated; the caller then still owns the record and the real handle.
// With `superseding` (a re-open's, in that record's turn), the record's
// earlier re-opens leave the stale list in the same locked section, and
// superseding->Reopened becomes null; the caller deletes them.
bool Register(MonitorShim* shim, const WCHAR* name, void* record, uint32_t kind,
              RecordLinks* superseding = nullptr);

// The node of `record`'s own entry when it is in the list `head` names
// (&ActiveHead or &StaleHead), else null.
HandleNode* Find(MonitorShim* shim, void* record, HandleNode* const* head);

// `headPlace` must head the list that holds `node`. A deleted node also
// leaves the links of the records that name it.
void Unlink(MonitorShim* shim, HandleNode* node, HandleNode** headPlace, bool deleteNode);

// Whether `node` is in the active list now (false for null).
bool InActiveList(MonitorShim* shim, const HandleNode* node);

// The record whose real handle belongs to the current real monitor: the
// record itself, the record of an earlier re-open, or the record of a re-open
// made now. Null when the record is stale and could not be re-opened; the
// thread's last error then is what the re-open left.
void* Remap(MonitorShim* shim, void* record);

void Unregister(MonitorShim* shim, void* record);

// One real handle of an outgoing monitor, taken out of its record by the
// retirement that closes it (monitor_retirement.h), with the turn of the
// spooler's record held, so that no re-open of that record opens its name
// through the new monitor before this handle is closed.
struct OutgoingHandle {
  HANDLE Real = nullptr;  // null when it was closed already
  uint32_t Kind = kPortKind;
  RecordLinks* Turn = nullptr;
  // A re-open's node, out of the lists, deleted with its record by
  // ReleaseOutgoingHandle.
  HandleNode* Forget = nullptr;
};

// The next real handle of the outgoing generation (shim->Retiring): the
// nodes that were the active list when it was moved, visited from the
// retirement's cursor, which every unlink moves past the node it takes
// out. A node whose record is in a re-open's turn is passed over: that
// re-open closes the handle itself and gives the superseded re-open back.
// The node of a re-open made through the outgoing monitor leaves the lists
// with its handle. False when none is left. Call ReleaseOutgoingHandle
// once the handle is closed.
bool TakeOutgoingHandle(MonitorShim* shim, OutgoingHandle* handle);
void ReleaseOutgoingHandle(OutgoingHandle* handle);

// Puts a detached node in front of the active list, keeping whatever is
// there.
void LinkFront(MonitorShim* shim, HandleNode* node);

}  // namespace portshim
