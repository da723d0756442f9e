// Text conversion and the run-time library's bounded string routines.
//
// The 8-bit code page (CP_ACP) is UTF-8 here. WideCharToMultiByte and
// MultiByteToWideChar follow the platform's contract: a length of -1 means
// NUL-terminated (the NUL is converted too); a zero destination size asks
// for the size needed; a destination that is too small gives 0 with
// ERROR_INSUFFICIENT_BUFFER; invalid input ERROR_NO_UNICODE_TRANSLATION is
// not used: unpaired surrogates and bad bytes become U+FFFD.
//
// The platform's one UTF-8/UTF-16 converter is also open to the layer's own
// C++ code (the registry store) and to callers outside it through
// TextUtf16ToUtf8 and TextUtf8ToUtf16 below, so that every conversion
// replaces bad input alike. They are part of the C API: the library exports
// nothing with a C++ name.
//
// The _s routines follow the run-time library's contract, returning an
// errno value (0, EINVAL 22, ERANGE 34) and never writing past the
// destination; on failure the destination is an empty text (when it has
// room for one). sprintf_s returns the length written, or -1 with an empty
// destination when the text does not fit. Nothing here allocates.
#pragma once

#include <cstdarg>

#include "platform/win_types.h"

#define CP_ACP 0u
#define CP_UTF8 65001u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define ERROR_NO_UNICODE_TRANSLATION 1113u

typedef int errno_t;

PLATFORM_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength,
                                     LPSTR multi, int multiSize, LPCSTR defaultChar,
                                     BOOL* usedDefaultChar);
PLATFORM_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multi, int multiLength,
                                     LPWSTR wide, int wideSize);

PLATFORM_API size_t WideLength(LPCWSTR text);  // wcslen for UTF-16
PLATFORM_API int WideCompare(LPCWSTR a, LPCWSTR b);  // wcscmp for UTF-16

PLATFORM_API errno_t strcpy_s(char* dest, size_t destSize, const char* src);
PLATFORM_API errno_t strcat_s(char* dest, size_t destSize, const char* src);
PLATFORM_API errno_t memcpy_s(void* dest, size_t destSize, const void* src, size_t count);
PLATFORM_API int sprintf_s(char* buffer, size_t bufferSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
PLATFORM_API int vsprintf_s(char* buffer, size_t bufferSize, const char* format, va_list args);

// The converter behind both conversions. Each measures the converted form of
// `count` input units (no NUL is implied or added) and, when `out` is not
// null, writes it there; the caller gives room for the measured size. The
// answer is the number of output units. An unpaired surrogate, and in UTF-8
// each longest invalid prefix (a stray continuation byte, an overlong form,
// an encoded surrogate, a value above U+10FFFF, a cut sequence), becomes one
// U+FFFD; `*valid`, when given, says whether the input had none. Nothing is
// allocated.
PLATFORM_API size_t TextUtf16ToUtf8(const char16_t* wide, size_t count, char* out,
                                    bool* valid);
PLATFORM_API size_t TextUtf8ToUtf16(const char* multi, size_t count, char16_t* out,
                                    bool* valid);
