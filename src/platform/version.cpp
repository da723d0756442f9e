// Version resources: a module's VS_VERSIONINFO block, read from the ELF
// section PLATFORM_VERSION_SECTION of the file on disk.
//
// The file is read, never mapped or loaded, so asking for the version of a
// library runs none of its code, and it is opened by name only when it is
// a regular file (regular_file.h), so no FIFO or device can hold the
// caller. Every offset and size in it is untrusted:
// each is checked against the file's size before it is used, with overflow
// in mind, and every read is a bounded pread into a fixed buffer. Nothing
// here allocates.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/kernel_object.h"
#include "platform/regular_file.h"
#include "platform/strings.h"

namespace {

// Where the block lies in the file.
struct SectionExtent {
  uint64_t Offset;
  uint64_t Size;
};

// A descriptor read with pread only, so the file's position never moves.
// It owns the descriptor it opened by name; a borrowed one (the
// descriptor of a caller's handle) stays open.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(int fd, bool owned = true) : Fd(fd), Owned(owned) {}
  ~ReadOnlyFile() {
    if (Owned && Fd >= 0) close(Fd);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  int Fd;
  bool Owned;
  uint64_t Size = 0;

  // Reads exactly `count` bytes at `offset`, which must lie inside the file.
  bool ReadAt(uint64_t offset, void* buffer, size_t count) const {
    if (offset > Size || count > Size - offset) return false;
    char* at = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
      ssize_t got = pread(Fd, at + done, count - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  bool Contains(uint64_t offset, uint64_t count) const { return offset <= Size && count <= Size - offset; }
};

// What is not a regular file holds no version block; it is refused before
// anything is read from it (a FIFO or a device could block the read).
DWORD MeasureFile(ReadOnlyFile* file) {
  struct stat status;
  if (fstat(file->Fd, &status) != 0) return ERROR_CANTREAD;
  if (!S_ISREG(status.st_mode)) return ERROR_NOT_SUPPORTED;
  file->Size = static_cast<uint64_t>(status.st_size);
  return ERROR_SUCCESS;
}

// Opened only when the name is a regular file, and never blocking: a FIFO
// or device at the name is refused without being opened at all.
DWORD OpenForVersion(LPCWSTR fileName, ReadOnlyFile* file) {
  char path[PATH_MAX];
  if (fileName == nullptr) return ERROR_INVALID_PARAMETER;
  if (WideCharToMultiByte(CP_UTF8, 0, fileName, -1, path, sizeof path, nullptr, nullptr) == 0)
    return ERROR_FILENAME_EXCED_RANGE;
  platform_internal::RegularOpen opened = platform_internal::OpenRegularFile(path, O_RDONLY, false);
  switch (opened.Kind) {
    case platform_internal::NameKind::Regular:
      file->Fd = opened.Fd;
      return MeasureFile(file);
    case platform_internal::NameKind::Missing:
      return ERROR_FILE_NOT_FOUND;
    case platform_internal::NameKind::SymbolicLink:
    case platform_internal::NameKind::Other:
      return ERROR_NOT_SUPPORTED;
    case platform_internal::NameKind::Failed:
      break;
  }
  return opened.Error == EACCES || opened.Error == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
}

bool IsOurElf(const Elf64_Ehdr& header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_shentsize == sizeof(Elf64_Shdr);
}

bool ReadSectionHeader(const ReadOnlyFile& file, const Elf64_Ehdr& header, uint64_t index,
                       Elf64_Shdr* section) {
  return file.ReadAt(header.e_shoff + index * sizeof(Elf64_Shdr), section, sizeof *section);
}

// The section count and the index of the section-name table. Files with
// very many sections keep both in the first section header instead.
bool SectionTableShape(const ReadOnlyFile& file, const Elf64_Ehdr& header, uint64_t* count,
                       uint64_t* namesIndex) {
  *count = header.e_shnum;
  *namesIndex = header.e_shstrndx;
  if (header.e_shoff == 0) return false;
  if (*count == 0 || *namesIndex == SHN_XINDEX) {
    Elf64_Shdr first;
    if (!ReadSectionHeader(file, header, 0, &first)) return false;
    if (*count == 0) *count = first.sh_size;
    if (*namesIndex == SHN_XINDEX) *namesIndex = first.sh_link;
  }
  if (*count == 0 || *namesIndex >= *count) return false;
  return *count <= (file.Size / sizeof(Elf64_Shdr)) &&
         file.Contains(header.e_shoff, *count * sizeof(Elf64_Shdr));
}

// Whether the name at `nameOffset` of the name table is the version
// section's, reading no further than the table and the name's own length.
bool NameMatches(const ReadOnlyFile& file, const Elf64_Shdr& names, uint32_t nameOffset) {
  static constexpr char kName[] = PLATFORM_VERSION_SECTION;  // with its NUL
  if (nameOffset >= names.sh_size || sizeof kName > names.sh_size - nameOffset) return false;
  char candidate[sizeof kName];
  if (!file.ReadAt(names.sh_offset + nameOffset, candidate, sizeof candidate)) return false;
  return std::memcmp(candidate, kName, sizeof kName) == 0;
}

DWORD FindVersionSection(const ReadOnlyFile& file, SectionExtent* extent) {
  Elf64_Ehdr header;
  if (!file.ReadAt(0, &header, sizeof header) || !IsOurElf(header)) return ERROR_BAD_FORMAT;
  uint64_t count, namesIndex;
  if (!SectionTableShape(file, header, &count, &namesIndex)) return ERROR_BAD_FORMAT;
  Elf64_Shdr names;
  if (!ReadSectionHeader(file, header, namesIndex, &names) || names.sh_type != SHT_STRTAB ||
      !file.Contains(names.sh_offset, names.sh_size))
    return ERROR_BAD_FORMAT;
  for (uint64_t index = 1; index < count; ++index) {
    Elf64_Shdr section;
    if (!ReadSectionHeader(file, header, index, &section)) return ERROR_BAD_FORMAT;
    if (!NameMatches(file, names, section.sh_name)) continue;
    if (section.sh_type == SHT_NOBITS || section.sh_size == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!file.Contains(section.sh_offset, section.sh_size) || section.sh_size > 0xFFFFFFFFu)
      return ERROR_BAD_FORMAT;
    *extent = SectionExtent{section.sh_offset, section.sh_size};
    return ERROR_SUCCESS;
  }
  return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

DWORD LocateVersionBlock(LPCWSTR fileName, ReadOnlyFile* file, SectionExtent* extent) {
  DWORD error = OpenForVersion(fileName, file);
  return error == ERROR_SUCCESS ? FindVersionSection(*file, extent) : error;
}

// The descriptor behind a caller's file handle, held until Release.
class HeldFile {
 public:
  explicit HeldFile(HANDLE handle) : Object(KernelObjectFromHandle(handle, KernelObjectFile)) {}
  ~HeldFile() {
    if (Object != nullptr) ReleaseKernelObject(Object);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  DWORD Locate(ReadOnlyFile* file, SectionExtent* extent) const {
    if (Object == nullptr) return ERROR_INVALID_HANDLE;
    int flags = fcntl(Object->Fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return ERROR_ACCESS_DENIED;
    file->Fd = Object->Fd;
    DWORD error = MeasureFile(file);
    return error == ERROR_SUCCESS ? FindVersionSection(*file, extent) : error;
  }

 private:
  KernelObject* Object;
};

// Copies the block into `data`, at most `length` bytes: the file may have
// changed since its size was asked, and a shorter buffer gets the start of
// the block, as the platform gives it.
BOOL DeliverBlock(DWORD error, const ReadOnlyFile& file, const SectionExtent& extent, DWORD length,
                  LPVOID data) {
  size_t count = extent.Size < length ? static_cast<size_t>(extent.Size) : length;
  if (error == ERROR_SUCCESS && !file.ReadAt(extent.Offset, data, count)) error = ERROR_READ_FAULT;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

PLATFORM_API DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  DWORD injected;
  if (FaultHit("GetFileVersionInfoSizeW", &injected)) {
    SetLastError(injected);
    return 0;
  }
  ReadOnlyFile file(-1);
  SectionExtent extent{};
  DWORD error = LocateVersionBlock(fileName, &file, &extent);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return static_cast<DWORD>(extent.Size);
}

PLATFORM_API BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data) {
  DWORD injected;
  if (FaultHit("GetFileVersionInfoW", &injected)) {
    SetLastError(injected);
    return FALSE;
  }
  if (data == nullptr || length == 0) {
    SetLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  ReadOnlyFile file(-1);
  SectionExtent extent{};
  DWORD error = LocateVersionBlock(fileName, &file, &extent);
  return DeliverBlock(error, file, extent, length, data);
}

PLATFORM_API DWORD GetFileVersionInfoSizeByHandle(HANDLE handle) {
  DWORD injected;
  if (FaultHit("GetFileVersionInfoSizeByHandle", &injected)) {
    SetLastError(injected);
    return 0;
  }
  HeldFile held(handle);
  ReadOnlyFile file(-1, false);
  SectionExtent extent{};
  DWORD error = held.Locate(&file, &extent);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return static_cast<DWORD>(extent.Size);
}

PLATFORM_API BOOL GetFileVersionInfoByHandle(HANDLE handle, DWORD length, LPVOID data) {
  DWORD injected;
  if (FaultHit("GetFileVersionInfoByHandle", &injected)) {
    SetLastError(injected);
    return FALSE;
  }
  if (data == nullptr || length == 0) {
    SetLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  HeldFile held(handle);
  ReadOnlyFile file(-1, false);
  SectionExtent extent{};
  DWORD error = held.Locate(&file, &extent);
  return DeliverBlock(error, file, extent, length, data);
}
