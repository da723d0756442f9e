// ReportBlock, the record formats and the debugger-output primitive.
#include "tracker/report_block.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/debugger.h"
#include "platform/strings.h"
#include "tracker/collector.h"
#include "tracker/module_names.h"
#include "tracker/report_files.h"
#include "tracker/report_lock.h"

namespace {

// Turns a block header into one report record and sends it to the report files and the debugger.
// ReportBlock finds the owner's module, opens the files, writes the header image, then has
// FormatRecord build the text line that goes to both outputs. Text buffers come from calloc, not
// new, so reporting does not pass through the tracker's own allocation operators.
constexpr std::size_t kRecordSize = 1024;
constexpr std::size_t kMaxDebugLength = 0x7FFDEEFF;

// Keeps the low half of a 64-bit address to match %X: 0x7F1234567890 prints as 0x34567890.
unsigned Low32(const void* address) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

int FormatByKind(char* text, const char* module, const BlockHeader* header, int kind,
                 const char* function, const char* file, uint32_t line) {
  const int id = static_cast<int>(header->Id);
  // Only the low 32 bits survive and they print as signed: 4 GiB plus 16 bytes shows as 16, and 2
  // GiB shows as a negative number.
  const int size = static_cast<int>(static_cast<uint32_t>(header->Size));
  const int lineNumber = static_cast<int>(line);
  const char* name = kind == MemoryAccessViolation ? "MemoryAccessViolation" : "MemoryInUse";
  if (kind == MemoryAccessViolation || kind == MemoryInUse) {
    return sprintf_s(text, kRecordSize,
                     "%s allocPtr=\"0x%X\" memHdrPtr=\"0x%X\" module=\"%s\" id=\"%d\" size=\"%d\" "
                     "function=\"%s\" file=\"%s\" line=\"%d\" overrun=\"%d\" underrun=\"%d\"\r\n",
                     name, Low32(header->RawBlock), Low32(header), module, id, size, function,
                     file, lineNumber, header->Overrun, header->Underrun);
  }
  // Any kind other than the two above is written as a leak, the one format that includes the
  // release flag.
  return sprintf_s(text, kRecordSize,
                   "MemoryLeak module=\"%s\" id=\"%d\" size=\"%d\" release=\"%d\" function=\"%s\" "
                   "file=\"%s\" line=\"%d\" overrun=\"%d\" underrun=\"%d\"\r\n",
                   module, id, size, header->ReleasedAfterTeardown, function, file, lineNumber,
                   header->Overrun, header->Underrun);
}

}  // namespace

void ReportBlock(BlockHeader* header, int kind) {
  if (header == nullptr) return;
  // One record at a time: the image, the text line and the debugger copy of
  // one block stay together, and the file handles and the module-name cache
  // are not raced by other reporting threads.
  ReportLockScope lock;
  const char* path = OwnerModuleName(header->Owner);
  if (!OpenReportFiles(path)) return;
  // Written before the text is formatted, so the image remains even when no text line can be made.
  WriteHeaderImage(header);
  char* text = FormatRecord(path, header, kind);
  if (text == nullptr) return;
  const std::size_t length = std::strlen(text);
  WriteReportText(text, length);
  DebugOutput(text, length);
  std::free(text);
}

char* FormatRecord(const char* modulePath, const BlockHeader* header, int kind) {
  char* text = static_cast<char*>(std::calloc(1, kRecordSize));
  // A missing path or header yields an empty string, not null; null means the allocation or the
  // formatting failed.
  if (text == nullptr || modulePath == nullptr || header == nullptr) return text;

  char function[kPathSize] = "";
  char file[kPathSize] = "";
  uint32_t line = 0;
  ResolveCallSite(header->Owner, function, file, &line);

  const char* module = FileNamePart(modulePath);
  if (module == nullptr) module = modulePath;  // a bare name is its own file name
  if (FormatByKind(text, module, header, kind, function, file, line) < 0) {
    std::free(text);
    return nullptr;
  }
  return text;
}

void DebugOutput(const char* text, std::size_t length) {
  if (text == nullptr || length > kMaxDebugLength) return;
  // The extra zeroed byte terminates the copy, so the text itself needs no NUL at length.
  char* copy = static_cast<char*>(std::calloc(1, length + 1));
  if (copy == nullptr) return;
  if (memcpy_s(copy, length + 1, text, length) == 0) OutputDebugStringA(copy);
  std::free(copy);
}

void DebugText(const char* text) {
  if (text != nullptr) DebugOutput(text, std::strlen(text));
}
