// Building the JSON document with nlohmann-json (keys in insertion order,
// so the document reads in the order the schema lists them).
#include "json_view.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "call_sites.h"
#include "text_view.h"

namespace report_reader {

namespace {

using Json = nlohmann::ordered_json;

// Addresses as hexadecimal text: 64-bit numbers do not survive every JSON
// reader.
std::string Address(const void* address) {
  // "0x", at most 16 digits and the terminator take 19 bytes, so 24 holds every 64-bit address. A
  // null address prints as "0x0", not as JSON null.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

// A missing text becomes null while an empty one stays "", so a reader of the JSON can tell the
// two apart.
Json OrNull(const std::string* text) { return text != nullptr ? Json(*text) : Json(nullptr); }

// The tail guard's bytes are not in the image: only the tracker's verdict
// (the Overrun flag) and whether the block had a tail guard at all.
const char* TailGuardText(const BlockHeader& image) {
  // Absence is tested first, so an image with no tail guard says "none" even when its Overrun flag
  // is set; Record still prints the flag itself beside this text.
  if (image.TailGuard == nullptr || image.TailGuardSize == 0) return "none";
  return image.Overrun != 0 ? "damaged" : "not flagged";
}

// An unread report gives null in place of the whole object, so that its counts are not mistaken
// for those of an empty text report.
Json TextReport(const Report& report) {
  if (!report.Read()) return nullptr;
  Json text;
  text["path"] = report.fromInput ? Json(nullptr) : Json(report.textPath);
  text["found"] = report.text.found;
  // Lines are all the kept lines and records only those that parsed as one, so paired <= records
  // <= lines.
  text["lines"] = report.text.lines.size();
  text["records"] = report.textRecords;
  text["paired"] = report.PairedRecords();
  text["cut"] = report.text.cut;
  return text;
}

Json File(const Report& report) {
  Json file;
  file["path"] = report.path;
  file["read"] = report.Read();
  file["error"] = report.Read() ? Json(nullptr) : Json(report.error);
  file["complete"] = report.Complete();
  // Error and incomplete are never both set: an unread report has only the error, a read one that
  // is cut or out of step has only this text, and a complete one has null in both.
  file["incomplete"] =
      report.Read() && !report.Complete() ? Json(report.IncompleteText()) : Json(nullptr);
  file["records"] = report.images.size();
  file["cutImageBytes"] = report.cutImageBytes;
  file["textReport"] = TextReport(report);
  // The array is made before the loop, so a report without such records shows [] and not null.
  file["recordsWithoutImage"] = Json::array();
  for (const size_t line : report.unpairedRecords) {
    // An unpaired record is kept as its index into text.lines, which works because PairText stores
    // exactly one fields entry per line.
    file["recordsWithoutImage"].push_back(report.text.lines[line]);
  }
  return file;
}

// The two numbers count differently: "report" is the 0-based index into files[], "image" is
// 1-based, so the first image of the first report is report 0, image 1.
Json Record(const Report& report, size_t reportIndex, size_t i) {
  const BlockHeader& image = report.images[i];
  // Null when no text record was paired with this image. The five fields taken from the record
  // then become null together, while the rest below still comes from the image.
  const RecordFields* fields = report.FieldsOf(i);
  Json record;
  record["report"] = reportIndex;
  record["image"] = i + 1;
  record["kind"] = fields != nullptr ? Json(fields->kind) : Json(nullptr);
  record["module"] = fields != nullptr ? Json(fields->module) : Json(nullptr);
  record["function"] = fields != nullptr ? Json(fields->function) : Json(nullptr);
  record["file"] = fields != nullptr ? Json(fields->file) : Json(nullptr);
  record["line"] = fields != nullptr ? Json(fields->line) : Json(nullptr);
  record["id"] = image.Id;
  record["size"] = image.Size;
  record["form"] = image.ArrayForm != 0 ? "new[]" : "new";
  record["owner"] = Address(image.Owner);
  record["userAddress"] = Address(image.UserData);
  record["rawAddress"] = Address(image.RawBlock);
  // nlohmann-json turns a braced list into an object only when each element is a pair that starts
  // with a string. An element of another shape here would turn the whole value into an array.
  record["headGuard"] = {{"size", image.HeadGuardSize},
                         {"state", HeadGuardText(HeadGuardOf(image))},
                         {"underrun", image.Underrun != 0}};
  record["tailGuard"] = {{"size", image.TailGuardSize},
                         {"state", TailGuardText(image)},
                         {"overrun", image.Overrun != 0}};
  record["releasedAfterTeardown"] = image.ReleasedAfterTeardown != 0;
  record["text"] = OrNull(report.LineOf(i));
  return record;
}

Json Group(const CallSite& site) {
  // An empty kind marks the site of images without a record. ParseRecord accepts only three
  // non-empty kinds, so no real site can be taken for it.
  const bool recorded = !site.kind.empty();
  Json group;
  group["kind"] = recorded ? Json(site.kind) : Json(nullptr);
  group["module"] = recorded ? Json(site.module) : Json(nullptr);
  group["function"] = recorded ? Json(site.function) : Json(nullptr);
  group["file"] = recorded ? Json(site.file) : Json(nullptr);
  group["line"] = recorded ? Json(site.line) : Json(nullptr);
  group["count"] = site.count;
  group["bytes"] = site.bytes;
  return group;
}

}  // namespace

std::string JsonDocument(const ReportSet& set) {
  Json document;
  document["schemaVersion"] = kJsonSchemaVersion;
  document["files"] = Json::array();
  document["records"] = Json::array();
  // Each report adds exactly one files[] entry in set order, which is what makes r a valid index
  // for its records. An unread report has no images, so it adds a file entry and no record.
  for (size_t r = 0; r < set.reports.size(); ++r) {
    const Report& report = set.reports[r];
    document["files"].push_back(File(report));
    for (size_t i = 0; i < report.images.size(); ++i) {
      document["records"].push_back(Record(report, r, i));
    }
  }
  document["groups"] = Json::array();
  for (const CallSite& site : GroupByCallSite(set)) document["groups"].push_back(Group(site));
  const Totals totals = CountTotals(set);
  document["totals"] = {{"files", totals.files},
                        {"unreadableFiles", totals.unreadable},
                        {"incompleteFiles", totals.incomplete},
                        {"records", totals.records},
                        {"bytes", totals.bytes},
                        {"guardViolations", totals.guardViolations},
                        {"releasedAfterTeardown", totals.releasedAfterTeardown},
                        {"recordsWithoutImage", totals.recordsWithoutImage}};
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace report_reader
