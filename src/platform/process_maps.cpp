// Parsing of /proc/self/maps without allocation.
#include "platform/process_maps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reads /proc/self/maps through a fixed stack buffer and turns its lines into MapsEntry records.
// VisitProcessMaps cuts the buffer at newlines, ParseLine fills an entry from each piece, and the
// callback returns true to end the walk. FindProcessMapping is such a walk, with MatchMapping as
// callback and a MappingSearch carrying the address in and the result out. The number parsers
// return the position after the last digit, so ParseLine can chain them field by field.
const char* ParseHex(const char* at, const char* end, uint64_t* value) {
  uint64_t result = 0;
  const char* start = at;
  for (; at < end; ++at) {
    char c = *at;
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else break;
    result = (result << 4) | digit;
  }
  *value = result;
  // Null means that no digit was found, which a parsed value of 0 could not tell apart.
  return at == start ? nullptr : at;
}

const char* ParseDecimal(const char* at, const char* end, uint64_t* value) {
  uint64_t result = 0;
  const char* start = at;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) result = result * 10 + static_cast<uint64_t>(*at - '0');
  *value = result;
  return at == start ? nullptr : at;
}

const char* SkipSpaces(const char* at, const char* end) {
  while (at < end && *at == ' ') ++at;
  return at;
}

// One line: "start-end perms offset major:minor inode   path". The line is
// NUL-terminated in place by the caller.
bool ParseLine(char* line, char* end, MapsEntry* entry) {
  uint64_t start, stop, offset, major, minor, inode;
  const char* at = ParseHex(line, end, &start);
  // Reading *at is valid even when at equals end, because the caller has put a NUL there.
  if (at == nullptr || *at != '-') return false;
  at = ParseHex(at + 1, end, &stop);
  if (at == nullptr || end - at < 6) return false;
  at = SkipSpaces(at, end);
  if (end - at < 4) return false;
  entry->Read = at[0] == 'r';
  entry->Write = at[1] == 'w';
  entry->Execute = at[2] == 'x';
  entry->Shared = at[3] == 's';
  at = SkipSpaces(at + 4, end);
  at = ParseHex(at, end, &offset);
  if (at == nullptr) return false;
  at = ParseHex(SkipSpaces(at, end), end, &major);
  if (at == nullptr || *at != ':') return false;
  at = ParseHex(at + 1, end, &minor);
  if (at == nullptr) return false;
  at = ParseDecimal(SkipSpaces(at, end), end, &inode);
  if (at == nullptr) return false;
  entry->Start = static_cast<uintptr_t>(start);
  entry->End = static_cast<uintptr_t>(stop);
  entry->DevMajor = static_cast<unsigned>(major);
  entry->DevMinor = static_cast<unsigned>(minor);
  entry->Inode = inode;
  // Points into the caller's buffer. With no path on the line, the skip stops at the terminating
  // NUL and gives "".
  entry->Path = SkipSpaces(at, end);
  return true;
}

ssize_t ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t got = read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

bool VisitProcessMaps(bool (*visit)(const MapsEntry& entry, void* context), void* context) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  size_t held = 0;
  bool skipping = false;  // inside a line too long for the buffer
  bool stopped = false;
  while (!stopped) {
    // New bytes go behind the unfinished line kept from the last pass. At most 8191 bytes are
    // held, and a full buffer is emptied below, so the requested size never reaches 0.
    ssize_t got = ReadSome(fd, buffer + held, sizeof(buffer) - 1 - held);
    if (got <= 0) break;
    held += static_cast<size_t>(got);
    char* lineStart = buffer;
    char* bufferEnd = buffer + held;
    for (;;) {
      char* newline = static_cast<char*>(std::memchr(lineStart, '\n', static_cast<size_t>(bufferEnd - lineStart)));
      if (newline == nullptr) break;
      *newline = '\0';
      MapsEntry entry;
      // While skipping, the piece up to this newline is only the tail of an overlong line, so it
      // is not parsed. A line that fails to parse is passed over and the walk goes on.
      if (!skipping && ParseLine(lineStart, newline, &entry) && visit(entry, context)) {
        stopped = true;
        break;
      }
      skipping = false;
      lineStart = newline + 1;
    }
    held = static_cast<size_t>(bufferEnd - lineStart);
    if (lineStart == buffer && held == sizeof(buffer) - 1) {
      held = 0;  // no newline in a full buffer: drop the rest of this line
      skipping = true;
    } else {
      // The ranges can overlap, so memmove is needed rather than memcpy.
      std::memmove(buffer, lineStart, held);
    }
  }
  close(fd);
  return true;
}

namespace {

struct MappingSearch {
  uintptr_t Address;
  MapsEntry* Found;
  bool Hit;
};

bool MatchMapping(const MapsEntry& entry, void* context) {
  auto* search = static_cast<MappingSearch*>(context);
  // End is exclusive: a mapping 1000-2000 (hex) holds 1fff but not 2000.
  if (search->Address < entry.Start || search->Address >= entry.End) return false;
  *search->Found = entry;
  search->Found->Path = "";  // the line's text does not outlive the visit
  search->Hit = true;
  return true;
}

}  // namespace

bool FindProcessMapping(uintptr_t address, MapsEntry* found) {
  MappingSearch search{address, found, false};
  // A walk without a match also returns true, so Hit decides; *found is then left unwritten.
  return VisitProcessMaps(MatchMapping, &search) && search.Hit;
}
