// Finding, putting back and removing the side files no record names.
#include "shim/leftover_files.h"

#include <cstdio>
#include <cstring>

#include "platform/debugger.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "shim/side_files.h"
#include "shim/wide_copy.h"

namespace portshim {
namespace {

const WCHAR kKeptInfix[] = u".kept-";
constexpr uint32_t kCrashedNameAttempts = 64;

struct Leftover {
  WCHAR Path[kSideNameChars];
  DWORD Pid;
  uint64_t Changed;  // the status change time, as FindFirstFileW gives it
};

bool IsHex(WCHAR c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

// The process number in "<a>-<b>": two runs of 8 hexadecimal digits (the
// earlier builds' names), or two decimal numbers. False for anything else.
bool ParsePid(const WCHAR* numbers, DWORD* pid) {
  const WCHAR* dash = numbers;
  while (*dash != 0 && *dash != u'-') ++dash;
  if (*dash != u'-' || dash == numbers) return false;
  const size_t first = static_cast<size_t>(dash - numbers);
  const size_t second = WideLengthOf(dash + 1);
  bool hex = first == 8 && second == 8;
  for (const WCHAR* c = numbers; c < dash; ++c) hex = hex && IsHex(*c);
  for (const WCHAR* c = dash + 1; *c != 0; ++c) hex = hex && IsHex(*c);
  uint64_t value = 0;
  for (const WCHAR* c = numbers; c < dash; ++c) {
    if (hex) {
      value = value * 16 + static_cast<uint64_t>(*c <= u'9' ? *c - u'0' : *c - u'a' + 10);
    } else if (*c >= u'0' && *c <= u'9') {
      value = value * 10 + static_cast<uint64_t>(*c - u'0');
    } else {
      return false;
    }
    if (value > 0xFFFFFFFFu) return false;
  }
  if (second == 0) return false;
  for (const WCHAR* c = dash + 1; *c != 0; ++c) {
    if (!hex && (*c < u'0' || *c > u'9')) return false;
  }
  *pid = static_cast<DWORD>(value);
  return true;
}

// The length of the directory part of `path`, with its slash; 0 without.
size_t DirectoryLength(const WCHAR* path) {
  size_t cut = 0;
  for (size_t i = 0; path[i] != 0; ++i) {
    if (path[i] == u'/') cut = i + 1;
  }
  return cut;
}

// Calls found(leftover) for every "<running><infix><a>-<b>" beside the
// running file whose process is gone; it returns false to stop.
template <typename Found>
void ForEachLeftover(const WCHAR* runningPath, const WCHAR* infix, Found found) {
  WCHAR pattern[kSideNameChars];
  if (!SideName(runningPath, infix, pattern)) return;
  const size_t patternLength = WideLengthOf(pattern);
  if (patternLength + 2 > kSideNameChars) return;
  pattern[patternLength] = u'*';
  pattern[patternLength + 1] = 0;
  WIN32_FIND_DATAW data;
  HANDLE listing = FindFirstFileW(pattern, &data);
  if (listing == INVALID_HANDLE_VALUE) return;
  const size_t directory = DirectoryLength(runningPath);
  const size_t prefix = patternLength - directory;  // the name's part before the numbers
  do {
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    if (WideLengthOf(data.cFileName) <= prefix) continue;
    DWORD pid = 0;
    if (!ParsePid(data.cFileName + prefix, &pid) || ProcessIdExists(pid)) continue;
    Leftover leftover{};
    if (directory + WideLengthOf(data.cFileName) + 1 > kSideNameChars) continue;
    std::memcpy(leftover.Path, runningPath, directory * sizeof(WCHAR));
    std::memcpy(leftover.Path + directory, data.cFileName, (WideLengthOf(data.cFileName) + 1) * sizeof(WCHAR));
    leftover.Pid = pid;
    leftover.Changed =
        (uint64_t{data.ftCreationTime.dwHighDateTime} << 32) | data.ftCreationTime.dwLowDateTime;
    if (!found(leftover)) break;
  } while (FindNextFileW(listing, &data));
  FindClose(listing);
}

// Whether one "<running><infix><a>-<b>" of a process that is gone is there;
// the listing stops at the first.
bool AnyLeftover(const WCHAR* runningPath, const WCHAR* infix) {
  bool any = false;
  ForEachLeftover(runningPath, infix, [&](const Leftover&) {
    any = true;
    return false;
  });
  return any;
}

void Say(const char* format, const WCHAR* first, DWORD pid, const WCHAR* second, const WCHAR* third) {
  char one[kSideNameChars * 3], two[kSideNameChars * 3], three[kSideNameChars * 3];
  for (auto [wide, narrow] : {std::pair<const WCHAR*, char*>{first, one}, {second, two}, {third, three}}) {
    if (WideCharToMultiByte(CP_UTF8, 0, wide != nullptr ? wide : u"", -1, narrow, sizeof one, nullptr, nullptr) == 0) {
      narrow[0] = 0;
    }
  }
  char message[sizeof one * 3 + 256];
  std::snprintf(message, sizeof message, format, one, static_cast<unsigned long>(pid), two, three);
  OutputDebugStringA(message);
}

}  // namespace

bool HasLeftovers(const WCHAR* runningPath) {
  return AnyLeftover(runningPath, kStagedInfix) || AnyLeftover(runningPath, kKeptInfix);
}

bool HasUnfinishedKeptFile(const WCHAR* runningPath) { return AnyLeftover(runningPath, kKeptInfix); }

DWORD PutBackUnfinishedKeptFile(const WCHAR* runningPath) {
  Leftover newest{};
  bool found = false;
  ForEachLeftover(runningPath, kKeptInfix, [&](const Leftover& kept) {
    if (!found || kept.Changed > newest.Changed) newest = kept;
    found = true;
    return true;
  });
  if (!found) return ERROR_SUCCESS;
  // The file the unfinished replacement installed is set aside first, under
  // a name that is free (a rename without replacing never takes one that
  // is there), then the kept file takes the running file's name.
  WCHAR aside[kSideNameChars];
  DWORD error = ERROR_ALREADY_EXISTS;
  for (uint32_t n = 0; n < kCrashedNameAttempts && error == ERROR_ALREADY_EXISTS; ++n) {
    if (!NumberedSideName(runningPath, kCrashedInfix, newest.Pid, n, aside)) return ERROR_FILENAME_EXCED_RANGE;
    error = MoveFileExW(runningPath, aside, 0) ? ERROR_SUCCESS : GetLastError();
  }
  if (error == ERROR_FILE_NOT_FOUND) aside[0] = 0;  // no running file: nothing to set aside
  else if (error != ERROR_SUCCESS) return error;
  if (!MoveFileExW(newest.Path, runningPath, MOVEFILE_REPLACE_EXISTING)) return GetLastError();
  Say("Port monitor recovery: a replacement of %s by process %lu did not finish; its kept file %s is "
      "the running file again, and the file it had installed is set aside as %s\n",
      runningPath, newest.Pid, newest.Path, aside);
  return ERROR_SUCCESS;
}

void RemoveLeftovers(const WCHAR* runningPath) {
  for (const WCHAR* infix : {kStagedInfix, kKeptInfix}) {
    ForEachLeftover(runningPath, infix, [&](const Leftover& leftover) {
      if (DeleteFileW(leftover.Path)) {
        Say("Port monitor recovery: %s, left by process %lu beside %s, which no longer runs, was removed\n",
            leftover.Path, leftover.Pid, runningPath, nullptr);
      }
      return true;
    });
  }
}

}  // namespace portshim
