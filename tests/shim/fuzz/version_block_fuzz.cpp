// Feeds arbitrary bytes to the version block search as if they were a
// file's version resource. The block is copied into memory of exactly its
// size, so any read past it is caught by the address sanitizer; a position
// that is found must leave room for the signature and both version words,
// and hold the signature.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shim/version_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* block = static_cast<BYTE*>(std::malloc(size == 0 ? 1 : size));
  if (block == nullptr) return 0;
  std::memcpy(block, data, size);
  const BYTE* found = portshim::FindFixedFileInfo(block, size);
  if (found != nullptr) {
    size_t offset = static_cast<size_t>(found - block);
    if (offset < 6 || offset + portshim::kFixedInfoSpan > size) std::abort();
    uint32_t signature = uint32_t(found[0]) | uint32_t(found[1]) << 8 |
                         uint32_t(found[2]) << 16 | uint32_t(found[3]) << 24;
    if (signature != 0xFEEF04BDu) std::abort();
    portshim::FileVersion version = portshim::FileVersionAt(found);
    (void)version;
  }
  std::free(block);
  return 0;
}
