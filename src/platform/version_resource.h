// The published layout of a version resource's fixed information.
//
// A VS_VERSIONINFO block starts with wLength, wValueLength, wType and the
// NUL-terminated UTF-16 key "VS_VERSION_INFO", padded to a 32-bit boundary,
// followed by a VS_FIXEDFILEINFO (wValueLength bytes) and optional children.
#pragma once

#include "platform/win_types.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
