// Bounded UTF-16 copy with the safe-string statuses.
#include "shim/wide_copy.h"

namespace portshim {

HRESULT BoundedWideCopy(WCHAR* destination, size_t limit, const WCHAR* source) {
  if (limit == 0 || limit > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  for (size_t written = 0; written < limit; ++written) {
    WCHAR c = source[written];
    destination[written] = c;
    if (c == 0) return S_OK;
  }
  // Reached only when the first limit characters hold no NUL: with limit 4, "abcd" fills the
  // buffer and its d is overwritten, leaving "abc".
  destination[limit - 1] = 0;
  return STRSAFE_E_INSUFFICIENT_BUFFER;
}

// Counts UTF-16 units, so a surrogate pair adds 2.
size_t WideLengthOf(const WCHAR* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

}  // namespace portshim
