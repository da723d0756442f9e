// The tracker's allocation entry points: lazily bound function pointers,
// their binders, and the tracked and plain implementations behind them.
//
// The library's operators (operators.cpp, linked into the shim only) call
// AllocateEntry and ReleaseEntry; the first call of each kind binds it to
// the tracked implementation when tracking is on at that moment, else to the
// plain one. Nothing here throws; null is the only allocation failure.
//
// Blocks from the plain implementation carry a 16-byte prefix (the heap they
// came from and a stamp made of their own address), so a block allocated
// through one kind of binding and released through the other is recognised
// and given back the right way: the tracked release hands a stamped block to
// the plain release, and the plain release hands a block with a header to
// the tracked one, which unlinks it. The prefix also keeps the word that
// HeaderOf reads inside memory the block owns for stamped blocks.
#pragma once

#include <atomic>
#include <cstdint>

using AllocateFunction = void* (*)(uint64_t size, int32_t arrayForm, const void* owner,
                                   uint32_t* idOut);
using ReleaseFunction = bool (*)(void** pointerPlace, int32_t arrayForm);
using SizeFunction = uint64_t (*)(const void* pointer);

// Null until the first call of their entry points (and after ResetBindings).
// Published with release order, read with acquire order.
extern std::atomic<AllocateFunction> BoundAllocate;
extern std::atomic<ReleaseFunction> BoundRelease;
extern std::atomic<SizeFunction> BoundSize;

// Each binder owns one collector object, constructed at most once in the
// process and only while no collector is active; its destruction is
// registered with atexit right after construction.
AllocateFunction BindAllocate();
ReleaseFunction BindRelease();
SizeFunction BindSize();

void* TrackedAllocate(uint64_t size, int32_t arrayForm, const void* owner, uint32_t* idOut);
bool TrackedRelease(void** pointerPlace, int32_t arrayForm);
uint64_t TrackedSize(const void* pointer);

void* PlainAllocate(uint64_t size, int32_t arrayForm, const void* owner, uint32_t* idOut);
bool PlainRelease(void** pointerPlace, int32_t arrayForm);
uint64_t PlainSize(const void* pointer);

// What the operators run: bind on first use, then call the binding.
// arrayForm is 0 for the scalar forms and 1 for the array forms; owner is
// the return address of the operator. A null pointer releases nothing and
// binds nothing.
void* AllocateEntry(uint64_t size, int32_t arrayForm, const void* owner);
void ReleaseEntry(void* pointer, int32_t arrayForm);

// The size asked for when `pointer` was allocated (0 for an address the
// tracked path did not hand out).
uint64_t BlockSize(const void* pointer);

// Forgets all three bindings, so the next call of each binds again.
void ResetBindings();

// True when `pointer` carries the plain implementation's prefix.
bool IsPlainBlock(const void* pointer);
