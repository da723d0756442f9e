// Private to the platform layer: what a file or process HANDLE points at.
// Objects come from malloc; CloseHandle checks Magic before it trusts one.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

inline constexpr uint32_t kKernelObjectMagic = 0x4B4F424Au;

enum KernelObjectKind : uint32_t {
  KernelObjectFile = 1,
  KernelObjectProcess = 2,
  KernelObjectFind = 3,  // a directory listing of FindFirstFileW; Fd is the directory
};

struct KernelObject {
  uint32_t Magic;
  uint32_t Kind;
  int Fd;  // the file descriptor of a file or listed directory; -1 for a process
  // A text the object was made with (a find handle's pattern), in the
  // object's own block; null when none. Read it only while the object is
  // held: it goes with the object.
  const char* Text;
};

// A new object on the run-time heap, or null (ERROR_NOT_ENOUGH_MEMORY);
// `text`, when given, is copied into the object's block.
KernelObject* NewKernelObject(uint32_t kind, int fd, const char* text = nullptr);
// The object behind a handle when it is one of ours of that kind, else null.
// A found object is in use until ReleaseKernelObject: a CloseHandle meanwhile
// takes the handle away at once, but the object and its descriptor stay
// until the last user is done, so a read or write in progress finishes on
// its own file and never on a descriptor number reused by another open.
KernelObject* KernelObjectFromHandle(HANDLE handle, uint32_t kind);
void ReleaseKernelObject(KernelObject* object);
// Whether a handle names a live object of that kind (nothing is held).
bool IsLiveKernelObject(HANDLE handle, uint32_t kind);
// Removes a live object of any kind from the handle table and copies it to
// *taken. False when the handle names no live object, so two threads
// closing one handle take it once. When no one is using the object it is
// freed and the caller closes taken->Fd; otherwise taken->Fd is -1 and the
// last ReleaseKernelObject closes the descriptor and frees the object.
bool TakeKernelObject(HANDLE handle, KernelObject* taken);
