// The objects behind file and process handles, and the table of live ones.
//
// A handle is the address of a KernelObject, but no handle is dereferenced
// before it is found in the table of live objects: a stale handle, one
// closed twice or a stray pointer is refused instead of read. The table is
// an intrusive list under one mutex; a process holds a handful of handles
// (report files, the symbol process), so a walk is short.
#include "platform/kernel_object.h"

#include <pthread.h>

#include <cstdlib>

namespace {

struct LiveObject {
  KernelObject Object;  // first, so a handle is the address of both
  LiveObject* Prev;
  LiveObject* Next;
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

KernelObject* NewKernelObject(uint32_t kind, int fd) {
  auto* live = static_cast<LiveObject*>(std::malloc(sizeof(LiveObject)));
  if (live == nullptr) return nullptr;
  live->Object = KernelObject{kKernelObjectMagic, kind, fd};
  live->Prev = nullptr;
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
  KernelObject* found = live != nullptr && live->Object.Kind == kind ? &live->Object : nullptr;
  pthread_mutex_unlock(&gTableLock);
  return found;
}

bool TakeKernelObject(HANDLE handle, KernelObject* taken) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  pthread_mutex_lock(&gTableLock);
  LiveObject* live = FindLive(handle);
  if (live != nullptr) {
    if (live->Prev != nullptr)
      live->Prev->Next = live->Next;
    else
      gLiveHead = live->Next;
    if (live->Next != nullptr) live->Next->Prev = live->Prev;
  }
  pthread_mutex_unlock(&gTableLock);
  if (live == nullptr) return false;
  *taken = live->Object;
  live->Object.Magic = 0;  // a copy of the address kept elsewhere reads as dead
  std::free(live);
  return true;
}
