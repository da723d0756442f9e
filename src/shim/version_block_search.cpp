// The search for the fixed information in a version block, and the
// comparison of file versions. Pure functions over bytes: nothing here
// allocates or calls the platform, so a fuzz target can run them alone.
#include <cstdint>

#include "platform/version_resource.h"
#include "shim/version_block.h"

namespace portshim {
namespace {

constexpr size_t kValueLengthOffset = 2;
constexpr size_t kKeyOffset = 6;

uint32_t ReadLittle32(const BYTE* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

}  // namespace

const BYTE* FindFixedFileInfo(const BYTE* block, size_t size) {
  if (block == nullptr || size < kKeyOffset) return nullptr;
  // A value length of 0: the block carries no fixed information.
  if ((block[kValueLengthOffset] | block[kValueLengthOffset + 1]) == 0) return nullptr;
  // The key's terminating NUL, measured within the block; a key that runs
  // to the end of the block leaves no room for fixed information.
  size_t position = kKeyOffset;
  while (position + 1 < size && (block[position] | block[position + 1]) != 0) position += 2;
  if (position + 1 >= size) return nullptr;
  // Byte by byte, so alignment padding after the key is passed over.
  for (; position + kFixedInfoSpan <= size; ++position) {
    if (ReadLittle32(block + position) == VS_FFI_SIGNATURE) return block + position;
  }
  return nullptr;
}

FileVersion FileVersionAt(const BYTE* fixedInfo) {
  return FileVersion{ReadLittle32(fixedInfo + 8), ReadLittle32(fixedInfo + 12)};
}

bool ShouldReplace(const FileVersion* running, const FileVersion* offered) {
  if (running == nullptr) return true;
  if (offered == nullptr) return false;
  if (offered->MS != running->MS) return offered->MS > running->MS;
  return offered->LS > running->LS;
}

}  // namespace portshim
