// The debug-help wrapper that turns a return address into function, file
// and line.
#include "tracker/symbol_resolver.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/strings.h"
#include "platform/symbols.h"
#include "platform/sync.h"
#include "tracker/format_bounded.h"
#include "tracker/report_lock.h"

HANDLE SymbolProcess = nullptr;

// The share is a reserved, never-resolving name (.invalid), so appending
// the entry can never make the handler reach a real server by accident;
// a site that runs its own symbol server replaces it here.
const char kBuiltInSymbolServer[] = "srv*c:\\localsymbols*\\\\symbols.invalid\\symbols";

namespace {

// Goes into SizeOfStruct, which tells the debug-help library the layout of the record. Together
// with kMaxNameLength it needs 2088 bytes, well within the 4088 of SymbolBuffer.
constexpr uint32_t kSymbolInfoSize = 88;
constexpr uint32_t kMaxNameLength = 2000;
constexpr DWORD kAddedOptions = SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_DEBUG;

// SYMBOL_INFO holds 64-bit fields, hence the alignment. The contents are valid only while the
// report lock is held.
alignas(8) unsigned char SymbolBuffer[kSymbolBufferSize];

// The caller holds the report lock. SymCleanup comes before CloseHandle because the handle
// identifies the symbol session; the null lets a later Resolve open a new one.
void CloseSymbolHandler() {
  if (SymbolProcess == nullptr) return;
  SymCleanup(SymbolProcess);
  CloseHandle(SymbolProcess);
  SymbolProcess = nullptr;
}

// Copies `text` with its NUL when it has 1 to 259 characters; otherwise the
// destination keeps what it held.
void CopyNameIfItFits(char* dest, const char* text) {
  if (text == nullptr) return;
  // The bounded count rejects 260 characters or more before strcpy_s, which would otherwise treat
  // the overlong text as an error instead of leaving the destination alone.
  const std::size_t length = strnlen(text, kSymbolTextSize);
  if (length == 0 || length >= kSymbolTextSize) return;
  strcpy_s(dest, kSymbolTextSize, text);
}

}  // namespace

// Other resolver objects lose the handler too, along with any path entries appended to it. Their
// next Resolve opens it again, but AppendSymbolPath fails until then.
SymbolResolver::~SymbolResolver() {
  ReportLockScope lock;
  CloseSymbolHandler();
}

SymbolResolver* SymbolResolver::Create() {
  void* memory = std::malloc(sizeof(SymbolResolver));
  return memory == nullptr ? nullptr : new (memory) SymbolResolver();
}

void SymbolResolver::Destroy(SymbolResolver* resolver) {
  if (resolver == nullptr) return;
  // The object was built by placement new in malloc'd memory, so it is destroyed by hand and
  // freed; a delete expression would pass the memory to operator delete.
  resolver->~SymbolResolver();
  std::free(resolver);
}

bool SymbolResolver::OpenSymbolHandler() {
  ReportLockScope lock;
  if (SymbolProcess != nullptr) return false;
  // Set before SymInitialize, which already enumerates the loaded modules, so that deferred
  // loading applies to them.
  SymSetOptions(SymGetOptions() | kAddedOptions);
  SymbolProcess = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  if (SymbolProcess == nullptr) return false;
  if (SymInitialize(SymbolProcess, nullptr, TRUE)) return true;
  // Resetting the handle after a failed start lets the next call try again.
  CloseHandle(SymbolProcess);
  SymbolProcess = nullptr;
  return false;
}

bool SymbolResolver::Resolve(uint64_t address, char* function, std::size_t functionCapacity,
                             char* file, std::size_t fileCapacity, uint32_t* line) {
  (void)functionCapacity;  // every copy is bounded by 260 whatever is said
  (void)fileCapacity;
  ReportLockScope lock;
  // The return value is no use here, because false also means already open; the handle tested next
  // tells whether lookups can run.
  if (SymbolProcess == nullptr) OpenSymbolHandler();
  if (SymbolProcess == nullptr) return false;
  if (file == nullptr || function == nullptr || line == nullptr) return false;

  std::memset(SymbolBuffer, 0, sizeof SymbolBuffer);
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(SymbolBuffer);
  symbol->SizeOfStruct = kSymbolInfoSize;
  symbol->MaxNameLen = kMaxNameLength;
  *line = 0;
  // Only `file` and `line` are cleared. `function` keeps its incoming text when no fitting name is
  // found, so the caller must pass a terminated string, best an empty one.
  file[0] = '\0';

  DWORD64 displacement = 0;
  if (!SymFromAddr(SymbolProcess, address, &displacement, symbol)) return false;
  CopyNameIfItFits(function, symbol->Name);

  IMAGEHLP_LINE64 record;
  std::memset(&record, 0, sizeof record);
  record.SizeOfStruct = sizeof record;
  DWORD lineDisplacement = 0;
  // Without line information the result is false, yet a function name already copied stays usable.
  if (SymGetLineFromAddr64(SymbolProcess, address, &lineDisplacement, &record)) {
    *line = record.LineNumber;
    CopyNameIfItFits(file, record.FileName);
  }
  return function[0] != '\0' && file[0] != '\0' && *line != 0;
}

bool SymbolResolver::AppendSymbolPath(const char* entry) {
  ReportLockScope lock;
  if (SymbolProcess == nullptr || entry == nullptr) return false;
  char* result = static_cast<char*>(std::malloc(kSymbolPathSize));
  char* current = static_cast<char*>(std::malloc(kSymbolPathSize));
  bool changed = false;
  // The new path is set only after it was read and joined whole; on any failure the handler keeps
  // the old one.
  if (result != nullptr && current != nullptr &&
      SymGetSearchPath(SymbolProcess, current, kSymbolPathSize) &&
      FormatBounded(result, kSymbolPathSize, "%s;%s", current, entry) == S_OK) {
    changed = SymSetSearchPath(SymbolProcess, result) != FALSE;
  }
  std::free(current);
  std::free(result);
  return changed;
}

bool SymbolResolver::AppendBuiltInSymbolServer() {
  ReportLockScope lock;
  // The nested call takes the report lock again, which works because the lock is recursive.
  return SymbolProcess != nullptr && AppendSymbolPath(kBuiltInSymbolServer);
}

bool SymbolResolver::ReadSymbolPath(char** pathOut) {
  ReportLockScope lock;
  // The caller must set *pathOut to null first, and frees the text after a true result; on failure
  // it stays null.
  if (pathOut == nullptr || *pathOut != nullptr || SymbolProcess == nullptr) return false;
  char* buffer = static_cast<char*>(std::malloc(kSymbolPathSize));
  if (buffer == nullptr) return false;
  if (!SymGetSearchPath(SymbolProcess, buffer, kSymbolPathSize)) {
    std::free(buffer);
    return false;
  }
  *pathOut = buffer;
  return true;
}

bool SymbolResolver::WriteSymbolPath(const char* path) {
  ReportLockScope lock;
  return SymbolProcess != nullptr && path != nullptr && SymSetSearchPath(SymbolProcess, path);
}
