// The bounded UTF-16 copy that every name copy of the shim goes through.
//
// It follows the platform's safe-string contract: S_OK when the whole text
// fits, STRSAFE_E_INSUFFICIENT_BUFFER when it was cut to limit - 1
// characters, STRSAFE_E_INVALID_PARAMETER (nothing written) for a limit of 0
// or above STRSAFE_MAX_CCH. The destination is always terminated when
// anything is written, and the source is never read past its limit-th
// character.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

namespace portshim {

HRESULT BoundedWideCopy(WCHAR* destination, size_t limit, const WCHAR* source);

// Characters before the NUL (the source must be terminated).
size_t WideLengthOf(const WCHAR* text);

}  // namespace portshim
