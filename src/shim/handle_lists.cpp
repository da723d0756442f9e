// Register, Find, Unlink, Remap and Unregister over the active and stale
// handle lists of a MonitorShim.
#include "shim/handle_lists.h"

#include <new>

#include "platform/sync.h"
#include "shim/allocation.h"
#include "shim/forwarded_operations.h"
#include "shim/monitor_shim.h"
#include "shim/wide_copy.h"

namespace portshim {
namespace {

// A critical section held for one scope, so that no early return of the
// list operations leaves a lock behind.
class Section {
 public:
  explicit Section(CRITICAL_SECTION* lock) : Lock(lock) { EnterCriticalSection(Lock); }
  ~Section() { LeaveCriticalSection(Lock); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  CRITICAL_SECTION* Lock;
};

class ListSection : public Section {
 public:
  explicit ListSection(MonitorShim* shim) : Section(&shim->ListLock) {}
};

// A null name is stored as an empty copy marked as null, so that every
// entry owns a terminated name and a re-open can pass null on again.
HandleEntry* MakeEntry(const WCHAR* name, void* record, uint32_t kind) {
  static const WCHAR kEmpty[1] = {0};
  const WCHAR* source = name != nullptr ? name : kEmpty;
  size_t chars = WideLengthOf(source) + 1;
  if (chars > kLargestAllocation / sizeof(WCHAR)) return nullptr;
  auto* copy = static_cast<WCHAR*>(ShimAllocate(chars * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i < chars; ++i) copy[i] = source[i];
  void* memory = ShimAllocate(sizeof(HandleEntry));
  if (memory == nullptr) {
    ShimRelease(copy);
    return nullptr;
  }
  auto* entry = new (memory) HandleEntry;
  entry->Name = copy;
  entry->Record = record;
  entry->Kind = kind;
  entry->NameWasNull = name == nullptr;
  return entry;
}

// The first active node that re-opened `record`'s stale entry, under the
// caller's ListLock.
HandleNode* FindReplacementLocked(MonitorShim* shim, void* record) {
  for (HandleNode* node = shim->ActiveHead; node != nullptr; node = node->Next) {
    if (node->Replaced != nullptr && node->Replaced->Record == record) return node;
  }
  return nullptr;
}

// The record to use for `record` if the active list already knows one.
void* FindAnswerLocked(MonitorShim* shim, void* record) {
  for (HandleNode* node = shim->ActiveHead; node != nullptr; node = node->Next) {
    if (node->Entry->Record == record) return record;
    if (node->Replaced != nullptr && node->Replaced->Record == record) return node->Entry->Record;
  }
  return nullptr;
}

// Records of re-opens made before a later replacement sit in the stale list
// with a link to `record`'s entry; the spooler never saw them, so nobody but
// the close of `record` can give them back. Runs under the caller's
// ListLock, before `record`'s own entry (their link target) is deleted.
void DropEarlierReplacementsLocked(MonitorShim* shim, void* record) {
  HandleNode* node = shim->StaleHead;
  while (node != nullptr) {
    HandleNode* next = node->Next;
    if (node->Replaced != nullptr && node->Replaced->Record == record) {
      void* earlier = node->Entry->Record;
      uint32_t kind = node->Entry->Kind;
      Unlink(shim, node, &shim->StaleHead, true);
      ReleaseRecord(earlier, kind);
    }
    node = next;
  }
}

bool ReopenStale(MonitorShim* shim, void* record, const HandleEntry* stale, void** answer) {
  *answer = record;
  if (stale->Kind == kPortKind) {
    return ShimOpenPort(shim, stale->Name, reinterpret_cast<PHANDLE>(answer)) == TRUE;
  }
  // The same access the spooler was granted at its own open: asking for
  // administration here would hand it rights the handle never had.
  ACCESS_MASK access = static_cast<XcvHandleRecord*>(record)->GrantedAccess;
  const WCHAR* name = stale->NameWasNull ? nullptr : stale->Name;
  return ShimXcvOpenPort(shim, name, access, reinterpret_cast<PHANDLE>(answer)) == TRUE;
}

}  // namespace

bool Register(MonitorShim* shim, const WCHAR* name, void* record, uint32_t kind) {
  void* memory = ShimAllocate(sizeof(HandleNode));
  if (memory == nullptr) return false;
  auto* node = new (memory) HandleNode;
  {
    ListSection section(shim);
    node->Next = shim->ActiveHead;
    node->Entry = MakeEntry(name, record, kind);
    if (node->Entry != nullptr) {
      if (shim->ActiveHead != nullptr) shim->ActiveHead->Prev = node;
      shim->ActiveHead = node;
      return true;
    }
  }
  delete node;
  return false;
}

HandleNode* Find(MonitorShim* shim, void* record, HandleNode* const* head) {
  ListSection section(shim);
  for (HandleNode* node = *head; node != nullptr; node = node->Next) {
    if (node->Entry->Record == record) return node;
  }
  return nullptr;
}

void Unlink(MonitorShim* shim, HandleNode* node, HandleNode** headPlace, bool deleteNode) {
  if (node == nullptr || headPlace == nullptr) return;
  {
    ListSection section(shim);
    if (*headPlace == node) {
      *headPlace = node->Next;
      if (node->Next != nullptr) node->Next->Prev = nullptr;
    } else {
      if (node->Prev != nullptr) node->Prev->Next = node->Next;
      if (node->Next != nullptr) node->Next->Prev = node->Prev;
    }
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
  // 1. The active list answers for a record that is current or re-opened.
  {
    ListSection section(shim);
    if (void* answer = FindAnswerLocked(shim, record)) return answer;
  }
  // 2. A record in neither list is used as it is.
  if (Find(shim, record, &shim->StaleHead) == nullptr) return record;
  // 3. Re-opens are serialised so that threads using one stale record at once
  // open it once; whoever waited finds the first thread's answer.
  Section reopening(&shim->ReopenLock);
  void* answer = nullptr;
  {
    ListSection section(shim);
    answer = FindAnswerLocked(shim, record);
  }
  if (answer != nullptr) return answer;
  HandleNode* stale = Find(shim, record, &shim->StaleHead);
  if (stale == nullptr) return record;
  // A failed re-open leaves the record with the unloaded monitor's handle,
  // which must never reach the current monitor: the caller fails instead.
  if (!ReopenStale(shim, record, stale->Entry, &answer)) return nullptr;
  // 4. Link the new node to the stale entry, so that later calls find it in
  // step 1.
  ListSection section(shim);
  for (HandleNode* node = shim->ActiveHead; node != nullptr; node = node->Next) {
    if (node->Entry->Record != answer) continue;
    node->Replaced = stale->Entry;
    return answer;
  }
  return nullptr;
}

void Unregister(MonitorShim* shim, void* record) {
  // 1. A record that is current itself.
  if (HandleNode* node = Find(shim, record, &shim->ActiveHead)) {
    Unlink(shim, node, &shim->ActiveHead, true);
    return;
  }
  // 2. A re-opened record: its replacement's node, its earlier replacements
  // and its own stale node go together. ListLock is recursive, so the nested
  // Find and Unlink calls take it again inside this one section.
  ListSection section(shim);
  HandleNode* replacement = FindReplacementLocked(shim, record);
  DropEarlierReplacementsLocked(shim, record);
  // 3. Also when nothing re-opened it: the close releases the record, so an
  // entry left in the stale list would name freed memory.
  Unlink(shim, Find(shim, record, &shim->StaleHead), &shim->StaleHead, true);
  Unlink(shim, replacement, &shim->ActiveHead, true);
}

void LinkFront(MonitorShim* shim, HandleNode* node) {
  if (node == nullptr) return;
  ListSection section(shim);
  node->Prev = nullptr;
  node->Next = shim->ActiveHead;
  if (shim->ActiveHead != nullptr) shim->ActiveHead->Prev = node;
  shim->ActiveHead = node;
}

}  // namespace portshim
