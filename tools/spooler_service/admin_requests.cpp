// Administrative requests: the port list, adding, deleting and asking for a
// port, the monitor's version, the replacement of the monitor and the
// status.
//
// Root and the service's own user administer; everybody else may only
// ask and list. Access is decided from the peer's credentials before any
// path the request names is looked at: a refused request touches no file,
// so a FIFO or another user's file named in it is never opened. Requests
// that the monitor answers through a configuration (Xcv) handle still get
// a handle of their own, opened with the peer's right, so the monitor
// (and the shim, for a replacement) refuses by itself too.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "host_text.h"
#include "monitor_file.h"
#include "platform/errors.h"
#include "platform/spooler.h"
#include "service_context.h"
#include "status_request.h"
#include "trusted_path.h"

namespace spooler_service {
namespace {

using spooler_wire::Answer;
using spooler_wire::Frame;
using spooler_wire::Kind;
using spooler_wire::Outcome;
using spooler_wire::PayloadReader;

constexpr DWORD kMaxEnumBytes = 1024 * 1024;
constexpr DWORD kXcvOutputBytes = 1024;

struct XcvOutcome {
  bool Opened = false;
  DWORD OpenError = 0;
  DWORD Result = 0;
  DWORD LastError = 0;  // right after the data call, before the close
  std::vector<BYTE> Output;
  DWORD Needed = 0;
};

// Opens a configuration handle on the monitor itself with the peer's
// right, makes one data call and closes the handle again.
XcvOutcome XcvCall(ServiceContext& context, const Peer& peer, const char16_t* dataName,
                   const std::u16string* input) {
  XcvOutcome outcome;
  MONITOR2* table = context.Session.Table();
  if (table->pfnXcvOpenPort == nullptr || table->pfnXcvDataPort == nullptr) {
    outcome.OpenError = ERROR_CALL_NOT_IMPLEMENTED;
    return outcome;
  }
  const ACCESS_MASK access = peer.Admin ? SERVER_ACCESS_ADMINISTER : SERVER_ACCESS_ENUMERATE;
  HANDLE xcv = nullptr;
  SetLastError(0);
  if (table->pfnXcvOpenPort(context.Session.Monitor(), nullptr, access, &xcv) != TRUE) {
    outcome.OpenError = GetLastError();
    return outcome;
  }
  outcome.Opened = true;
  std::vector<BYTE> in;
  if (input != nullptr) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(input->c_str());
    in.assign(bytes, bytes + (input->size() + 1) * sizeof(char16_t));
  }
  outcome.Output.assign(kXcvOutputBytes, 0);
  SetLastError(0);
  outcome.Result = table->pfnXcvDataPort(xcv, dataName, in.empty() ? nullptr : in.data(),
                                         static_cast<DWORD>(in.size()), outcome.Output.data(),
                                         kXcvOutputBytes, &outcome.Needed);
  outcome.LastError = GetLastError();
  if (table->pfnXcvClosePort != nullptr) table->pfnXcvClosePort(xcv);
  return outcome;
}

// The answer for an Xcv call whose success needs no further words.
Answer FromXcv(const XcvOutcome& outcome, const std::string& dataName, const std::string& done) {
  Answer answer;
  if (!outcome.Opened) {
    answer.Result = Outcome::Failed;
    answer.Call = "XcvOpenPort";
    answer.Error = outcome.OpenError;
    answer.Message = "failed: XcvOpenPort: " + ErrorWords(outcome.OpenError);
  } else if (outcome.Result == ERROR_ACCESS_DENIED) {
    answer.Result = Outcome::Refused;
    answer.Error = outcome.Result;
    answer.Message = "refused: access denied";
  } else if (outcome.Result != ERROR_SUCCESS) {
    answer.Result = Outcome::Failed;
    answer.Call = "XcvDataPort " + dataName;
    answer.Error = outcome.Result;
    answer.Message = "failed: " + ErrorWords(outcome.Result);
  } else {
    answer.Message = done;
  }
  return answer;
}

Answer BadRequest(const std::string& why) {
  Answer answer;
  answer.Result = Outcome::BadRequest;
  answer.Message = "malformed request: " + why;
  return answer;
}

// The refusal of a request that needs the right to administer.
Answer NotAdministrator(const char* what) {
  Answer answer;
  answer.Result = Outcome::Refused;
  answer.Error = ERROR_ACCESS_DENIED;
  answer.Message = std::string("refused: access denied: only root and the service's own user may ") +
                   what;
  return answer;
}

Answer Refused(const std::string& why) {
  Answer answer;
  answer.Result = Outcome::Refused;
  answer.Message = "refused: " + why;
  return answer;
}

// A text inside the enumeration buffer, or false when it points elsewhere
// or is not terminated inside it.
bool BufferText(const std::vector<BYTE>& buffer, const WCHAR* text, std::string& out) {
  const BYTE* begin = buffer.data();
  const BYTE* end = begin + buffer.size();
  const BYTE* at = reinterpret_cast<const BYTE*>(text);
  if (text == nullptr) {
    out.clear();
    return true;
  }
  if (at < begin || at >= end) return false;
  std::u16string value;
  for (const BYTE* p = at; p + 1 < end; p += 2) {
    char16_t c;
    std::memcpy(&c, p, sizeof(c));
    if (c == 0) {
      out = spooler_host::Narrow(value);
      return true;
    }
    value.push_back(c);
  }
  return false;
}

Answer PortList(ServiceContext& context, uint32_t level) {
  Answer answer;
  MONITOR2* table = context.Session.Table();
  if (table->pfnEnumPorts == nullptr) {
    answer.Result = Outcome::Failed;
    answer.Call = "EnumPorts";
    answer.Error = ERROR_CALL_NOT_IMPLEMENTED;
    answer.Message = "failed: EnumPorts: " + ErrorWords(ERROR_CALL_NOT_IMPLEMENTED);
    return answer;
  }
  // As a spooler does: ask for the size, then fetch; again if ports were
  // added in between.
  std::vector<BYTE> buffer;
  DWORD count = 0;
  for (int attempt = 0;; ++attempt) {
    DWORD needed = 0;
    count = 0;
    SetLastError(0);
    BOOL ok = table->pfnEnumPorts(context.Session.Monitor(), nullptr, level,
                                  buffer.empty() ? nullptr : buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &needed, &count);
    if (ok) break;
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size() || needed > kMaxEnumBytes ||
        attempt == 3) {
      answer.Result = Outcome::Failed;
      answer.Call = "EnumPorts";
      answer.Error = error;
      answer.Message = "failed: EnumPorts: " + ErrorWords(error);
      return answer;
    }
    buffer.assign(needed, 0);
  }
  const size_t recordBytes = level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W);
  if (static_cast<size_t>(count) * recordBytes > buffer.size()) {
    answer.Result = Outcome::Failed;
    answer.Call = "EnumPorts";
    answer.Message = "failed: EnumPorts returned more records than its buffer holds";
    return answer;
  }
  for (DWORD i = 0; i < count; ++i) {
    spooler_wire::PortEntry entry;
    bool good;
    if (level == 1) {
      PORT_INFO_1W record;
      std::memcpy(&record, buffer.data() + i * recordBytes, sizeof(record));
      good = BufferText(buffer, record.pName, entry.Name);
    } else {
      PORT_INFO_2W record;
      std::memcpy(&record, buffer.data() + i * recordBytes, sizeof(record));
      good = BufferText(buffer, record.pPortName, entry.Name) &&
             BufferText(buffer, record.pMonitorName, entry.Monitor) &&
             BufferText(buffer, record.pDescription, entry.Description);
      entry.Type = record.fPortType;
    }
    if (!good) {
      answer.Result = Outcome::Failed;
      answer.Call = "EnumPorts";
      answer.Ports.clear();
      answer.Message = "failed: EnumPorts returned a text outside its buffer";
      return answer;
    }
    answer.Ports.push_back(entry);
  }
  answer.Message = std::to_string(count) + " port(s)";
  if (answer.Ports.size() > spooler_wire::kMaxPortEntries) {
    answer.Ports.resize(spooler_wire::kMaxPortEntries);
    answer.Message += ", the first " + std::to_string(spooler_wire::kMaxPortEntries) + " listed";
  }
  return answer;
}

Answer ListPorts(ServiceContext& context, const Frame& request) {
  PayloadReader in(request.Payload);
  uint32_t level = 0;
  if (!in.U32(level) || !in.Done()) return BadRequest("ports needs a level");
  if (level != 1 && level != 2) return BadRequest("ports level must be 1 or 2");
  return PortList(context, level);
}

// A port name that can be a directory's name below <state>/ports.
bool UsableAsDirectoryName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  }
  return true;
}

// The port's directory, trusted (or made, 0750) before the monitor is
// told of it; "" with the refusal in `answer`. A directory named by the
// request is created with what is missing of it; without one the port
// gets <state>/ports/<name>.
std::string PortDirectory(ServiceContext& context, const std::string& name,
                          const std::string& named, Answer& answer) {
  std::string directory = named;
  if (directory.empty()) {
    if (context.Settings.StateDirectory.empty()) {
      answer = BadRequest("addport needs a directory: the service keeps no state directory");
      return "";
    }
    if (!UsableAsDirectoryName(name)) {
      answer = BadRequest("the port name \"" + name + "\" cannot name a directory below " +
                          context.Settings.StateDirectory +
                          "/ports (no '/', '.' or '..'); name a directory for it");
      return "";
    }
    directory = context.Settings.StateDirectory + "/ports/" + name;
  } else if (directory[0] != '/') {
    answer = BadRequest("addport needs an absolute directory (\"" + directory +
                        "\" is relative)");
    return "";
  }
  std::string why;
  const int fd = MakeTrustedDirectory(directory, 0750, why);
  if (fd < 0) {
    answer = Refused("the port's directory cannot be trusted: " + why);
    return "";
  }
  close(fd);
  return directory;
}

Answer AddPort(ServiceContext& context, const Peer& peer, const Frame& request) {
  PayloadReader in(request.Payload);
  std::string name;
  std::string named;
  if (!in.Text(name) || !in.Text(named) || !in.Done()) {
    return BadRequest("addport needs a name and a directory");
  }
  if (!peer.Admin) return NotAdministrator("add ports");
  if (name.empty() || name.find('|') != std::string::npos) {
    return BadRequest("addport needs a name without '|'");
  }
  Answer refusal;
  const std::string directory = PortDirectory(context, name, named, refusal);
  if (directory.empty()) return refusal;
  std::u16string entry = spooler_host::Wide(name + "|" + directory);
  return FromXcv(XcvCall(context, peer, u"AddPort", &entry), "AddPort",
                 "added: port " + name + ", directory " + directory);
}

Answer DeletePort(ServiceContext& context, const Peer& peer, const Frame& request) {
  PayloadReader in(request.Payload);
  std::string name;
  if (!in.Text(name) || !in.Done() || name.empty()) return BadRequest("deleteport needs a name");
  if (!peer.Admin) return NotAdministrator("delete ports");
  std::u16string wide = spooler_host::Wide(name);
  Answer answer =
      FromXcv(XcvCall(context, peer, u"DeletePort", &wide), "DeletePort", "deleted: port " + name);
  if (answer.Result == Outcome::Ok) {
    // The service's own handle on the port goes too, now or after the
    // document that holds it.
    if (PortSlot* slot = context.Ports.TakeIdle(name)) {
      if (slot->Handle != nullptr && context.Session.Table()->pfnClosePort(slot->Handle)) {
        slot->Handle = nullptr;
      }
      context.Ports.Release(slot);
    }
  }
  return answer;
}

Answer PortExists(ServiceContext& context, const Peer& peer, const Frame& request) {
  PayloadReader in(request.Payload);
  std::string name;
  if (!in.Text(name) || !in.Done() || name.empty()) return BadRequest("exists needs a name");
  std::u16string wide = spooler_host::Wide(name);
  XcvOutcome outcome = XcvCall(context, peer, u"PortExists", &wide);
  Answer answer = FromXcv(outcome, "PortExists", "");
  if (answer.Result != Outcome::Ok) return answer;
  DWORD exists = 0;
  if (outcome.Needed != sizeof(exists)) {
    answer.Result = Outcome::Failed;
    answer.Call = "XcvDataPort PortExists";
    answer.Message = "failed: the monitor's answer is no DWORD";
    return answer;
  }
  std::memcpy(&exists, outcome.Output.data(), sizeof(exists));
  answer.Bytes = exists != 0 ? 1 : 0;
  answer.Message = "port " + name + (exists != 0 ? " exists" : " does not exist");
  return answer;
}

// The monitor's own words for its version, when it has a "MonitorVersion"
// request that answers a text.
std::string MonitorSaysVersion(ServiceContext& context, const Peer& peer) {
  XcvOutcome outcome = XcvCall(context, peer, u"MonitorVersion", nullptr);
  if (!outcome.Opened || outcome.Result != ERROR_SUCCESS || outcome.Needed < 2 ||
      outcome.Needed > outcome.Output.size() || outcome.Needed % 2 != 0) {
    return "";
  }
  std::u16string text(outcome.Needed / 2, u'\0');
  std::memcpy(text.data(), outcome.Output.data(), outcome.Needed);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return spooler_host::Narrow(text);
}

Answer Version(ServiceContext& context, const Peer& peer, const Frame& request) {
  if (!request.Payload.empty()) return BadRequest("version takes nothing");
  Answer answer;
  const FileVersionNumber version = ReadFileVersionNumber(context.MonitorFile);
  const std::string says = MonitorSaysVersion(context, peer);
  answer.Message = version.Text() + " (file " + context.MonitorFile +
                   (says.empty() ? "" : "; the monitor reports \"" + says + "\"") + ")";
  answer.MonitorVersion = version.Text();
  return answer;
}

Answer NotReplaced(const std::string& why) {
  Answer answer;
  answer.Result = Outcome::NotReplaced;
  answer.Message = "not replaced: " + why;
  return answer;
}

// The offer before anything is held: an offer that cannot replace the
// running monitor is answered at once, so it never holds printing up.
// Empty when the replacement is due.
std::optional<Answer> RefuseOffer(const FileVersionNumber& offered,
                                  const FileVersionNumber& running) {
  if (!offered.Present) {
    return NotReplaced(std::string("the offered file ") + VersionProblemWords(offered.Problem));
  }
  if (running.Present && !offered.NewerThan(running)) {
    return NotReplaced("the offered file is not newer (" + offered.Text() + ", running " +
                       running.Text() + ")");
  }
  return std::nullopt;
}

// The replacement itself, between documents; the answer says what it did.
Answer Replace(ServiceContext& context, const Peer& peer, const std::string& path,
               const FileVersionNumber& before, uint64_t id) {
  OrderWait why = context.Order.BeginReplacement(context.Settings.ReplacementWait.Get());
  if (why != OrderWait::Granted) {
    Answer answer;
    answer.Result = Outcome::Retry;
    answer.Message = why == OrderWait::Stopping
                         ? "retry later: the service is stopping"
                         : "retry later: documents were still in progress after " +
                               std::to_string(context.Settings.ReplacementWait.count() / 1000) +
                               " seconds";
    return answer;
  }
  context.Stats.ReplacementRunning(id);
  std::u16string wide = spooler_host::Wide(path);
  XcvOutcome outcome = XcvCall(context, peer, u"UpgradePrintMonitor", &wide);
  const FileVersionNumber after = ReadFileVersionNumber(context.MonitorFile);
  context.Stats.SetMonitorVersion(after.Text());
  context.Order.EndReplacement();
  Answer answer = FromXcv(outcome, "UpgradePrintMonitor", "");
  if (answer.Result != Outcome::Ok) return answer;
  // The shim answers 0 in every case and tells the outcome in the last
  // error; the versions before and after say whether a file was replaced.
  answer.MonitorVersion = after.Text();
  if (outcome.LastError != ERROR_SUCCESS) {
    answer.Result = Outcome::Failed;
    answer.Call = "UpgradePrintMonitor";
    answer.Error = outcome.LastError;
    answer.Message = "failed: " + ErrorWords(outcome.LastError) + "; the running monitor is " +
                     after.Text();
  } else if (after == before) {
    // The shim found it not newer after all (the files changed between).
    answer.Result = Outcome::NotReplaced;
    answer.Message = "not replaced: the shim kept the running monitor " + after.Text();
  } else {
    answer.Message = "replaced: " + before.Text() + " -> " + after.Text();
  }
  return answer;
}

Answer Upgrade(ServiceContext& context, const Peer& peer, const Frame& request) {
  PayloadReader in(request.Payload);
  std::string path;
  if (!in.Text(path) || !in.Done()) return BadRequest("upgrade needs the offered file");
  // Decided before the offered path is touched in any way.
  if (!peer.Admin) return NotAdministrator("replace the monitor");
  if (path.empty() || path[0] != '/') {
    return BadRequest("upgrade needs the offered file's absolute path");
  }
  const FileVersionNumber before = ReadFileVersionNumber(context.MonitorFile);
  const FileVersionNumber offered = ReadFileVersionNumber(path);
  PendingReplacement pending;
  pending.File = path;
  pending.Offered = offered.Text();
  pending.AskedBy = peer.Name;
  pending.Since = std::chrono::steady_clock::now();
  pending.SinceWall = std::chrono::system_clock::now();
  const uint64_t id = context.Stats.ReplacementAsked(pending);
  std::optional<Answer> refused = RefuseOffer(offered, before);
  Answer answer = refused ? *refused : Replace(context, peer, path, before, id);
  ReplacementOutcome outcome;
  outcome.Text = answer.Message;
  outcome.File = path;
  outcome.AskedBy = peer.Name;
  outcome.At = std::chrono::system_clock::now();
  context.Stats.ReplacementEnded(id, outcome,
                                 answer.Result == Outcome::Ok);
  return answer;
}

Answer Status(ServiceContext& context, const Peer& peer, const Frame& request) {
  if (!request.Payload.empty()) return BadRequest("status takes nothing");
  std::vector<std::string> names;
  const Answer listed = PortList(context, 1);
  for (const spooler_wire::PortEntry& port : listed.Ports) names.push_back(port.Name);
  Answer answer;
  answer.Details = StatusDocument(context, names, MonitorSaysVersion(context, peer));
  answer.MonitorVersion = context.Stats.MonitorVersion(context.MonitorFile);
  answer.Message = "status";
  return answer;
}

LogLevel LevelOf(const Answer& answer) {
  switch (answer.Result) {
    case Outcome::Ok: return LogLevel::Info;
    case Outcome::Failed: return LogLevel::Error;
    default: return LogLevel::Warning;
  }
}

std::string Subject(const Frame& request) {
  PayloadReader in(request.Payload);
  std::string first;
  uint32_t level = 0;
  switch (request.Type) {
    case Kind::ListPorts:
      return in.U32(level) ? "ports level " + std::to_string(level) : "ports";
    case Kind::AddPort:
    case Kind::DeletePort:
    case Kind::PortExists:
    case Kind::Upgrade:
      return std::string(spooler_wire::KindName(request.Type)) +
             (in.Text(first) ? " " + first : "");
    default:
      return spooler_wire::KindName(request.Type);
  }
}

}  // namespace

void ServeAdministration(ServiceContext& context, int fd, const Peer& peer,
                         const Frame& request) {
  const auto began = std::chrono::steady_clock::now();
  Answer answer;
  switch (request.Type) {
    case Kind::ListPorts: answer = ListPorts(context, request); break;
    case Kind::AddPort: answer = AddPort(context, peer, request); break;
    case Kind::DeletePort: answer = DeletePort(context, peer, request); break;
    case Kind::PortExists: answer = PortExists(context, peer, request); break;
    case Kind::Version: answer = Version(context, peer, request); break;
    case Kind::Upgrade: answer = Upgrade(context, peer, request); break;
    case Kind::Status: answer = Status(context, peer, request); break;
    default:
      answer = BadRequest(std::string("a ") + spooler_wire::KindName(request.Type) +
                          " cannot begin a conversation");
      break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  LogAt(LevelOf(answer), "%s: %s: %s (%.3f s)", peer.Name.c_str(), Subject(request).c_str(),
        answer.Message.c_str(), seconds);
  SendAnswer(fd, answer);
}

}  // namespace spooler_service
