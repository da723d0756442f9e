// The records the spooler holds as port and Xcv handles, and the entries and
// nodes of the two handle lists of the MonitorShim.
//
// The spooler never sees a handle of the real monitor: it holds the address
// of a record, recognised by its tag, and the record carries the real
// handle. Every record is registered, with the name it was opened under, in
// the active list, so that after a replacement of the real monitor it can be
// opened again by name. Records, entries, nodes and names all come from the
// shim's allocation helper.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

namespace portshim {

class MonitorShim;

inline constexpr uint32_t kPortRecordTag = 0xEAFB0D1Cu;
inline constexpr uint32_t kXcvRecordTag = 0x8877FEDCu;

inline constexpr uint32_t kPortKind = 0;
inline constexpr uint32_t kXcvKind = 1;

// Remap's last answer for a record, kept in the record itself: valid while
// RemapGeneration equals its shim's ListGeneration, so that the list walk
// under ListLock is made once per record and replacement, not on every
// forwarded call. Read and written only through std::atomic_ref.
struct RemapCache {
  void* Answer;
  uint64_t Generation;  // 0: nothing cached; generations start at 1
};

struct PortHandleRecord {
  HANDLE RealHandle;
  MonitorShim* Shim;
  uint32_t Tag;
  RemapCache Remapped;
};

struct XcvHandleRecord {
  HANDLE RealHandle;  // 0 once spent on a replacement
  MonitorShim* Shim;
  MonitorShim* Monitor;
  uint32_t Tag;
  // The access the spooler was granted at the open. A re-open after a
  // replacement asks for this same access, never more, and the upgrade
  // request is refused on a handle that was not opened to administer.
  ACCESS_MASK GrantedAccess;
  RemapCache Remapped;
};

class HandleEntry {
 public:
  virtual ~HandleEntry();
  static void operator delete(void* block);

  void* Record = nullptr;
  WCHAR* Name = nullptr;
  uint32_t Kind = kPortKind;
  // An Xcv open may name no object at all; the re-open then names none
  // either, rather than an empty name the real monitor never saw.
  bool NameWasNull = false;
};

class HandleNode {
 public:
  virtual ~HandleNode();
  static void operator delete(void* block);

  HandleEntry* Entry = nullptr;
  HandleEntry* Replaced = nullptr;
  HandleNode* Next = nullptr;
  HandleNode* Prev = nullptr;
};

// An Xcv record's real handle, and its spending by an upgrade request: the
// handle may be spent on one thread while another uses the record, so both
// go through std::atomic_ref. Spending hands back the handle it replaced,
// so that two requests at once close the real handle once.
HANDLE LoadRealHandle(XcvHandleRecord* record);
HANDLE SpendRealHandle(XcvHandleRecord* record);

// Memory for a record of either kind, zero-filled. Both kinds get the size
// of the larger one: a port record handed where an Xcv record is expected
// is tested for the Xcv tag past the port record's own fields, and that
// read must stay inside the block (and find 0 there). The other way round,
// the port tag's place in an Xcv record holds the low half of a pointer to
// a MonitorShim, which is 16-byte aligned and so never equals the tag.
void* AllocateRecord();

// Clears a record of either kind and gives its memory back.
void ReleaseRecord(void* record, uint32_t kind);

}  // namespace portshim
