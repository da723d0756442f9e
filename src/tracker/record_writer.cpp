// The record formats, written field by field.
#include "tracker/record_writer.h"

#include <cstring>

namespace {

unsigned Low32(const void* address) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

// Writes a record into a buffer of kRecordSize bytes, as sprintf_s would
// with the record's format: "%s" copies a text, "%d" a signed decimal,
// "%X" upper-case hexadecimal without leading zeros. A record that does not
// fit with its NUL fails, and the buffer then holds an empty text. Written
// out by hand because the general formatter, parsing its format anew for
// every record, was the largest cost of a report of many blocks.
class RecordText {
 public:
  explicit RecordText(char* buffer) : buffer_(buffer), at_(buffer) {}

  [[gnu::always_inline]] RecordText& Text(const char* text) { return Bytes(text, std::strlen(text)); }

  [[gnu::always_inline]] RecordText& Signed(int value) {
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

  [[gnu::always_inline]] RecordText& Hex(unsigned value) {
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

  [[gnu::always_inline]] RecordText& Bytes(const char* bytes, std::size_t length) {
    if (length > Room()) {
      fits_ = false;
      return *this;
    }
    std::memcpy(at_, bytes, length);
    at_ += length;
    return *this;
  }

  char* buffer_;
  char* at_;
  bool fits_ = true;
};

}  // namespace

// The record formats, field by field:
//   kind 1: "MemoryAccessViolation allocPtr="0x%X" memHdrPtr="0x%X" module="%s" id="%d"
//            size="%d" function="%s" file="%s" line="%d" overrun="%d" underrun="%d"\r\n"
//   kind 2: the same with "MemoryInUse" in front
//   others: "MemoryLeak module="%s" id="%d" size="%d" release="%d" function="%s" file="%s"
//            line="%d" overrun="%d" underrun="%d"\r\n"
int WriteRecordText(char* text, const char* module, const BlockHeader* header, int kind,
                    const CallSiteText& site) {
  const int id = static_cast<int>(header->Id);
  const int size = static_cast<int>(static_cast<uint32_t>(header->Size));
  RecordText record(text);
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
  record.Text("\" function=\"").Text(site.Function)
      .Text("\" file=\"").Text(site.File)
      .Text("\" line=\"").Signed(static_cast<int>(site.Line))
      .Text("\" overrun=\"").Signed(header->Overrun)
      .Text("\" underrun=\"").Signed(header->Underrun)
      .Text("\"\r\n");
  return record.Finish();
}
