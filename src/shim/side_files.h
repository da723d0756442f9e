// The names of the files a replacement keeps beside the running file.
//
// Every one is the running file's full path with a suffix, so it lies in the
// running file's directory (a rename between them stays on one file system)
// and says whose it is:
//
//   <running>.lock                 held while a replacement or a recovery
//                                  runs (replacement_record.h); kept
//   <running>.intent               the record of a replacement in progress
//   <running>.staged-<pid>-<n>     the offered file's copy, loaded and
//                                  started before it is renamed over the
//                                  running file
//   <running>.crashed-<pid>-<n>    a staged copy whose initialisation ended
//                                  process <pid>; never started again
//                                  unless it is offered anew
//
// <pid> is the process that made the file and <n> a number that makes the
// name new, both in decimal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"
#include "shim/monitor_shim.h"

namespace portshim {

// The running path (at most kMonitorNameChars - 1 characters), a suffix and
// two numbers.
inline constexpr size_t kSideNameChars = kMonitorNameChars + 48;

inline constexpr WCHAR kLockSuffix[] = u".lock";
inline constexpr WCHAR kIntentSuffix[] = u".intent";
inline constexpr WCHAR kStagedInfix[] = u".staged-";
inline constexpr WCHAR kCrashedInfix[] = u".crashed-";

// "<running><suffix>"; false (and an empty name) when it would not fit.
bool SideName(const WCHAR* runningPath, const WCHAR* suffix, WCHAR (&name)[kSideNameChars]);

// "<running><infix><pid>-<n>"; false (and an empty name) when it would not fit.
bool NumberedSideName(const WCHAR* runningPath, const WCHAR* infix, uint32_t pid, uint32_t n,
                      WCHAR (&name)[kSideNameChars]);

// Whether `name` is "<running><infix><digits>-<digits>": a name this shim
// could have made, and so one a recovery may remove or rename. A record
// that names anything else is not followed.
bool IsNumberedSideName(const WCHAR* runningPath, const WCHAR* infix, const WCHAR* name);

// A number for the next staged name of this process.
uint32_t NextSideNumber();

}  // namespace portshim
