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

constexpr std::size_t kRecordSize = 1024;

// Open ReportBatch scopes; touched under the report lock only.
unsigned BatchDepth = 0;

// Flushes the report buffers when the record's scope ends outside a batch,
// on every way out of ReportBlock: a record that could not be formatted
// still leaves its image in the file.
class FlushUnlessBatched {
 public:
  FlushUnlessBatched() = default;
  ~FlushUnlessBatched() {
    if (BatchDepth == 0) FlushReportFiles();
  }
  FlushUnlessBatched(const FlushUnlessBatched&) = delete;
  FlushUnlessBatched& operator=(const FlushUnlessBatched&) = delete;
};
constexpr std::size_t kMaxDebugLength = 0x7FFDEEFF;

unsigned Low32(const void* address) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

// Writes a record into a buffer of kRecordSize bytes, as sprintf_s would
// with the record's format: "%s" copies a text, "%d" a signed decimal,
// "%X" upper-case hexadecimal without leading zeros. A record that does not
// fit with its NUL fails, and the buffer then holds an empty text. Written
// out by hand because the general formatter, parsing its format anew for
// every record, was the largest cost of a report of many blocks.
class RecordWriter {
 public:
  explicit RecordWriter(char* buffer) : buffer_(buffer), at_(buffer) {}

  RecordWriter& Text(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length > Room()) return Overflow();
    std::memcpy(at_, text, length);
    at_ += length;
    return *this;
  }

  RecordWriter& Signed(int value) {
    char digits[16];
    char* first = digits + sizeof digits;
    const bool negative = value < 0;
    // Unsigned negation also covers the most negative value.
    unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
      *--first = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--first = '-';
    return Bytes(first, static_cast<std::size_t>(digits + sizeof digits - first));
  }

  RecordWriter& Hex(unsigned value) {
    static const char kDigits[] = "0123456789ABCDEF";
    char digits[8];
    char* first = digits + sizeof digits;
    do {
      *--first = kDigits[value & 0xF];
      value >>= 4;
    } while (value != 0);
    return Bytes(first, static_cast<std::size_t>(digits + sizeof digits - first));
  }

  // The record's length, or -1 (and an empty text) when it did not fit.
  int Finish() {
    if (!fits_) {
      buffer_[0] = '\0';
      return -1;
    }
    *at_ = '\0';
    return static_cast<int>(at_ - buffer_);
  }

 private:
  // Bytes left before the place of the NUL.
  std::size_t Room() const { return fits_ ? static_cast<std::size_t>(buffer_ + kRecordSize - 1 - at_) : 0; }

  RecordWriter& Bytes(const char* bytes, std::size_t length) {
    if (length > Room()) return Overflow();
    std::memcpy(at_, bytes, length);
    at_ += length;
    return *this;
  }

  RecordWriter& Overflow() {
    fits_ = false;
    return *this;
  }

  char* buffer_;
  char* at_;
  bool fits_ = true;
};

// The record formats, field by field:
//   kind 1: "MemoryAccessViolation allocPtr="0x%X" memHdrPtr="0x%X" module="%s" id="%d"
//            size="%d" function="%s" file="%s" line="%d" overrun="%d" underrun="%d"\r\n"
//   kind 2: the same with "MemoryInUse" in front
//   others: "MemoryLeak module="%s" id="%d" size="%d" release="%d" function="%s" file="%s"
//            line="%d" overrun="%d" underrun="%d"\r\n"
int FormatByKind(char* text, const char* module, const BlockHeader* header, int kind,
                 const char* function, const char* file, uint32_t line) {
  const int id = static_cast<int>(header->Id);
  const int size = static_cast<int>(static_cast<uint32_t>(header->Size));
  const int lineNumber = static_cast<int>(line);
  RecordWriter record(text);
  if (kind == MemoryAccessViolation || kind == MemoryInUse) {
    record.Text(kind == MemoryAccessViolation ? "MemoryAccessViolation" : "MemoryInUse")
        .Text(" allocPtr=\"0x").Hex(Low32(header->RawBlock))
        .Text("\" memHdrPtr=\"0x").Hex(Low32(header))
        .Text("\" module=\"").Text(module)
        .Text("\" id=\"").Signed(id)
        .Text("\" size=\"").Signed(size);
  } else {
    record.Text("MemoryLeak module=\"").Text(module)
        .Text("\" id=\"").Signed(id)
        .Text("\" size=\"").Signed(size)
        .Text("\" release=\"").Signed(header->ReleasedAfterTeardown);
  }
  record.Text("\" function=\"").Text(function)
      .Text("\" file=\"").Text(file)
      .Text("\" line=\"").Signed(lineNumber)
      .Text("\" overrun=\"").Signed(header->Overrun)
      .Text("\" underrun=\"").Signed(header->Underrun)
      .Text("\"\r\n");
  return record.Finish();
}

// The record of `header` in `text` (kRecordSize bytes): its length, or -1
// when it does not fit. Without a module path or a header the text is
// empty.
int FormatInto(char* text, const char* modulePath, const BlockHeader* header, int kind) {
  text[0] = '\0';
  if (modulePath == nullptr || header == nullptr) return 0;
  // The resolver leaves NUL-terminated texts; only their first bytes need
  // clearing.
  char function[kPathSize];
  char file[kPathSize];
  function[0] = '\0';
  file[0] = '\0';
  uint32_t line = 0;
  ResolveCallSite(header->Owner, function, file, &line);

  const char* module = FileNamePart(modulePath);
  if (module == nullptr) module = modulePath;  // a bare name is its own file name
  return FormatByKind(text, module, header, kind, function, file, line);
}

// Sends a text known to end in a NUL right after `length` bytes: the
// debugger gets it as it stands, without the copy DebugOutput makes for a
// piece of a longer text.
void SendWhole(const char* text, std::size_t length) {
  if (length <= kMaxDebugLength) OutputDebugStringA(text);
}

}  // namespace

void ReportBlock(BlockHeader* header, int kind) {
  if (header == nullptr) return;
  // One record at a time: the image, the text line and the debugger copy of
  // one block stay together, and the file handles and the module-name cache
  // are not raced by other reporting threads.
  ReportLockScope lock;
  FlushUnlessBatched flush;
  const char* path = OwnerModuleName(header->Owner);
  if (!OpenReportFiles(path)) return;
  WriteHeaderImage(header);
  // The record goes to the file and the debugger and is gone: it is made on
  // the stack, the same text FormatRecord would hand out.
  char text[kRecordSize];
  const int length = FormatInto(text, path, header, kind);
  if (length < 0) return;
  WriteReportText(text, static_cast<std::size_t>(length));
  SendWhole(text, static_cast<std::size_t>(length));
}

ReportBatch::ReportBatch() { ++BatchDepth; }

ReportBatch::~ReportBatch() {
  if (--BatchDepth == 0) FlushReportFiles();
}

char* FormatRecord(const char* modulePath, const BlockHeader* header, int kind) {
  // malloc and memset rather than calloc: the run-time heap serves a block
  // freed by the previous record from its per-thread cache only to malloc.
  char* text = static_cast<char*>(std::malloc(kRecordSize));
  if (text == nullptr) return nullptr;
  std::memset(text, 0, kRecordSize);
  if (FormatInto(text, modulePath, header, kind) < 0) {
    std::free(text);
    return nullptr;
  }
  return text;
}

void DebugOutput(const char* text, std::size_t length) {
  if (text == nullptr || length > kMaxDebugLength) return;
  char* copy = static_cast<char*>(std::calloc(1, length + 1));
  if (copy == nullptr) return;
  if (memcpy_s(copy, length + 1, text, length) == 0) OutputDebugStringA(copy);
  std::free(copy);
}

void DebugText(const char* text) {
  if (text != nullptr) SendWhole(text, std::strlen(text));
}
