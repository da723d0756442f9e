// A file's version: its version resource block and the fixed information
// inside it.
//
// FindFixedFileInfo is the pure search over a block's bytes; it never reads
// outside [block, block + size), whatever the bytes hold, so it can be fed
// arbitrary input. ReadFileVersion fetches a file's block, by name or from
// a file already open, through the platform's version-resource calls into
// memory from the shim's allocation helper (the caller releases it with
// ShimRelease).
#pragma once

#include <cstddef>

#include "platform/win_types.h"

namespace portshim {

// Bytes from the signature through the two file-version words.
inline constexpr size_t kFixedInfoSpan = 16;

// The position of the fixed information (its signature) in the block, or
// null when the block has no fixed information within its size.
const BYTE* FindFixedFileInfo(const BYTE* block, size_t size);

struct FileVersion {
  DWORD MS;
  DWORD LS;
};

// The file-version words at a position FindFixedFileInfo returned. The
// position need not be aligned.
FileVersion FileVersionAt(const BYTE* fixedInfo);

// The block, or null when the file has no usable version; *fixedInfoOut is
// set only on success.
BYTE* ReadFileVersion(const WCHAR* path, const BYTE** fixedInfoOut);
// The same for a file the caller holds open with read access, so that the
// version found is that of the very file the caller goes on to use.
BYTE* ReadFileVersion(HANDLE file, const BYTE** fixedInfoOut);

// Whether a file of version `offered` replaces one of `running` (either
// null: that file has no version).
bool ShouldReplace(const FileVersion* running, const FileVersion* offered);

}  // namespace portshim
