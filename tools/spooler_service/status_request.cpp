// Building the status document from the port table, the counters and the
// replacement's state. Nothing here waits for a document or a replacement.
#include "status_request.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

namespace spooler_service {
namespace {

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// UTC in whole seconds, such as "2025-01-31T08:15:02Z": 20 characters and the NUL, which the
// buffer holds with room to spare.
std::string IsoTime(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Both times come from the steady clock, so a system clock set meanwhile does not distort the age;
// 1500 ms gives 1.5.
double SecondsSince(Steady::time_point since, Steady::time_point now) {
  return std::chrono::duration<double>(now - since).count();
}

// The key by which PortsOf compares port names. The cast is needed because tolower is undefined
// for negative values, which bytes above 0x7f have where char is signed.
std::string Lower(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Null, not an empty object, marks a port with nothing printing; WritePorts tells idle from
// printing by it.
json DocumentOf(const PortView& port, Steady::time_point now) {
  if (!port.Printing) return nullptr;
  return json{{"job", port.Document.JobId},
              {"document", port.Document.Document},
              {"user", port.Document.User},
              {"printer", port.Document.Printer},
              {"client", port.Document.Client},
              {"bytes", port.Written},
              {"seconds", SecondsSince(port.Document.Since, now)}};
}

// The monitor's ports, with what the service knows of each; names that
// only the port table knows (a document on a port being deleted) follow.
json PortsOf(const std::vector<PortView>& views, const std::vector<std::string>& monitorPorts,
             Steady::time_point now) {
  // An explicit array, so that no ports give [] and not null.
  json ports = json::array();
  std::vector<bool> shown(views.size(), false);
  auto entry = [&](const std::string& name, const PortView* view) {
    // A port the table does not know has a null view and still gets all four fields: not open, 0
    // waiting, no document.
    return json{{"name", name},
                {"open", view != nullptr && view->Open},
                {"waiting", view != nullptr ? view->Waiting : 0},
                {"document", view != nullptr ? DocumentOf(*view, now) : json(nullptr)}};
  };
  for (const std::string& name : monitorPorts) {
    const PortView* match = nullptr;
    for (size_t i = 0; i < views.size(); ++i) {
      // Names match without regard to case, so "Port1" and "PORT1" are one port, listed in the
      // monitor's spelling. The mark keeps a matched view out of the second loop.
      if (Lower(views[i].Name) == Lower(name)) {
        match = &views[i];
        shown[i] = true;
      }
    }
    ports.push_back(entry(name, match));
  }
  for (size_t i = 0; i < views.size(); ++i) {
    // A leftover view without a document is dropped.
    if (!shown[i] && views[i].Printing) ports.push_back(entry(views[i].Name, &views[i]));
  }
  return ports;
}

// What a waiting replacement waits for: the documents in progress.
json WaitsFor(const std::vector<PortView>& views) {
  // Empty when no port prints; WriteReplacement reads that as waiting for another replacement.
  json documents = json::array();
  for (const PortView& view : views) {
    if (!view.Printing) continue;
    documents.push_back(json{{"port", view.Name}, {"job", view.Document.JobId}});
  }
  return documents;
}

json ReplacementOf(const StatsSnapshot& stats, const std::vector<PortView>& views,
                   Steady::time_point now) {
  json pending = json::array();
  for (const PendingReplacement& asked : stats.Pending) {
    // Several requests can wait at once, and each waiting one lists the same documents, as they
    // come from one port snapshot. A running one gets an empty list: its wait is over.
    pending.push_back(json{{"file", asked.File},
                           {"version", asked.Offered},
                           {"asked_by", asked.AskedBy},
                           {"asked_at", IsoTime(asked.SinceWall)},
                           {"state", asked.Running ? "running" : "waiting"},
                           {"seconds", SecondsSince(asked.Since, now)},
                           {"waits_for", asked.Running ? json::array() : WaitsFor(views)}});
  }
  // Stays null until the first replacement has been answered.
  json last = nullptr;
  if (stats.LastReplacement) {
    last = json{{"outcome", stats.LastReplacement->Text},
                {"file", stats.LastReplacement->File},
                {"asked_by", stats.LastReplacement->AskedBy},
                {"at", IsoTime(stats.LastReplacement->At)}};
  }
  return json{{"pending", pending}, {"last", last}};
}

}  // namespace

std::string StatusDocument(ServiceContext& context, const std::vector<std::string>& monitorPorts,
                           const std::string& monitorSays) {
  const Steady::time_point now = Steady::now();
  // Asked before the snapshots, since this call may read the monitor's file and the snapshots
  // would grow old during the read.
  const std::string version = context.Stats.MonitorVersion(context.MonitorFile);
  // The two snapshots are separate moments: a document that starts or ends between them may show
  // in one and not in the other.
  const StatsSnapshot stats = context.Stats.Snapshot();
  const std::vector<PortView> views = context.Ports.Snapshot();
  json status;
  status["service"] = json{{"pid", static_cast<long long>(getpid())},
                           {"started", IsoTime(stats.StartedWall)},
                           {"uptime_seconds", SecondsSince(stats.Started, now)}};
  // The version is the one kept in the counters' object, the report is the monitor's own text, so
  // the two can differ. An empty report becomes null, and the text view leaves it out.
  status["monitor"] = json{{"file", context.MonitorFile},
                           {"version", version},
                           {"reports", monitorSays.empty() ? json(nullptr) : json(monitorSays)}};
  status["ports"] = PortsOf(views, monitorPorts, now);
  status["replacement"] = ReplacementOf(stats, views, now);
  // WriteCounters looks these keys up with at(), so one renamed or dropped here makes the text
  // status fail as a whole.
  status["counters"] = json{{"jobs", stats.Jobs},
                            {"printed", stats.Printed},
                            {"failures", stats.Failures},
                            {"cancelled", stats.Cancelled},
                            {"bytes", stats.Bytes},
                            {"already_printed", stats.AlreadyPrinted},
                            {"turned_away", stats.TurnedAway},
                            {"replacements", stats.Replacements},
                            {"replacements_asked", stats.ReplacementsAsked}};
  // Names and titles come from clients and need not be UTF-8: bad bytes
  // are replaced, so the document is always valid JSON.
  return status.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace spooler_service
