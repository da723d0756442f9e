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
int FormatInto(char* text, const OwnerModuleText& module, const BlockHeader* header, int kind) {
  text[0] = '\0';
  if (module.Path == nullptr || header == nullptr) return 0;
  // The resolver leaves NUL-terminated texts; only their first bytes need
  // clearing.
  char function[kPathSize];
  char file[kPathSize];
  function[0] = '\0';
  file[0] = '\0';
  const CallSiteText site = NameCallSite(header->Owner, function, file);
  return WriteRecordText(text, TextPiece{module.Name, module.NameLength}, header, kind, site);
}

}  // namespace

void ReportBlock(BlockHeader* header, int kind) {
  if (header == nullptr) return;
  // One record at a time: the image, the text line and the debugger copy of
  // one block stay together, and the file handles and the module-name cache
  // are not raced by other reporting threads.
  ReportLockScope lock;
  FlushUnlessBatched flush;
  const OwnerModuleText module = OwnerModule(header->Owner);
  if (!ReportFilesSet() && !OpenReportFiles(module.Path, ActiveCollector.load() != nullptr)) return;
  // The image goes to the report buffers first, so a record that cannot be
  // formatted still leaves its image in the binary file. The text is made
  // in place, in the text file's buffer (on the stack when that file is not
  // open), the same text FormatRecord would hand out, and is sent to the
  // debugger from there.
  char* place = BeginRecord(header);
  char spare[kRecordSize];
  char* text = place != nullptr ? place : spare;
  const int length = FormatInto(text, module, header, kind);
  EndRecord(place != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
  if (length >= 0) DebugWhole(text, static_cast<std::size_t>(length));
}

ReportBatch::ReportBatch() { ++BatchDepth; }

ReportBatch::~ReportBatch() {
  if (--BatchDepth == 0) FlushReportFiles();
}

char* FormatRecord(const char* modulePath, const BlockHeader* header, int kind) {
  const OwnerModuleText module = ModuleText(modulePath);
  // malloc and memset rather than calloc: the run-time heap serves a block
  // freed by the previous record from its per-thread cache only to malloc.
  char* text = static_cast<char*>(std::malloc(kRecordSize));
  if (text == nullptr) return nullptr;
  std::memset(text, 0, kRecordSize);
  if (FormatInto(text, module, header, kind) < 0) {
    std::free(text);
    return nullptr;
  }
  return text;
}
