// Reading a file's version block through the platform's version-resource
// calls, into memory from the shim's allocation helper.
#include "shim/version_block.h"

#include "platform/files.h"
#include "shim/allocation.h"

namespace portshim {

BYTE* ReadFileVersion(const WCHAR* path, const BYTE** fixedInfoOut) {
  DWORD unused = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &unused);
  if (size == 0) return nullptr;
  auto* block = static_cast<BYTE*>(ShimAllocate(size));
  if (block == nullptr) return nullptr;
  if (!GetFileVersionInfoW(path, 0, size, block)) {
    ShimRelease(block);
    return nullptr;
  }
  const BYTE* fixedInfo = FindFixedFileInfo(block, size);
  if (fixedInfo == nullptr) {
    ShimRelease(block);
    return nullptr;
  }
  *fixedInfoOut = fixedInfo;
  return block;
}

}  // namespace portshim
