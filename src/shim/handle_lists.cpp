// Register, Find, Unlink, Remap and Unregister over the active and stale
// handle lists of a MonitorShim.
//
// The lists keep their order and shape, but no operation walks them: each
// record knows the node of its own entry and the newest node that re-opened
// it (RecordLinks), and a node knows from its generation which of the two
// lists holds it. So a first call on a handle, a close and a re-open cost
// the same at ten handles and at ten thousand.
#include "shim/handle_lists.h"

#include <atomic>
#include <new>

#include "platform/sync.h"
#include "shim/allocation.h"
#include "shim/forwarded_operations.h"
#include "shim/monitor_retirement.h"
#include "shim/monitor_shim.h"
#include "shim/wide_copy.h"

namespace portshim {
namespace {

// ListLock held for one scope, so that no early return of the list
// operations leaves it behind.
class ListSection {
 public:
  explicit ListSection(MonitorShim* shim) : Lock(&shim->ListLock) { EnterCriticalSectionInline(Lock); }
  ~ListSection() { LeaveCriticalSectionInline(Lock); }
  ListSection(const ListSection&) = delete;
  ListSection& operator=(const ListSection&) = delete;

 private:
  CRITICAL_SECTION* Lock;
};

// The ...Locked helpers run under ListLock, or where Remap explains why
// the record's own state cannot change under them.
uint64_t GenerationLocked(const MonitorShim* shim) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(shim->ListGeneration))
      .load(std::memory_order_relaxed);
}

bool InActiveLocked(const MonitorShim* shim, const HandleNode* node) {
  return node != nullptr && node->Listed && node->ActiveGeneration == GenerationLocked(shim);
}

bool InStaleLocked(const MonitorShim* shim, const HandleNode* node) {
  return node != nullptr && node->Listed && node->ActiveGeneration != GenerationLocked(shim);
}

void LinkFrontLocked(MonitorShim* shim, HandleNode* node) {
  node->Prev = nullptr;
  node->Next = shim->ActiveHead;
  if (shim->ActiveHead != nullptr) shim->ActiveHead->Prev = node;
  if (shim->ActiveTail == nullptr) shim->ActiveTail = node;
  shim->ActiveHead = node;
  node->ActiveGeneration = GenerationLocked(shim);
  node->Listed = true;
}

// Takes the node out of whichever list `headPlace` heads, under the
// caller's ListLock. The active list's tail follows, so that an unload
// moves the whole list without walking it.
void UnlinkLocked(MonitorShim* shim, HandleNode* node, HandleNode** headPlace) {
  if (headPlace == &shim->ActiveHead && shim->ActiveTail == node) shim->ActiveTail = node->Prev;
  // A retirement walking the outgoing nodes goes on after this one.
  if (shim->Retiring.Cursor == node) shim->Retiring.Cursor = node->Next;
  if (*headPlace == node) {
    *headPlace = node->Next;
    if (node->Next != nullptr) node->Next->Prev = nullptr;
  } else {
    if (node->Prev != nullptr) node->Prev->Next = node->Next;
    if (node->Next != nullptr) node->Next->Prev = node->Prev;
  }
  node->Listed = false;
}

// A node about to be deleted leaves every record link that names it: its
// own record's, and the re-open chain of the spooler record it re-opened.
void ForgetNodeLocked(HandleNode* node) {
  if (RecordLinks* own = LinksOf(node->Entry->Record); own != nullptr && own->Node == node) {
    own->Node = nullptr;
  }
  if (node->Replaced == nullptr) return;
  RecordLinks* spooler = LinksOf(node->Replaced->Record);
  if (spooler == nullptr) return;
  for (HandleNode** place = &spooler->Reopened; *place != nullptr;
       place = &(*place)->EarlierReopen) {
    if (*place == node) {
      *place = node->EarlierReopen;
      break;
    }
  }
  node->EarlierReopen = nullptr;
}

// A null name is stored as an empty copy marked as null, so that every
// entry owns a terminated name and a re-open can pass null on again. The
// copy lies in the entry's own block, right after the entry: one block less
// to take at every open and to give back (and check) at every close.
HandleEntry* MakeEntry(const WCHAR* name, void* record, uint32_t kind) {
  static const WCHAR kEmpty[1] = {0};
  const WCHAR* source = name != nullptr ? name : kEmpty;
  size_t chars = WideLengthOf(source) + 1;
  if (chars > (kLargestAllocation - sizeof(HandleEntry)) / sizeof(WCHAR)) return nullptr;
  void* memory = ShimAllocate(sizeof(HandleEntry) + chars * sizeof(WCHAR));
  if (memory == nullptr) return nullptr;
  auto* entry = new (memory) HandleEntry;
  auto* copy = reinterpret_cast<WCHAR*>(static_cast<char*>(memory) + sizeof(HandleEntry));
  for (size_t i = 0; i < chars; ++i) copy[i] = source[i];
  entry->Name = copy;
  entry->Record = record;
  entry->Kind = kind;
  entry->NameWasNull = name == nullptr;
  return entry;
}

// The record to use for a spooler record whose links are `links`, if the
// active list already knows one: the record itself while its own entry is
// active, or the record of its newest re-open while that one is active.
void* FindAnswerLocked(MonitorShim* shim, void* record, const RecordLinks& links) {
  if (InActiveLocked(shim, links.Node)) return record;
  if (InActiveLocked(shim, links.Reopened)) return links.Reopened->Entry->Record;
  return nullptr;
}

// One thread at a time re-opens a given record; the others wait for it and
// then look for its answer. Turns of different records are independent, so
// re-opens of different stale records run at the same time, and the real
// monitor's open is the only call made while a turn is held.
//
// The turn word is 0 (free), 1 (taken) or 2 (taken, and someone may wait):
// a waiter marks it 2 before it sleeps, so a turn given back that nobody
// waited for costs one exchange and no system call.
constexpr uint32_t kTurnFree = 0;
constexpr uint32_t kTurnTaken = 1;
constexpr uint32_t kTurnAwaited = 2;

void GiveTurnWord(std::atomic_ref<uint32_t> turn) {
  if (turn.exchange(kTurnFree, std::memory_order_release) == kTurnAwaited) turn.notify_all();
}

class ReopenTurn {
 public:
  explicit ReopenTurn(RecordLinks& links) : Turn(links.ReopenTurn) {
    uint32_t seen = kTurnFree;
    if (Turn.compare_exchange_strong(seen, kTurnTaken, std::memory_order_acquire)) return;
    // A thread that waited takes the turn as awaited: it cannot tell
    // whether others still wait, so its give-back wakes them.
    for (;;) {
      if (seen == kTurnFree) {
        if (Turn.compare_exchange_strong(seen, kTurnAwaited, std::memory_order_acquire)) return;
        continue;
      }
      if (seen == kTurnTaken && !Turn.compare_exchange_strong(seen, kTurnAwaited, std::memory_order_relaxed)) {
        continue;
      }
      Turn.wait(kTurnAwaited, std::memory_order_relaxed);
      seen = Turn.load(std::memory_order_relaxed);
    }
  }
  ~ReopenTurn() { GiveTurnWord(Turn); }
  ReopenTurn(const ReopenTurn&) = delete;
  ReopenTurn& operator=(const ReopenTurn&) = delete;

 private:
  std::atomic_ref<uint32_t> Turn;
};

// A turn taken only if it is free, for the retirement's walk, which holds
// ListLock and so must never wait for a turn (a re-open in its turn takes
// ListLock).
bool TryTakeTurn(RecordLinks& links) {
  uint32_t idle = kTurnFree;
  return std::atomic_ref<uint32_t>(links.ReopenTurn)
      .compare_exchange_strong(idle, kTurnTaken, std::memory_order_acquire);
}

void GiveTurn(RecordLinks& links) { GiveTurnWord(std::atomic_ref<uint32_t>(links.ReopenTurn)); }

// The record's earlier re-opens leave the stale list; the caller holds
// ListLock and the record's turn, and deletes them (ForgetReopens) outside
// ListLock. Their real handles are closed: by the retirement of their
// monitor, or by HandOffOutgoing before the re-open.
void DetachReopensLocked(MonitorShim* shim, RecordLinks& links) {
  for (HandleNode* node = links.Reopened; node != nullptr; node = node->EarlierReopen) {
    UnlinkLocked(shim, node, InActiveLocked(shim, node) ? &shim->ActiveHead : &shim->StaleHead);
    if (RecordLinks* own = LinksOf(node->Entry->Record); own != nullptr && own->Node == node) {
      own->Node = nullptr;
    }
  }
  links.Reopened = nullptr;
}

void DetachReopens(MonitorShim* shim, RecordLinks& links) {
  if (links.Reopened == nullptr) return;
  ListSection section(shim);
  DetachReopensLocked(shim, links);
}

void ForgetReopens(HandleNode* chain) {
  while (chain != nullptr) {
    HandleNode* earlier = chain->EarlierReopen;
    void* record = chain->Entry->Record;
    uint32_t kind = chain->Entry->Kind;
    chain->EarlierReopen = nullptr;
    delete chain;
    ReleaseRecord(record, kind);
    chain = earlier;
  }
}

// The open registers the new record in the same locked section that takes
// `links`' earlier re-opens out of the stale list.
bool ReopenStale(MonitorShim* shim, void* record, const HandleEntry* stale, void** answer, RecordLinks* links) {
  *answer = record;
  if (stale->Kind == kPortKind) {
    return ReopenPort(shim, stale->Name, reinterpret_cast<PHANDLE>(answer), links) == TRUE;
  }
  // The same access the spooler was granted at its own open: asking for
  // administration here would hand it rights the handle never had.
  ACCESS_MASK access = static_cast<XcvHandleRecord*>(record)->GrantedAccess;
  const WCHAR* name = stale->NameWasNull ? nullptr : stale->Name;
  return ReopenXcv(shim, name, access, reinterpret_cast<PHANDLE>(answer), links) == TRUE;
}

}  // namespace

bool InActiveList(MonitorShim* shim, const HandleNode* node) {
  ListSection section(shim);
  return InActiveLocked(shim, node);
}

bool Register(MonitorShim* shim, const WCHAR* name, void* record, uint32_t kind, RecordLinks* superseding) {
  RecordLinks* links = LinksOf(record);
  if (links == nullptr) return false;
  void* memory = ShimAllocate(sizeof(HandleNode));
  if (memory == nullptr) return false;
  auto* node = new (memory) HandleNode;
  // The entry is made before ListLock is taken, so that opens and re-opens
  // on other threads do not wait for this one's allocations.
  node->Entry = MakeEntry(name, record, kind);
  if (node->Entry == nullptr) {
    delete node;
    return false;
  }
  {
    ListSection section(shim);
    if (superseding != nullptr) DetachReopensLocked(shim, *superseding);
    LinkFrontLocked(shim, node);
    links->Node = node;
  }
  // Nobody else has the record before it is handed out.
  PrimeRemapCache(record, static_cast<uint32_t>(node->ActiveGeneration));
  return true;
}

HandleNode* Find(MonitorShim* shim, void* record, HandleNode* const* head) {
  RecordLinks* links = LinksOf(record);
  if (links == nullptr || head == nullptr) return nullptr;
  ListSection section(shim);
  HandleNode* node = links->Node;
  if (head == &shim->ActiveHead) return InActiveLocked(shim, node) ? node : nullptr;
  if (head == &shim->StaleHead) return InStaleLocked(shim, node) ? node : nullptr;
  return nullptr;
}

void Unlink(MonitorShim* shim, HandleNode* node, HandleNode** headPlace, bool deleteNode) {
  if (node == nullptr || headPlace == nullptr) return;
  {
    ListSection section(shim);
    UnlinkLocked(shim, node, headPlace);
    if (deleteNode) ForgetNodeLocked(node);
  }
  if (!deleteNode) {
    node->Next = nullptr;
    node->Replaced = nullptr;
    node->Prev = nullptr;
    return;
  }
  delete node;
}

void* Remap(MonitorShim* shim, void* record) {
  RecordLinks* links = LinksOf(record);
  if (links == nullptr) return record;
  // Calls with one record take its turn first: whoever waited for another
  // thread's re-open finds that thread's answer below, and the record's
  // re-open links change only within a turn.
  //
  // Within the turn, ListLock is not needed to read where the record
  // stands: its own links change only in its turn or at its close (which
  // does not run beside another call on the same handle), and its nodes
  // move between lists only under the exclusive gate, which this call's
  // shared hold keeps out. So re-opens of different records meet only in
  // Register's short section. Remap called outside the gate (a test, a
  // single thread) has nothing to race with.
  ReopenTurn turn(*links);
  // The active list answers for a record that is current or re-opened; a
  // record in neither list is used as it is.
  if (void* answer = FindAnswerLocked(shim, record, *links)) return answer;
  if (!InStaleLocked(shim, links->Node)) return record;
  HandleEntry* stale = links->Node->Entry;
  // A port is never open in two monitors at once: what the outgoing one
  // still holds for this record is closed before the name opens again.
  HandleNode* superseded = links->Reopened;
  HandOffOutgoing(shim, record, superseded != nullptr ? superseded->Entry->Record : nullptr);
  // Only the spooler's close of this record deletes its stale entry, and a
  // close does not run beside another call on the same handle, so the entry
  // outlives the re-open without ListLock held across the real monitor. A
  // failed re-open leaves the record with the unloaded monitor's handle,
  // which must never reach the current monitor: the caller fails instead.
  void* answer = nullptr;
  bool reopened = ReopenStale(shim, record, stale, &answer, links);
  // Re-opens through monitors replaced since are superseded by this one,
  // or by none when it failed: their records go either way. The open's
  // registration took them out of the list, unless it never got so far.
  if (links->Reopened != nullptr) DetachReopens(shim, *links);
  ForgetReopens(superseded);
  if (!reopened) return nullptr;
  // The new node links to the stale entry, and the record to the new node,
  // so that later calls with this record find the answer at once. The
  // open registered the node on this thread, and no replacement can move
  // it to the stale list meanwhile: this call holds the gate.
  RecordLinks* reopenedLinks = LinksOf(answer);
  HandleNode* node = reopenedLinks != nullptr ? reopenedLinks->Node : nullptr;
  if (node == nullptr) return nullptr;
  node->Replaced = stale;
  node->EarlierReopen = nullptr;
  links->Reopened = node;
  return answer;
}

void Unregister(MonitorShim* shim, void* record) {
  RecordLinks* links = LinksOf(record);
  if (links == nullptr) return;
  // A record that is current itself goes alone.
  if (HandleNode* node = Find(shim, record, &shim->ActiveHead)) {
    Unlink(shim, node, &shim->ActiveHead, true);
    return;
  }
  // A re-opened record: its replacement's node, its earlier replacements
  // and its own stale node go together. The records of earlier re-opens,
  // made before a later replacement, were never seen by the spooler, so
  // nobody but this close can give them back; the newest re-open's record
  // is the caller's to release. ListLock is recursive, so the nested Unlink
  // calls take it again inside this one section.
  ListSection section(shim);
  while (HandleNode* reopen = links->Reopened) {
    if (InActiveLocked(shim, reopen)) {
      Unlink(shim, reopen, &shim->ActiveHead, true);
      continue;
    }
    void* earlier = reopen->Entry->Record;
    uint32_t kind = reopen->Entry->Kind;
    Unlink(shim, reopen, &shim->StaleHead, true);
    ReleaseRecord(earlier, kind);
  }
  // Also when nothing re-opened it: the close releases the record, so an
  // entry left in the stale list would name freed memory.
  if (InStaleLocked(shim, links->Node)) Unlink(shim, links->Node, &shim->StaleHead, true);
}

bool TakeOutgoingHandle(MonitorShim* shim, OutgoingHandle* handle) {
  ListSection section(shim);
  for (;;) {
    HandleNode* node = shim->Retiring.Cursor;
    if (node == nullptr || node->ActiveGeneration != shim->Retiring.Generation) {
      shim->Retiring.Cursor = nullptr;
      return false;
    }
    shim->Retiring.Cursor = node->Next;
    // A re-open record's handle is the spooler record's to close as much
    // as the spooler record's own: both wait for the same turn. While
    // ListLock is held and the node is listed, both records are alive
    // (closes release them only after unlinking their nodes), and with the
    // turn held no close of the spooler's record can get that far.
    void* record = node->Entry->Record;
    void* spooler = node->Replaced != nullptr ? node->Replaced->Record : record;
    RecordLinks* links = LinksOf(spooler);
    if (links == nullptr || !TryTakeTurn(*links)) continue;
    handle->Real = TakeRealHandle(record);
    handle->Kind = node->Entry->Kind;
    handle->Turn = links;
    handle->Forget = nullptr;
    if (node->Replaced != nullptr) {
      // A re-open through the outgoing monitor is superseded now: the
      // spooler's record re-opens from its own stale entry next time. It
      // leaves the lists here, outside the gate, and goes once its handle
      // is closed; so re-opens find nothing to give back, and a handle held
      // across many replacements keeps one stale entry and one re-open.
      UnlinkLocked(shim, node, &shim->StaleHead);
      ForgetNodeLocked(node);
      handle->Forget = node;
    }
    if (handle->Real != nullptr || handle->Forget != nullptr) return true;
    GiveTurn(*links);
  }
}

void ReleaseOutgoingHandle(OutgoingHandle* handle) {
  if (HandleNode* node = handle->Forget) {
    void* record = node->Entry->Record;
    uint32_t kind = node->Entry->Kind;
    delete node;
    ReleaseRecord(record, kind);
  }
  if (handle->Turn != nullptr) GiveTurn(*handle->Turn);
  handle->Forget = nullptr;
  handle->Turn = nullptr;
  handle->Real = nullptr;
}

void LinkFront(MonitorShim* shim, HandleNode* node) {
  if (node == nullptr) return;
  ListSection section(shim);
  LinkFrontLocked(shim, node);
}

}  // namespace portshim
