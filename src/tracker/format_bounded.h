// Bounded formatting with the status codes of the platform's safe-string
// routines: 0, STRSAFE_E_INVALID_PARAMETER for an invalid capacity,
// STRSAFE_E_INSUFFICIENT_BUFFER for a text that had to be cut. After a
// valid capacity the destination is always NUL-terminated. The three
// companions are provided although only FormatBounded has a caller.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/win_types.h"

HRESULT FormatBounded(char* dest, std::size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The formatting steps without the capacity check; the caller has checked.
HRESULT FormatBoundedV(char* dest, std::size_t capacity, const char* format, va_list args);
// 0 when 1 <= capacity <= STRSAFE_MAX_CCH, else STRSAFE_E_INVALID_PARAMETER.
HRESULT CheckCapacity(std::size_t capacity);
// 0 when a NUL lies within the first `capacity` bytes of `text`.
HRESULT CheckTermination(const char* text, std::size_t capacity);
