// The status document rendered for people and for scripts.
#include "status_view.h"

#include <cinttypes>
#include <nlohmann/json.hpp>
#include <sstream>

namespace spooler_service {
namespace {

using json = nlohmann::json;

// Shows at most two units and cuts the rest: 59.9 gives "59 s", 3725 gives "1 h 2 min" (3725 %
// 3600 = 125, 125 / 60 = 2) and 90061 gives "1 d 1 h".
std::string Duration(double seconds) {
  const auto whole = static_cast<long long>(seconds);
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  if (whole < 86400) {
    return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
  }
  return std::to_string(whole / 86400) + " d " + std::to_string(whole % 86400 / 3600) + " h";
}

// at() throws for a missing field and get() for one it cannot convert; both end in the catch of
// WriteStatusText, so nothing is tested here.
std::string DocumentLine(const json& document) {
  std::ostringstream line;
  line << "printing job " << document.at("job").get<uint64_t>() << " (document "
       << document.at("document").get<uint64_t>() << ") of " << document.at("user").get<std::string>()
       << " on printer \"" << document.at("printer").get<std::string>() << "\" from "
       << document.at("client").get<std::string>() << ": " << document.at("bytes").get<uint64_t>()
       << " bytes so far, " << Duration(document.at("seconds").get<double>());
  return line.str();
}

void WritePorts(const json& ports, std::ostringstream& out) {
  out << "ports: " << ports.size() << "\n";
  for (const json& port : ports) {
    out << "  " << port.at("name").get<std::string>() << ": ";
    const json& document = port.at("document");
    out << (document.is_null() ? std::string(port.at("open").get<bool>() ? "idle (open)" : "idle")
                               : DocumentLine(document));
    const int waiting = port.at("waiting").get<int>();
    if (waiting > 0) out << "; " << waiting << " more waiting";
    out << "\n";
  }
}

void WriteReplacement(const json& replacement, std::ostringstream& out) {
  const json& pending = replacement.at("pending");
  if (pending.empty()) out << "replacement: none pending\n";
  for (const json& asked : pending) {
    out << "replacement: " << asked.at("file").get<std::string>() << " ("
        << asked.at("version").get<std::string>() << "), asked by "
        << asked.at("asked_by").get<std::string>() << " "
        << Duration(asked.at("seconds").get<double>()) << " ago, ";
    // A running replacement waits for nothing, so its line ends before waits_for is read.
    if (asked.at("state").get<std::string>() == "running") {
      out << "running now\n";
      continue;
    }
    const json& documents = asked.at("waits_for");
    // Replacements run one at a time, so with no document in progress the wait is put down to
    // another replacement.
    if (documents.empty()) {
      out << "waiting for another replacement to end\n";
      continue;
    }
    // Two documents give, for example, "waiting for 2 document(s) in progress: A job 7 B job 9".
    out << "waiting for " << documents.size() << " document(s) in progress:";
    for (const json& document : documents) {
      out << " " << document.at("port").get<std::string>() << " job "
          << document.at("job").get<uint64_t>();
    }
    out << "\n";
  }
  const json& last = replacement.at("last");
  // The service sends null until a replacement has been answered; an answered one appears here
  // whether or not it was made.
  if (last.is_null()) {
    out << "last replacement: none since the start\n";
  } else {
    out << "last replacement: " << last.at("outcome").get<std::string>() << " ("
        << last.at("file").get<std::string>() << ", asked by "
        << last.at("asked_by").get<std::string>() << ", at " << last.at("at").get<std::string>()
        << ")\n";
  }
}

void WriteCounters(const json& counters, std::ostringstream& out) {
  auto count = [&](const char* key) { return counters.at(key).get<uint64_t>(); };
  // The three numbers in brackets add up to the jobs, and the retried and turned away ones stand
  // outside: 5 jobs can be 3 printed, 1 failed and 1 cancelled, beside 2 turned away.
  out << "since the start: " << count("jobs") << " job(s) (" << count("printed") << " printed, "
      << count("failures") << " failed, " << count("cancelled") << " cancelled), "
      << count("bytes") << " bytes; " << count("already_printed")
      << " retried job(s) answered as printed before, " << count("turned_away")
      << " turned away to retry later; " << count("replacements") << " replacement(s) made of "
      << count("replacements_asked") << " asked\n";
}

}  // namespace

bool WriteStatusText(const std::string& document, std::FILE* out, std::string& error) {
  // Gathered in memory first, so that a field found missing halfway through leaves `out`
  // untouched.
  std::ostringstream text;
  try {
    const json status = json::parse(document);
    // These are references into `status`, valid only within this block.
    const json& service = status.at("service");
    const json& monitor = status.at("monitor");
    text << "service: pid " << service.at("pid").get<long long>() << ", up "
         << Duration(service.at("uptime_seconds").get<double>()) << " (since "
         << service.at("started").get<std::string>() << ")\n";
    text << "monitor: version " << monitor.at("version").get<std::string>();
    if (!monitor.at("reports").is_null()) {
      text << " (the monitor reports \"" << monitor.at("reports").get<std::string>() << "\")";
    }
    text << ", file " << monitor.at("file").get<std::string>() << "\n";
    WritePorts(status.at("ports"), text);
    WriteReplacement(status.at("replacement"), text);
    WriteCounters(status.at("counters"), text);
  } catch (const json::exception& failure) {
    // One handler takes broken JSON, a missing field and a wrong type, as the library derives all
    // of them from json::exception; what() tells which it was.
    error = std::string("the service's status is unreadable: ") + failure.what();
    return false;
  }
  std::fputs(text.str().c_str(), out);
  return true;
}

bool WriteStatusJson(const std::string& document, std::FILE* out, std::string& error) {
  // With false as the third argument the parser returns a discarded value and does not throw.
  // Fields are not looked at, so any valid JSON passes, also a status with fields this program
  // does not know.
  json status = json::parse(document, nullptr, false);
  if (status.is_discarded()) {
    error = "the service's status is no JSON";
    return false;
  }
  // The library keeps an object's fields sorted by name, so they come out alphabetically and not
  // in the order the service set them. dump ends without a newline, hence the added one.
  std::fputs((status.dump(2) + "\n").c_str(), out);
  return true;
}

}  // namespace spooler_service
