// Private to the platform layer: what a file or process HANDLE points at.
// Objects come from malloc; CloseHandle checks Magic before it trusts one.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

inline constexpr uint32_t kKernelObjectMagic = 0x4B4F424Au;

enum KernelObjectKind : uint32_t {
  KernelObjectFile = 1,
  KernelObjectProcess = 2,
};

struct KernelObject {
  uint32_t Magic;
  uint32_t Kind;
  int Fd;  // the file descriptor of a file; -1 for a process
};

// A new object on the run-time heap, or null (ERROR_NOT_ENOUGH_MEMORY).
KernelObject* NewKernelObject(uint32_t kind, int fd);
// The object behind a handle when it is one of ours of that kind, else null.
KernelObject* KernelObjectFromHandle(HANDLE handle, uint32_t kind);
// Removes a live object of any kind from the handle table, copies it to
// *taken and frees it. False when the handle names no live object, so two
// threads closing one handle free it once.
bool TakeKernelObject(HANDLE handle, KernelObject* taken);
