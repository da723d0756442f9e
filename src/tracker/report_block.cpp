// ReportBlock and FormatRecord: a block's module and call site named, its
// record written by the record writer, image and record to the files.
#include "tracker/report_block.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tracker/call_sites.h"
#include "tracker/collector_state.h"
#include "tracker/module_names.h"
#include "tracker/report_files.h"

namespace {

// Open ReportBatch scopes; touched under the report lock only.
unsigned BatchDepth = 0;

// Flushes the report buffers when the record's scope ends outside a batch,
// on every way out of ReportBlock.
class FlushUnlessBatched {
 public:
  FlushUnlessBatched() = default;
  ~FlushUnlessBatched() {
    if (BatchDepth == 0) FlushReportFiles();
  }
  FlushUnlessBatched(const FlushUnlessBatched&) = delete;
  FlushUnlessBatched& operator=(const FlushUnlessBatched&) = delete;
};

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
  const CallSiteText site = NameCallSite(header->Owner, function, file);
  const char* module = FileNamePart(modulePath);
  if (module == nullptr) module = modulePath;  // a bare name is its own file name
  return WriteRecordText(text, module, header, kind, site);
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
  if (!OpenReportFiles(path, ActiveCollector.load() != nullptr)) return;
  // The record goes to the file and the debugger and is gone: it is made on
  // the stack, the same text FormatRecord would hand out. A record that
  // cannot be formatted still leaves its image in the binary file.
  char text[kRecordSize];
  const int length = FormatInto(text, path, header, kind);
  if (length < 0) {
    WriteRecordImageAndText(header, nullptr, 0);
    return;
  }
  WriteRecordImageAndText(header, text, static_cast<std::size_t>(length));
  DebugWhole(text, static_cast<std::size_t>(length));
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
