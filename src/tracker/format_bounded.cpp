// Bounded formatting over the run-time library's counted formatter.
#include "tracker/format_bounded.h"

#include <cstdio>
#include <cstring>

HRESULT CheckCapacity(std::size_t capacity) {
  if (capacity == 0 || capacity > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  return S_OK;
}

HRESULT CheckTermination(const char* text, std::size_t capacity) {
  if (text == nullptr || capacity == 0) return STRSAFE_E_INVALID_PARAMETER;
  return std::memchr(text, '\0', capacity) != nullptr ? S_OK : STRSAFE_E_INVALID_PARAMETER;
}

HRESULT FormatBoundedV(char* dest, std::size_t capacity, const char* format, va_list args) {
  // vsnprintf writes at most capacity - 1 characters and terminates; its
  // answer is the length the whole text would have needed.
  const int needed = std::vsnprintf(dest, capacity, format, args);
  const std::size_t room = capacity - 1;
  if (needed < 0 || static_cast<std::size_t>(needed) > room) {
    dest[room] = '\0';
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  if (static_cast<std::size_t>(needed) == room) dest[room] = '\0';
  return S_OK;
}

HRESULT FormatBounded(char* dest, std::size_t capacity, const char* format, ...) {
  if (CheckCapacity(capacity) != S_OK) return STRSAFE_E_INVALID_PARAMETER;
  va_list args;
  va_start(args, format);
  const HRESULT status = FormatBoundedV(dest, capacity, format, args);
  va_end(args);
  return status;
}
