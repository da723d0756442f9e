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

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/win_types.h"
#include "shim/allocation.h"

namespace portshim {

class MonitorShim;

inline constexpr uint32_t kPortRecordTag = 0xEAFB0D1Cu;
inline constexpr uint32_t kXcvRecordTag = 0x8877FEDCu;

inline constexpr uint32_t kPortKind = 0;
inline constexpr uint32_t kXcvKind = 1;

// Remap's last answer for a record is kept in the record itself, right
// after the tag, so that a forwarded call reads the record's first 32 bytes
// only (a record at a line's last 16 bytes is the only one that spans two):
// RemapGeneration, the low half of the shim's ListGeneration when the
// answer was made, and RemapAnswer (null: nothing cached). The list work is
// then done once per record and replacement, not on every call. Both are
// read and written only through std::atomic_ref. A low half that comes
// round again would take 2^32 replacements of the monitor in between.

class HandleNode;

// Where a record stands in the handle lists, so that no list operation has
// to walk a list to find it. Changed under the shim's ListLock only, except
// ReopenTurn (see handle_lists.cpp).
struct RecordLinks {
  // The node that holds this record's own entry; null before it is
  // registered and after that node is deleted.
  HandleNode* Node;
  // The newest node whose record re-opened this record's stale entry; each
  // such node names the one before it (HandleNode::EarlierReopen).
  HandleNode* Reopened;
  // 1 while one thread re-opens this record; others wait for it.
  uint32_t ReopenTurn;
};

struct PortHandleRecord {
  HANDLE RealHandle;
  MonitorShim* Shim;
  uint32_t Tag;
  uint32_t RemapGeneration;
  // Lies where an Xcv record keeps its tag (offset 24): see AllocateRecord.
  void* RemapAnswer;
  RecordLinks Links;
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
  uint32_t RemapGeneration;
  void* RemapAnswer;
  RecordLinks Links;
};

class HandleEntry {
 public:
  virtual ~HandleEntry();
  static void operator delete(void* block);

  void* Record = nullptr;
  // Points just past the entry, into the entry's own block (MakeEntry).
  WCHAR* Name = nullptr;
  uint32_t Kind = kPortKind;
  // An Xcv open may name no object at all; the re-open then names none
  // either, rather than an empty name the real monitor never saw.
  bool NameWasNull = false;
};
static_assert(sizeof(HandleEntry) % alignof(WCHAR) == 0, "the name copy follows the entry");

class HandleNode {
 public:
  virtual ~HandleNode();
  static void operator delete(void* block);

  HandleEntry* Entry = nullptr;
  HandleEntry* Replaced = nullptr;
  HandleNode* Next = nullptr;
  HandleNode* Prev = nullptr;
  // The shim's ListGeneration when the node was put in the active list; a
  // move of the active list to the stale list raises the generation, so a
  // linked node is in the active list exactly while the two are equal.
  uint64_t ActiveGeneration = 0;
  // Whether the node is in one of the two lists (not detached, not new).
  bool Listed = false;
  // For a node that re-opened a stale entry: the node of the re-open of the
  // same spooler record before this one, in whichever list it is now.
  HandleNode* EarlierReopen = nullptr;
};

// The list links of a record of either kind, told apart by the tags; null
// for memory that carries neither tag.
RecordLinks* LinksOf(void* record);

// Sets a freshly registered record's Remap cache to the record itself for
// `generation` (the low half of its shim's ListGeneration at registration):
// its first call then needs no list work either. Before the record is
// handed out, so no other thread reads it yet.
void PrimeRemapCache(void* record, uint32_t generation);

// An Xcv record's real handle, and its spending by an upgrade request: the
// handle may be spent on one thread while another uses the record, so both
// go through std::atomic_ref. Spending hands back the handle it replaced,
// so that two requests at once close the real handle once.
HANDLE LoadRealHandle(XcvHandleRecord* record);
HANDLE SpendRealHandle(XcvHandleRecord* record);

// Memory for a record of either kind, zero-filled. Both kinds get the size
// of the larger one, so that every tag test of either kind reads inside the
// block. Neither tag test can be fooled by the other kind's fields, which
// hold pointers where the other tag would be: a port record handed where an
// Xcv record is expected has at the Xcv tag's offset (24) the low half of
// RemapAnswer, and an Xcv record handed where a port record is expected has
// at the port tag's offset (16) the low half of Monitor. Each is null or an
// address from the shim's allocation helper, which the library's operator
// new[] aligns to 16 bytes (the tracker's block layout, and malloc's when
// tracking is off), so its low four bits are 0, while both tags end in 0xC.
// Inlined, like the allocation helper, so that the record's owner in a leak
// report is the open that made it.
[[gnu::always_inline]] inline void* AllocateRecord() {
  constexpr size_t kBytes = sizeof(PortHandleRecord) > sizeof(XcvHandleRecord)
                                ? sizeof(PortHandleRecord)
                                : sizeof(XcvHandleRecord);
  void* record = ShimAllocate(kBytes);
  if (record != nullptr) std::memset(record, 0, kBytes);
  return record;
}

static_assert(offsetof(PortHandleRecord, RemapAnswer) == offsetof(XcvHandleRecord, Tag) &&
                  offsetof(XcvHandleRecord, Monitor) == offsetof(PortHandleRecord, Tag),
              "each tag's place in the other kind holds a pointer's low half");
static_assert((kPortRecordTag & 0xF) != 0 && (kXcvRecordTag & 0xF) != 0,
              "no 16-aligned address has a tag's low half");

// Clears a record of either kind and gives its memory back.
void ReleaseRecord(void* record, uint32_t kind);

// The real handle of a record of either kind (told apart by the tags),
// read or taken (replaced by null) atomically, so that the retirement of an
// outgoing monitor and a re-open on another thread close it once between
// them. Null for memory that carries neither tag.
HANDLE PeekRealHandle(void* record);
HANDLE TakeRealHandle(void* record);

}  // namespace portshim
