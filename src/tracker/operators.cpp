// The library's global allocation operators. They are linked into the shim
// library only and kept hidden there, so they serve the shim's own code and
// never the host's or a monitor's. Each forwards to the tracker's lazily
// bound entry points with its own return address as the block's owner.
// They never throw: null is the only failure, and the shim is built with
// -fcheck-new so that every new-expression tests for it.
#include <cstdlib>
#include <new>

#include "tracker/entry_points.h"

namespace {

constexpr int32_t kScalarForm = 0;
constexpr int32_t kArrayForm = 1;

}  // namespace

// __builtin_return_address(0) is taken in each operator itself: the code
// address just behind the call in the shim's code.
void* operator new(std::size_t size) {
  return AllocateEntry(size, kScalarForm, __builtin_return_address(0));
}
void* operator new[](std::size_t size) {
  return AllocateEntry(size, kArrayForm, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { ReleaseEntry(p, kScalarForm); }
void operator delete[](void* p) noexcept { ReleaseEntry(p, kArrayForm); }

// The sized and nothrow forms only forward, so every block meets one
// release path whatever form the compiler chose for the expression.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateEntry(size, kScalarForm, __builtin_return_address(0));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateEntry(size, kArrayForm, __builtin_return_address(0));
}
void operator delete(void* p, std::size_t) noexcept { ReleaseEntry(p, kScalarForm); }
void operator delete[](void* p, std::size_t) noexcept { ReleaseEntry(p, kArrayForm); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ReleaseEntry(p, kScalarForm); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ReleaseEntry(p, kArrayForm); }

// <new> declares the operators with default visibility, which a visibility
// attribute on the definition cannot override; marking the symbols hidden
// in the assembler keeps them inside this library whatever the version
// script says.
__asm__(
    ".hidden _Znwm\n\t"
    ".hidden _Znam\n\t"
    ".hidden _ZdlPv\n\t"
    ".hidden _ZdaPv\n\t"
    ".hidden _ZnwmRKSt9nothrow_t\n\t"
    ".hidden _ZnamRKSt9nothrow_t\n\t"
    ".hidden _ZdlPvm\n\t"
    ".hidden _ZdaPvm\n\t"
    ".hidden _ZdlPvRKSt9nothrow_t\n\t"
    ".hidden _ZdaPvRKSt9nothrow_t");
