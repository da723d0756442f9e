// The record formats, written field by field.
//
// A record is written as sprintf_s would write it with the record's format:
// "%s" copies a text, "%d" a signed decimal, "%X" upper-case hexadecimal
// without leading zeros, and a record that does not fit with its NUL fails
// with an empty text. Written out by hand because the general formatter,
// parsing its format anew for every record, was the largest cost of a
// report of many blocks. The record's length is known before a byte is
// written (every text comes with its length, every number's digits are
// counted), so the bytes go straight to their places with no check between
// them.
#include "tracker/record_writer.h"

#include <cstring>

namespace {

unsigned Low32(const void* address) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

// "00" to "99": two digits for each division by 100.
struct DigitPairs {
  char Digits[200];
  constexpr DigitPairs() : Digits() {
    for (int i = 0; i < 100; ++i) {
      Digits[2 * i] = static_cast<char>('0' + i / 10);
      Digits[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kPairs;

// 10 to the power of the index.
constexpr uint32_t kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                     100000, 1000000, 10000000, 100000000, 1000000000};

// The digits of `value`: its bit length gives their count to within one
// (1233 / 4096 is just above log10 2), and one comparison with a power of
// ten settles it; 0 has its one digit too.
unsigned DecimalDigits(uint32_t value) {
  const unsigned bits = 32 - static_cast<unsigned>(__builtin_clz(value | 1));
  const unsigned power = (bits * 1233) >> 12;
  return power + ((value | 1) >= kPowersOfTen[power] ? 1 : 0);
}

// A "%d" field: its sign, magnitude and digit count.
struct Decimal {
  uint32_t Magnitude;
  unsigned Digits;
  bool Negative;

  explicit Decimal(int value)
      : Magnitude(value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value)),
        Digits(DecimalDigits(Magnitude)),
        Negative(value < 0) {}
  std::size_t Length() const { return Digits + (Negative ? 1 : 0); }
};

// A "%X" field.
struct Hexadecimal {
  unsigned Value;
  unsigned Digits;

  explicit Hexadecimal(unsigned value)
      : Value(value), Digits(value == 0 ? 1 : (32 - static_cast<unsigned>(__builtin_clz(value)) + 3) / 4) {}
  std::size_t Length() const { return Digits; }
};

// Writes to a place known to have room; each Put answers the place after
// what it wrote.
class Writer {
 public:
  explicit Writer(char* at) : at_(at) {}
  char* At() const { return at_; }

  template <std::size_t Size>
  [[gnu::always_inline]] Writer& Put(const char (&text)[Size]) {
    std::memcpy(at_, text, Size - 1);
    at_ += Size - 1;
    return *this;
  }
  [[gnu::always_inline]] Writer& Put(TextPiece text) {
    std::memcpy(at_, text.Text, text.Length);
    at_ += text.Length;
    return *this;
  }
  [[gnu::always_inline]] Writer& Put(const Decimal& number) {
    if (number.Negative) *at_++ = '-';
    char* end = at_ + number.Digits;
    char* digit = end;
    uint32_t rest = number.Magnitude;
    while (rest >= 100) {
      const uint32_t pair = 2 * (rest % 100);
      rest /= 100;
      digit -= 2;
      digit[0] = kPairs.Digits[pair];
      digit[1] = kPairs.Digits[pair + 1];
    }
    if (rest >= 10) {
      digit[-2] = kPairs.Digits[2 * rest];
      digit[-1] = kPairs.Digits[2 * rest + 1];
    } else {
      digit[-1] = static_cast<char>('0' + rest);
    }
    at_ = end;
    return *this;
  }
  [[gnu::always_inline]] Writer& Put(const Hexadecimal& number) {
    static const char kDigits[] = "0123456789ABCDEF";
    char* end = at_ + number.Digits;
    unsigned rest = number.Value;
    for (char* digit = end; digit != at_; rest >>= 4) *--digit = kDigits[rest & 0xF];
    at_ = end;
    return *this;
  }

 private:
  char* at_;
};

// The texts between the fields, in format order.
constexpr char kAllocPtr[] = " allocPtr=\"0x";
constexpr char kMemHdrPtr[] = "\" memHdrPtr=\"0x";
constexpr char kModuleAfterPointers[] = "\" module=\"";
constexpr char kLeakModule[] = "MemoryLeak module=\"";
constexpr char kId[] = "\" id=\"";
constexpr char kSize[] = "\" size=\"";
constexpr char kRelease[] = "\" release=\"";
constexpr char kFunction[] = "\" function=\"";
constexpr char kFile[] = "\" file=\"";
constexpr char kLine[] = "\" line=\"";
constexpr char kOverrun[] = "\" overrun=\"";
constexpr char kUnderrun[] = "\" underrun=\"";
constexpr char kEnd[] = "\"\r\n";

template <std::size_t Size>
constexpr std::size_t LengthOf(const char (&)[Size]) {
  return Size - 1;
}

// The fields of one record, with their lengths.
struct RecordFields {
  bool PointerForm;  // kinds 1 and 2: the two pointers, no release field
  TextPiece KindName;
  Hexadecimal AllocPtr;
  Hexadecimal MemHdrPtr;
  TextPiece Module;
  Decimal Id;
  Decimal Size;
  Decimal Release;
  TextPiece Function;
  TextPiece File;
  Decimal Line;
  Decimal Overrun;
  Decimal Underrun;

  std::size_t Length() const {
    std::size_t length = Module.Length + Id.Length() + Size.Length() + Function.Length + File.Length +
                         Line.Length() + Overrun.Length() + Underrun.Length() + LengthOf(kId) +
                         LengthOf(kSize) + LengthOf(kFunction) + LengthOf(kFile) + LengthOf(kLine) +
                         LengthOf(kOverrun) + LengthOf(kUnderrun) + LengthOf(kEnd);
    if (PointerForm) {
      length += KindName.Length + LengthOf(kAllocPtr) + AllocPtr.Length() + LengthOf(kMemHdrPtr) +
                MemHdrPtr.Length() + LengthOf(kModuleAfterPointers);
    } else {
      length += LengthOf(kLeakModule) + LengthOf(kRelease) + Release.Length();
    }
    return length;
  }

  void Write(char* text) const {
    Writer record(text);
    if (PointerForm) {
      record.Put(KindName).Put(kAllocPtr).Put(AllocPtr).Put(kMemHdrPtr).Put(MemHdrPtr)
          .Put(kModuleAfterPointers).Put(Module).Put(kId).Put(Id).Put(kSize).Put(Size);
    } else {
      record.Put(kLeakModule).Put(Module).Put(kId).Put(Id).Put(kSize).Put(Size).Put(kRelease).Put(Release);
    }
    record.Put(kFunction).Put(Function).Put(kFile).Put(File).Put(kLine).Put(Line)
        .Put(kOverrun).Put(Overrun).Put(kUnderrun).Put(Underrun).Put(kEnd);
    *record.At() = '\0';
  }
};

constexpr char kAccessViolationName[] = "MemoryAccessViolation";
constexpr char kInUseName[] = "MemoryInUse";

}  // namespace

// The record formats, field by field:
//   kind 1: "MemoryAccessViolation allocPtr="0x%X" memHdrPtr="0x%X" module="%s" id="%d"
//            size="%d" function="%s" file="%s" line="%d" overrun="%d" underrun="%d"\r\n"
//   kind 2: the same with "MemoryInUse" in front
//   others: "MemoryLeak module="%s" id="%d" size="%d" release="%d" function="%s" file="%s"
//            line="%d" overrun="%d" underrun="%d"\r\n"
int WriteRecordText(char* text, TextPiece module, const BlockHeader* header, int kind,
                    const CallSiteText& site) {
  const bool pointerForm = kind == MemoryAccessViolation || kind == MemoryInUse;
  const TextPiece kindName = kind == MemoryAccessViolation
                                 ? TextPiece{kAccessViolationName, LengthOf(kAccessViolationName)}
                                 : TextPiece{kInUseName, LengthOf(kInUseName)};
  const RecordFields fields{
      pointerForm,
      kindName,
      Hexadecimal(Low32(header->RawBlock)),
      Hexadecimal(Low32(header)),
      module,
      Decimal(static_cast<int>(header->Id)),
      Decimal(static_cast<int>(static_cast<uint32_t>(header->Size))),
      Decimal(header->ReleasedAfterTeardown),
      site.Function,
      site.File,
      Decimal(static_cast<int>(site.Line)),
      Decimal(header->Overrun),
      Decimal(header->Underrun),
  };
  const std::size_t length = fields.Length();
  if (length > kRecordSize - 1) {
    text[0] = '\0';
    return -1;
  }
  fields.Write(text);
  return static_cast<int>(length);
}
