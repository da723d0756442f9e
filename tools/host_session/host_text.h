// Text helpers of the spooler host: UTF-8 <-> UTF-16, error names, the
// escapes of script texts and a printable rendering of raw bytes.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

namespace spooler_host {

std::u16string Wide(const std::string& text);
std::string Narrow(const std::u16string& text);
std::string Narrow(const char16_t* text);  // null gives "(null)"

// "6 ERROR_INVALID_HANDLE"; codes the platform cannot name are given by number.
std::string ErrorText(DWORD code);
// A code from its name ("ERROR_ALREADY_EXISTS", case-insensitive), a
// decimal or 0x-hex number, or "success"; false when it is none of these.
bool ParseErrorCode(const std::string& text, DWORD& code);

// Decodes \n \r \t \0 \\ \" and \xHH; false (with a reason) on a bad escape.
bool Unescape(const std::string& text, std::string& out, std::string& error);
// Bytes as a quoted text with C escapes for anything unprintable.
std::string Quoted(const std::string& bytes);
std::string Hex(const BYTE* data, size_t size);

// A decimal or 0x-hex 32-bit number.
bool ParseNumber(const std::string& text, DWORD& value);

}  // namespace spooler_host
