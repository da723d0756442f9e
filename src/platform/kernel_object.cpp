// The objects behind file and process handles, and the table of live ones.
//
// A handle is the address of a KernelObject, but no handle is dereferenced
// before it is found in the table of live objects: a stale handle, one
// closed twice or a stray pointer is refused instead of read. The table is
// an intrusive list under one mutex; a process holds a handful of handles
// (report files, the symbol process), so a walk is short. A handle found for
// a read or write is counted as in use, so that a close from another thread
// cannot free the object or its descriptor under that call.
#include "platform/kernel_object.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

struct LiveObject {
  KernelObject Object;  // first, so a handle is the address of both
  LiveObject* Prev;
  LiveObject* Next;
  unsigned Uses;  // calls between KernelObjectFromHandle and ReleaseKernelObject
  bool Taken;     // closed: out of the table, freed by its last user
};

LiveObject* gLiveHead = nullptr;
pthread_mutex_t gTableLock = PTHREAD_MUTEX_INITIALIZER;

// Under gTableLock.
LiveObject* FindLive(HANDLE handle) {
  for (LiveObject* live = gLiveHead; live != nullptr; live = live->Next) {
    if (static_cast<void*>(live) == handle && live->Object.Magic == kKernelObjectMagic) return live;
  }
  return nullptr;
}

}  // namespace

KernelObject* NewKernelObject(uint32_t kind, int fd, const char* text) {
  const size_t textBytes = text != nullptr ? std::strlen(text) + 1 : 0;
  auto* live = static_cast<LiveObject*>(std::malloc(sizeof(LiveObject) + textBytes));
  if (live == nullptr) return nullptr;
  char* copy = nullptr;
  if (text != nullptr) {
    copy = reinterpret_cast<char*>(live + 1);
    std::memcpy(copy, text, textBytes);
  }
  live->Object = KernelObject{kKernelObjectMagic, kind, fd, copy};
  live->Prev = nullptr;
  live->Uses = 0;
  live->Taken = false;
  pthread_mutex_lock(&gTableLock);
  live->Next = gLiveHead;
  if (gLiveHead != nullptr) gLiveHead->Prev = live;
  gLiveHead = live;
  pthread_mutex_unlock(&gTableLock);
  return &live->Object;
}

KernelObject* KernelObjectFromHandle(HANDLE handle, uint32_t kind) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  pthread_mutex_lock(&gTableLock);
  LiveObject* live = FindLive(handle);
  KernelObject* found = nullptr;
  if (live != nullptr && live->Object.Kind == kind) {
    ++live->Uses;
    found = &live->Object;
  }
  pthread_mutex_unlock(&gTableLock);
  return found;
}

void ReleaseKernelObject(KernelObject* object) {
  if (object == nullptr) return;
  auto* live = reinterpret_cast<LiveObject*>(object);
  pthread_mutex_lock(&gTableLock);
  bool last = --live->Uses == 0 && live->Taken;
  pthread_mutex_unlock(&gTableLock);
  if (!last) return;
  // The handle was closed while in use; its close is finished here. There
  // is no caller left to hear of a late close error.
  if (live->Object.Kind != KernelObjectProcess && live->Object.Fd >= 0) close(live->Object.Fd);
  live->Object.Magic = 0;
  std::free(live);
}

bool IsLiveKernelObject(HANDLE handle, uint32_t kind) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  pthread_mutex_lock(&gTableLock);
  LiveObject* live = FindLive(handle);
  bool found = live != nullptr && live->Object.Kind == kind;
  pthread_mutex_unlock(&gTableLock);
  return found;
}

bool TakeKernelObject(HANDLE handle, KernelObject* taken) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  pthread_mutex_lock(&gTableLock);
  LiveObject* live = FindLive(handle);
  bool inUse = false;
  if (live != nullptr) {
    if (live->Prev != nullptr)
      live->Prev->Next = live->Next;
    else
      gLiveHead = live->Next;
    if (live->Next != nullptr) live->Next->Prev = live->Prev;
    *taken = live->Object;
    inUse = live->Uses > 0;
    live->Taken = inUse;
  }
  pthread_mutex_unlock(&gTableLock);
  if (live == nullptr) return false;
  if (inUse) {
    taken->Fd = -1;  // the last user closes it
    return true;
  }
  live->Object.Magic = 0;  // a copy of the address kept elsewhere reads as dead
  std::free(live);
  return true;
}
