// Reading a file's version block through the platform's version-resource
// calls, into memory from the shim's allocation helper.
#include "shim/version_block.h"

#include "platform/files.h"
#include "shim/allocation.h"

namespace portshim {

namespace {

// The fixed information in a block just read, or the block released and
// null when it has none.
BYTE* KeepIfVersioned(BYTE* block, DWORD size, const BYTE** fixedInfoOut) {
  const BYTE* fixedInfo = FindFixedFileInfo(block, size);
  if (fixedInfo == nullptr) {
    ShimRelease(block);
    return nullptr;
  }
  *fixedInfoOut = fixedInfo;
  return block;
}

}  // namespace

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
  return KeepIfVersioned(block, size, fixedInfoOut);
}

BYTE* ReadFileVersion(HANDLE file, const BYTE** fixedInfoOut) {
  DWORD size = GetFileVersionInfoSizeByHandle(file);
  if (size == 0) return nullptr;
  auto* block = static_cast<BYTE*>(ShimAllocate(size));
  if (block == nullptr) return nullptr;
  if (!GetFileVersionInfoByHandle(file, size, block)) {
    ShimRelease(block);
    return nullptr;
  }
  return KeepIfVersioned(block, size, fixedInfoOut);
}

}  // namespace portshim
