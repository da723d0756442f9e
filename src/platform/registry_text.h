// Text helpers private to the registry store: UTF-8 <-> UTF-16 conversion
// into growing strings, and the ASCII case folding that key and value names
// compare by.
//
// The store keeps names in UTF-8 (the form the hive files hold) and value
// data as the bytes the platform would hold, so string data is UTF-16LE.
// The conversions are the platform's own (strings.h), so a name or a text
// given to the store is replaced exactly where WideCharToMultiByte and
// MultiByteToWideChar would replace it.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace registry {

// Strict conversions fail (return false, `out` unchanged) on unpaired
// surrogates or bad UTF-8; lenient ones put U+FFFD in their place, one for
// each unpaired surrogate or longest invalid UTF-8 prefix. Both append to
// `out`.
bool Utf16ToUtf8(const char16_t* text, size_t units, std::string& out, bool strict);
bool Utf8ToUtf16(const char* text, size_t bytes, std::u16string& out, bool strict);

// Number of UTF-16 code units that valid UTF-8 `text` converts to.
size_t Utf16Length(std::string_view text);

// ASCII-only folding: the platform folds more, but every name this system
// uses is ASCII, and folding only ASCII keeps comparison locale-free.
std::string FoldCase(std::string_view text);
bool SameName(std::string_view a, std::string_view b);

// Length of a NUL-terminated UTF-16 text.
size_t WideTextLength(const char16_t* text);

}  // namespace registry
