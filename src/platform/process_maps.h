// Private to the platform layer: a reader of /proc/self/maps.
//
// The reader uses open/read into a stack buffer and never allocates, so
// VirtualQuery can answer from inside an allocator. A line longer than the
// buffer (a mapped path of several kilobytes) is skipped.
#pragma once

#include <cstddef>
#include <cstdint>

struct MapsEntry {
  uintptr_t Start;
  uintptr_t End;
  bool Read;
  bool Write;
  bool Execute;
  bool Shared;
  unsigned DevMajor;
  unsigned DevMinor;
  uint64_t Inode;
  const char* Path;  // "" for anonymous memory; valid during the visit only
};

// Calls visit(entry, context) for each mapping in address order until it
// returns true. Returns false when the maps file cannot be read.
bool VisitProcessMaps(bool (*visit)(const MapsEntry& entry, void* context), void* context);

// The mapping that holds address, if any.
bool FindProcessMapping(uintptr_t address, MapsEntry* found);
