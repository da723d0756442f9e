// Commands for the monitor members: port handles, documents, ports,
// configuration (Xcv) requests and shutdown.
//
// Every call is made with the thread's last error cleared first, so that
// what is printed afterwards is what the monitor (or the shim in front of
// it) left.
#include "monitor_commands.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host_text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/version_resource.h"

namespace spooler_host {
namespace {

// Turns script commands into calls through the monitor's MONITOR2 table and prints what came back.
// FindMonitorCommand finds the row in kCommands; its function checks the arguments, looks up the
// named handle in the session, converts texts to UTF-16, clears the last error, makes the call and
// reads the last error straight after it. Refuse marks a command that could not be carried out,
// while the other results carry a Win32 code. OpenPort and XcvOpen add names to the session's
// handle map; ClosePort, XcvClose and Shutdown remove them. The session must have a table before
// any of these run.
const char16_t kPrinterName[] = u"Host Printer";

// Leaves HasCode and Code alone, since the monitor gave no answer; a call that the monitor turned
// down goes through Report instead.
CommandResult Refuse(const std::string& why) {
  CommandResult result;
  result.Ran = false;
  result.Error = why;
  return result;
}

// The last error is shown only when the call failed: after a success it
// is whatever the thread held, not part of the answer.
CommandResult Report(const std::string& what, BOOL ok, DWORD error, const std::string& details) {
  std::printf("%s: %s%s%s\n", what.c_str(), ok ? "TRUE" : "FALSE", details.c_str(),
              ok ? "" : (", last error " + ErrorText(error)).c_str());
  CommandResult result;
  result.HasCode = true;
  result.Code = ok ? ERROR_SUCCESS : error;
  return result;
}

// The spooler never calls a member that the table leaves null.
CommandResult Absent(const std::string& what, const char* member) {
  // Unlike Refuse, this yields a code, so a missing member looks to the caller like an answer and
  // not like a command that could not run.
  std::printf("%s: not called, the monitor table has no %s\n", what.c_str(), member);
  CommandResult result;
  result.HasCode = true;
  result.Code = ERROR_CALL_NOT_IMPLEMENTED;
  return result;
}

// A name of the other kind counts as not found, so an Xcv handle cannot reach a port member or the
// reverse. The pointer leads into the session's map and stays valid until that entry is erased.
NamedHandle* Lookup(HostSession& session, const std::string& name, HandleKind kind,
                    std::string& error) {
  auto found = session.Handles().find(name);
  if (found == session.Handles().end() || found->second.Kind != kind) {
    error = std::string("no ") + (kind == HandleKind::Port ? "port" : "Xcv") +
            " handle named \"" + name + "\"";
    return nullptr;
  }
  return &found->second;
}

bool NumberArg(const ScriptLine& line, size_t index, DWORD fallback, DWORD& value,
               std::string& error) {
  // The fallback serves only a word that is absent; one that is present but no number is an error.
  // "read P" uses 256, while "read P x" is refused.
  value = fallback;
  if (index >= line.Words.size()) return true;
  if (ParseNumber(line.Words[index], value)) return true;
  error = "\"" + line.Words[index] + "\" is not a number";
  return false;
}

// Works on the text alone and needs no existing file. If the current directory cannot be
// determined, the path goes out as it was typed.
std::u16string Absolute(const std::string& path) {
  std::error_code failure;
  std::filesystem::path full = std::filesystem::absolute(path, failure);
  return Wide(failure ? path : full.string());
}

// ---- ports and enumeration

std::string PortString(const BYTE* buffer, DWORD size, const WCHAR* text) {
  // The pointer was written by the monitor, so it is compared with the buffer before anything is
  // read through it; a bad one is shown as a remark in the output instead of being followed.
  const BYTE* at = reinterpret_cast<const BYTE*>(text);
  if (text == nullptr) return "(null)";
  if (at < buffer || at >= buffer + size) return "(points outside the buffer)";
  std::u16string value;
  // Both bytes of a unit must lie inside the buffer. With 8 bytes, a text starting at offset 6 has
  // one unit to offer; one starting at offset 7 has none and is reported as not terminated.
  // Reading byte by byte, low byte first, also avoids relying on alignment.
  for (const BYTE* p = at; p + 1 < buffer + size; p += 2) {
    char16_t c = static_cast<char16_t>(p[0] | (p[1] << 8));
    if (c == 0) return Quoted(Narrow(value));
    value.push_back(c);
  }
  return "(not terminated inside the buffer)";
}

void PrintPorts(DWORD level, const BYTE* buffer, DWORD size, DWORD count) {
  // Levels other than 1 and 2 print no rows, because only these two record layouts are handled
  // here.
  for (DWORD i = 0; i < count; ++i) {
    if (level == 1) {
      const auto& record = reinterpret_cast<const PORT_INFO_1W*>(buffer)[i];
      std::printf("  port %s\n", PortString(buffer, size, record.pName).c_str());
    } else if (level == 2) {
      const auto& record = reinterpret_cast<const PORT_INFO_2W*>(buffer)[i];
      std::printf("  port %s, monitor %s, description %s, type 0x%x\n",
                  PortString(buffer, size, record.pPortName).c_str(),
                  PortString(buffer, size, record.pMonitorName).c_str(),
                  PortString(buffer, size, record.pDescription).c_str(), record.fPortType);
    }
  }
}

// Without BYTES it plays the usual two calls, size first and data second. With BYTES it makes one
// call with just that size, so "enumports 1 4" lets a script see how the monitor treats a buffer
// that may be too small.
CommandResult EnumPorts(HostSession& session, const ScriptLine& line) {
  DWORD level = 0;
  std::string error;
  if (!ParseNumber(line.Words[1], level)) return Refuse("LEVEL must be a number");
  const std::string what = "enumports " + line.Words[1];
  if (session.Table()->pfnEnumPorts == nullptr) return Absent(what, "pfnEnumPorts");
  DWORD size = 0;
  const bool sized = line.Words.size() > 2;
  if (sized && !NumberArg(line, 2, 0, size, error)) return Refuse(error);
  DWORD needed = 0;
  DWORD count = 0;
  std::string details;
  if (!sized) {
    // As the spooler does: ask for the size, then fetch into a buffer of it.
    SetLastError(0);
    BOOL ok = session.Table()->pfnEnumPorts(session.Monitor(), nullptr, level, nullptr, 0, &needed,
                                            &count);
    DWORD askError = GetLastError();
    // Only ERROR_INSUFFICIENT_BUFFER means that needed now holds a size to fetch with; any other
    // failure ends the command with this first answer.
    if (!ok && askError != ERROR_INSUFFICIENT_BUFFER) {
      return Report(what, ok, askError, ", " + std::to_string(needed) + " bytes needed");
    }
    // Success without a buffer means there is nothing to fetch, so the second call passes a null
    // buffer and size 0 again.
    size = ok ? 0 : needed;
    details = " (asked for the size first: " + std::to_string(needed) + " bytes)";
  }
  std::vector<BYTE> buffer(size);
  SetLastError(0);
  BOOL ok = session.Table()->pfnEnumPorts(session.Monitor(), nullptr, level,
                                          size ? buffer.data() : nullptr, size, &needed, &count);
  DWORD lastError = GetLastError();
  CommandResult result =
      Report(what, ok, lastError,
             ", " + std::to_string(ok ? count : 0) + " ports, " + std::to_string(needed) +
                 " bytes needed" + details);
  if (ok) PrintPorts(level, buffer.data(), size, count);
  return result;
}

CommandResult OpenPort(HostSession& session, const ScriptLine& line) {
  const std::string& name = line.Words[1];
  // Reusing a name would overwrite the handle stored under it, and neither a command nor the
  // closes at the end could then reach the old one.
  if (session.Handles().count(name) != 0) return Refuse("the name \"" + name + "\" is in use");
  const std::string what = "openport " + name + " (" + line.Words[2] + ")";
  if (session.Table()->pfnOpenPort == nullptr) return Absent(what, "pfnOpenPort");
  // The member takes a non-const text, so it gets a local copy and not the script's own word.
  std::u16string port = Wide(line.Words[2]);
  HANDLE handle = nullptr;
  SetLastError(0);
  BOOL ok = session.Table()->pfnOpenPort(session.Monitor(), port.data(), &handle);
  DWORD error = GetLastError();
  // Only exactly TRUE opens a handle; any other value is passed on as an answer.
  if (ok == TRUE) session.Handles()[name] = {HandleKind::Port, handle, line.Words[2]};
  return Report(what, ok, error, "");
}

CommandResult StartDoc(HostSession& session, const ScriptLine& line) {
  std::string error;
  NamedHandle* port = Lookup(session, line.Words[1], HandleKind::Port, error);
  if (port == nullptr) return Refuse(error);
  std::u16string document = Wide(line.Words.size() > 2 ? line.Words[2] : "document");
  DWORD jobId = 0;
  if (!NumberArg(line, 3, 0, jobId, error)) return Refuse(error);
  // A job number given in the script, 0 included, is used as it is and does not advance the
  // session's counter.
  if (line.Words.size() <= 3) jobId = session.NextJobId();
  std::u16string printer = kPrinterName;
  std::u16string datatype = u"RAW";
  // The members are the document name, no output file and the data type. They point at the local
  // strings above, which live until the call has returned. The level 1 passed below matches this
  // structure.
  DOC_INFO_1W info{document.data(), nullptr, datatype.data()};
  SetLastError(0);
  BOOL ok = session.Table()->pfnStartDocPort(port->Handle, printer.data(), jobId, 1,
                                             reinterpret_cast<LPBYTE>(&info));
  DWORD lastError = GetLastError();
  return Report("startdoc " + line.Words[1], ok, lastError,
                ", job " + std::to_string(jobId) + " \"" + Narrow(document) + "\"");
}

CommandResult WriteBytes(HostSession& session, const std::string& name, const std::string& what,
                         const std::string& bytes) {
  std::string error;
  NamedHandle* port = Lookup(session, name, HandleKind::Port, error);
  if (port == nullptr) return Refuse(error);
  std::vector<BYTE> data(bytes.begin(), bytes.end());
  DWORD written = 0;
  SetLastError(0);
  // Empty data goes as a null pointer with length 0. The call is made once: a short write shows up
  // as "3 of 10 bytes written" and the rest is not sent again.
  BOOL ok = session.Table()->pfnWritePort(port->Handle, data.empty() ? nullptr : data.data(),
                                          static_cast<DWORD>(data.size()), &written);
  DWORD lastError = GetLastError();
  return Report(what, ok, lastError,
                ", " + std::to_string(written) + " of " + std::to_string(data.size()) +
                    " bytes written");
}

CommandResult Write(HostSession& session, const ScriptLine& line) {
  std::string text;
  std::string error;
  // The escapes are decoded to bytes and not converted to UTF-16, so \xff reaches the monitor as
  // that single byte and \0 does not end the data.
  if (!Unescape(line.Rest(2), text, error)) return Refuse(error);
  return WriteBytes(session, line.Words[1], "write " + line.Words[1], text);
}

CommandResult WriteFile(HostSession& session, const ScriptLine& line) {
  std::ifstream in(line.Words[2], std::ios::binary);
  if (!in) return Refuse("cannot read " + line.Words[2]);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length is passed on as a DWORD; this limit keeps the cast in WriteBytes from dropping high
  // bits. Unlike the text of write, the file's bytes go out without any unescaping.
  if (bytes.size() > 0x7FFFFFFF) return Refuse(line.Words[2] + " is too large for one write");
  return WriteBytes(session, line.Words[1], "writefile " + line.Words[1] + " " + line.Words[2],
                    bytes);
}

CommandResult Read(HostSession& session, const ScriptLine& line) {
  std::string error;
  NamedHandle* port = Lookup(session, line.Words[1], HandleKind::Port, error);
  if (port == nullptr) return Refuse(error);
  DWORD size = 0;
  if (!NumberArg(line, 2, 256, size, error)) return Refuse(error);
  std::vector<BYTE> buffer(size + 1);
  DWORD read = 0;
  SetLastError(0);
  BOOL ok = session.Table()->pfnReadPort(port->Handle, buffer.data(), size, &read);
  DWORD lastError = GetLastError();
  // If the monitor claims more bytes than it was offered, the count is printed as given but no
  // bytes are shown, so the text is not built from beyond the buffer.
  std::string text(reinterpret_cast<const char*>(buffer.data()), read <= size ? read : 0);
  return Report("read " + line.Words[1], ok, lastError,
                ", " + std::to_string(read) + " bytes " + Quoted(text));
}

// Shared by the members that take only a port handle. The member is chosen by a pointer into
// MONITOR2 and read from the session's table at the moment of the call.
CommandResult PortCall(HostSession& session, const ScriptLine& line, const char* verb,
                       BOOL (*MONITOR2::*member)(HANDLE)) {
  std::string error;
  NamedHandle* port = Lookup(session, line.Words[1], HandleKind::Port, error);
  if (port == nullptr) return Refuse(error);
  SetLastError(0);
  BOOL ok = (session.Table()->*member)(port->Handle);
  DWORD lastError = GetLastError();
  return Report(std::string(verb) + " " + line.Words[1], ok, lastError, "");
}

CommandResult EndDoc(HostSession& session, const ScriptLine& line) {
  return PortCall(session, line, "enddoc", &MONITOR2::pfnEndDocPort);
}

CommandResult ClosePort(HostSession& session, const ScriptLine& line) {
  CommandResult result = PortCall(session, line, "closeport", &MONITOR2::pfnClosePort);
  // A failed close leaves the handle open and usable, so its name stays.
  if (result.Ran && result.Code == ERROR_SUCCESS) session.Handles().erase(line.Words[1]);
  return result;
}

CommandResult AddPort(HostSession& session, const ScriptLine& line) {
  const std::string what = "addport " + line.Words[1];
  if (session.Table()->pfnAddPort == nullptr) return Absent(what, "pfnAddPort");
  std::u16string spec = Wide(line.Words[1]);
  std::u16string monitorName = u"Host";
  SetLastError(0);
  BOOL ok = session.Table()->pfnAddPort(session.Monitor(), spec.data(), nullptr, monitorName.data());
  DWORD error = GetLastError();
  return Report(what, ok, error, "");
}

CommandResult AddPortEx(HostSession& session, const ScriptLine& line) {
  const std::string what = "addportex " + line.Words[1];
  if (session.Table()->pfnAddPortEx == nullptr) return Absent(what, "pfnAddPortEx");
  DWORD level = 1;
  std::string error;
  if (!NumberArg(line, 2, 1, level, error)) return Refuse(error);
  std::u16string spec = Wide(line.Words[1]);
  std::u16string monitorName = u"Host";
  PORT_INFO_1W info{spec.data()};
  SetLastError(0);
  BOOL ok = session.Table()->pfnAddPortEx(session.Monitor(), nullptr, level,
                                          reinterpret_cast<LPBYTE>(&info), monitorName.data());
  DWORD lastError = GetLastError();
  return Report(what + " level " + std::to_string(level), ok, lastError, "");
}

CommandResult NamedPortCall(HostSession& session, const ScriptLine& line, const char* verb,
                            const char* memberName,
                            BOOL (*MONITOR2::*member)(HANDLE, LPWSTR, HWND, LPWSTR)) {
  // ConfigurePort and DeletePort have the same signature and address a port by name, so no handle
  // is looked up. memberName is passed separately because a pointer to a member cannot tell its
  // own name for the message.
  const std::string what = std::string(verb) + " " + line.Words[1];
  if (session.Table()->*member == nullptr) return Absent(what, memberName);
  std::u16string port = Wide(line.Words[1]);
  SetLastError(0);
  BOOL ok = (session.Table()->*member)(session.Monitor(), nullptr, nullptr, port.data());
  DWORD error = GetLastError();
  return Report(what, ok, error, "");
}

CommandResult ConfigurePort(HostSession& session, const ScriptLine& line) {
  return NamedPortCall(session, line, "configureport", "pfnConfigurePort",
                       &MONITOR2::pfnConfigurePort);
}

CommandResult DeletePort(HostSession& session, const ScriptLine& line) {
  return NamedPortCall(session, line, "deleteport", "pfnDeletePort", &MONITOR2::pfnDeletePort);
}

CommandResult GetPrinterData(HostSession& session, const ScriptLine& line) {
  std::string error;
  NamedHandle* port = Lookup(session, line.Words[1], HandleKind::Port, error);
  if (port == nullptr) return Refuse(error);
  const std::string what = "getprinterdata " + line.Words[1] + " " + line.Words[2];
  if (session.Table()->pfnGetPrinterDataFromPort == nullptr) {
    return Absent(what, "pfnGetPrinterDataFromPort");
  }
  DWORD control = 0;
  DWORD size = 0;
  // CONTROLID is word 3 and BYTES word 4, with defaults 0 and 1024. Evaluation stops at the first
  // bad one, so error describes that word.
  if (!NumberArg(line, 3, 0, control, error) || !NumberArg(line, 4, 1024, size, error)) {
    return Refuse(error);
  }
  std::u16string valueName = Wide(line.Words[2]);
  // Rounded up so that the buffer covers the size announced: 5 bytes give 5 / 2 + 1 = 3 units,
  // which is 6 bytes, and a size of 0 still leaves one unit. The monitor is told the size from the
  // script, not the rounded one.
  std::vector<WCHAR> out(size / sizeof(WCHAR) + 1);
  DWORD returned = 0;
  SetLastError(0);
  BOOL ok = session.Table()->pfnGetPrinterDataFromPort(port->Handle, control, valueName.data(),
                                                       nullptr, 0, out.data(), size, &returned);
  DWORD lastError = GetLastError();
  std::string details = ", " + std::to_string(returned) + " bytes returned";
  if (ok && returned <= size) {
    // Going through c_str() cuts the text at its first NUL, so a terminator counted in returned is
    // not printed: 6 bytes holding "ab" and a NUL make 3 units and show as "ab".
    details += " " + Quoted(Narrow(std::u16string(out.data(), returned / sizeof(WCHAR)).c_str()));
  }
  return Report(what, ok, lastError, details);
}

CommandResult SetTimeouts(HostSession& session, const ScriptLine& line) {
  std::string error;
  NamedHandle* port = Lookup(session, line.Words[1], HandleKind::Port, error);
  if (port == nullptr) return Refuse(error);
  const std::string what = "settimeouts " + line.Words[1];
  if (session.Table()->pfnSetPortTimeOuts == nullptr) return Absent(what, "pfnSetPortTimeOuts");
  // Filled in the order of the COMMTIMEOUTS members, read interval first and write constant last.
  // Words left out count as 0, so "settimeouts P 10 20" sends 10, 20, 0, 0, 0.
  DWORD values[5] = {};
  for (size_t i = 0; i < 5; ++i) {
    if (!NumberArg(line, 2 + i, 0, values[i], error)) return Refuse(error);
  }
  COMMTIMEOUTS timeouts{values[0], values[1], values[2], values[3], values[4]};
  SetLastError(0);
  BOOL ok = session.Table()->pfnSetPortTimeOuts(port->Handle, &timeouts, 0);
  DWORD lastError = GetLastError();
  return Report(what, ok, lastError, "");
}

// ---- configuration (Xcv) requests

bool ParseAccess(const std::string& text, ACCESS_MASK& access) {
  // The two words are matched in lower case only; anything else must be a number, which lets a
  // script open a handle with any mask, 0 included.
  if (text == "admin") {
    access = SERVER_ACCESS_ADMINISTER;
    return true;
  }
  if (text == "enumerate") {
    access = SERVER_ACCESS_ENUMERATE;
    return true;
  }
  return ParseNumber(text, access);
}

CommandResult XcvOpen(HostSession& session, const ScriptLine& line) {
  const std::string& name = line.Words[1];
  if (session.Handles().count(name) != 0) return Refuse("the name \"" + name + "\" is in use");
  // Applies when the script names no access, so requests that need administer rights work by
  // default; a script that wants them refused must say "enumerate" or give a mask.
  ACCESS_MASK access = SERVER_ACCESS_ADMINISTER;
  if (line.Words.size() > 3 && !ParseAccess(line.Words[3], access)) {
    return Refuse("access must be admin, enumerate or a number");
  }
  const std::string what = "xcvopen " + name + " (" + line.Words[2] + ")";
  if (session.Table()->pfnXcvOpenPort == nullptr) return Absent(what, "pfnXcvOpenPort");
  // "-" stands for no object at all (the monitor itself).
  std::u16string object = Wide(line.Words[2]);
  const bool none = line.Words[2] == "-";
  HANDLE handle = nullptr;
  SetLastError(0);
  BOOL ok = session.Table()->pfnXcvOpenPort(session.Monitor(), none ? nullptr : object.c_str(),
                                            access, &handle);
  DWORD error = GetLastError();
  if (ok == TRUE) session.Handles()[name] = {HandleKind::Xcv, handle, line.Words[2]};
  char details[64];
  std::snprintf(details, sizeof(details), ", access 0x%x", access);
  return Report(what, ok, error, details);
}

// An Xcv answer carries no type, so the form is chosen from its size and last bytes, and the order
// of the tests matters. Four bytes are shown as a number even if they hold a text: "A" with its
// terminator is 41 00 00 00 and prints as dword 65.
std::string RenderOutput(const std::vector<BYTE>& out, DWORD needed) {
  // A size above the buffer's means the answer was not delivered in full, so there is nothing to
  // show.
  if (needed == 0 || needed > out.size()) return "";
  if (needed == 4) {
    // The top byte is widened to DWORD first, because shifting a value of 0x80 or more by 24 as a
    // signed int would run into the sign bit.
    DWORD value = out[0] | (out[1] << 8) | (out[2] << 16) | (DWORD(out[3]) << 24);
    return ", output dword " + std::to_string(value);
  }
  // An even size that ends in a zero unit is taken for UTF-16 text; everything else falls through
  // to hex.
  if (needed % 2 == 0 && out[needed - 1] == 0 && out[needed - 2] == 0) {
    std::u16string text;
    // Stops before the terminator: 8 bytes are 4 units, so k runs from 0 to 2 and three characters
    // such as "1.0" come out.
    for (DWORD k = 0; k + 1 < needed / 2; ++k) {
      text.push_back(static_cast<char16_t>(out[2 * k] | (out[2 * k + 1] << 8)));
    }
    return ", output text " + Quoted(Narrow(text));
  }
  return ", output hex:" + Hex(out.data(), needed);
}

struct XcvAnswer {
  DWORD Code = 0;       // the call's result
  DWORD LastError = 0;  // the thread's last error right after it
  DWORD Needed = 0;
  std::vector<BYTE> Out = std::vector<BYTE>(1024);
};

// One pfnXcvDataPort call on the named handle; false (with `refused` set)
// when it cannot be made.
bool CallXcvData(HostSession& session, const std::string& name, const std::string& what,
                 const std::u16string& dataName, const std::u16string* input, XcvAnswer& answer,
                 CommandResult& refused) {
  std::string error;
  NamedHandle* xcv = Lookup(session, name, HandleKind::Xcv, error);
  if (xcv == nullptr) {
    refused = Refuse(error);
    return false;
  }
  if (session.Table()->pfnXcvDataPort == nullptr) {
    refused = Absent(what, "pfnXcvDataPort");
    return false;
  }
  std::vector<BYTE> in;
  if (input != nullptr) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(input->c_str());
    in.assign(bytes, bytes + (input->size() + 1) * sizeof(char16_t));
  }
  SetLastError(0);
  answer.Code = session.Table()->pfnXcvDataPort(
      xcv->Handle, dataName.c_str(), in.empty() ? nullptr : in.data(),
      static_cast<DWORD>(in.size()), answer.Out.data(), static_cast<DWORD>(answer.Out.size()),
      &answer.Needed);
  answer.LastError = GetLastError();
  return true;
}

CommandResult XcvCall(HostSession& session, const std::string& name, const std::string& what,
                      const std::u16string& dataName, const std::u16string* input) {
  XcvAnswer answer;
  CommandResult refused;
  if (!CallXcvData(session, name, what, dataName, input, answer, refused)) return refused;
  // The result is the answer; the last error plays no part in it.
  std::printf("%s: result %s, %u bytes needed%s\n", what.c_str(), ErrorText(answer.Code).c_str(),
              answer.Needed,
              answer.Code == ERROR_SUCCESS ? RenderOutput(answer.Out, answer.Needed).c_str() : "");
  CommandResult result;
  result.HasCode = true;
  result.Code = answer.Code;
  return result;
}

// A file's version: (dwFileVersionMS << 32) | dwFileVersionLS, as the
// replacement compares it.
struct FileVersionRead {
  bool Found = false;
  unsigned long long Value = 0;
  std::string Text() const {
    if (!Found) return "(no version)";
    return std::to_string(Value >> 48) + "." + std::to_string((Value >> 32) & 0xFFFF) + "." +
           std::to_string((Value >> 16) & 0xFFFF) + "." + std::to_string(Value & 0xFFFF);
  }
  bool operator==(const FileVersionRead& other) const {
    return Found == other.Found && Value == other.Value;
  }
};

FileVersionRead FileVersion(const std::string& path) {
  FileVersionRead version;
  std::u16string wide = Wide(path);
  DWORD unused = 0;
  DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &unused);
  if (size == 0) return version;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) return version;
  auto word = [&](size_t at) {
    const BYTE* p = block.data() + at;
    return static_cast<unsigned long long>(p[0] | (p[1] << 8) | (p[2] << 16) | (DWORD(p[3]) << 24));
  };
  for (size_t at = 6; at + 16 <= block.size(); ++at) {
    if (word(at) != VS_FFI_SIGNATURE) continue;
    version.Found = true;
    version.Value = (word(at + 8) << 32) | word(at + 12);
    break;
  }
  return version;
}

// What a replacement did, in words. A refused request says so in its
// result. Past that the result is 0 and the last error is either the
// failed copy's error or whatever the real monitor left (when nothing was
// replaced), so the words come from the versions observed: the running
// file's before and after, and the offered file's.
std::string UpgradeOutcome(const XcvAnswer& answer, const std::string& offeredPath,
                           const FileVersionRead& offered, const FileVersionRead& before,
                           const FileVersionRead& after) {
  if (answer.Code == ERROR_ACCESS_DENIED) {
    return "refused: the Xcv handle was not opened with administrator access";
  }
  if (answer.Code == ERROR_INVALID_PARAMETER) return "refused: the request holds no file path";
  if (answer.Code != ERROR_SUCCESS) return "refused: result " + ErrorText(answer.Code);
  if (!(after == before)) return "replaced: " + before.Text() + " -> " + after.Text();
  const bool attempted = !before.Found || (offered.Found && offered.Value > before.Value);
  if (attempted && answer.LastError == ERROR_SUCCESS) {
    return "replaced: " + before.Text() + " -> " + after.Text();
  }
  if (attempted && answer.LastError == ERROR_NOT_SUPPORTED) {
    return "refused: asked from inside another call through the shim";
  }
  if (attempted) {
    return "failed and rolled back: " + ErrorText(answer.LastError) + "; the previous monitor " +
           before.Text() + " runs again";
  }
  std::error_code missing;
  if (!std::filesystem::exists(offeredPath, missing)) {
    return "not replaced: the offered file does not exist";
  }
  if (!offered.Found) return "not replaced: the offered file has no version";
  return "not replaced: the offered file is not newer (" + offered.Text() + ", running " +
         before.Text() + ")";
}

CommandResult UpgradeCall(HostSession& session, const std::string& name, const std::string& what,
                          const std::u16string& path) {
  const std::string offeredPath = Narrow(path);
  const FileVersionRead before = FileVersion(session.RunningMonitorPath());
  const FileVersionRead offered = FileVersion(offeredPath);
  XcvAnswer answer;
  CommandResult refused;
  if (!CallXcvData(session, name, what, u"UpgradePrintMonitor", &path, answer, refused)) {
    return refused;
  }
  const FileVersionRead after = FileVersion(session.RunningMonitorPath());
  std::printf("%s: %s (result %s, last error %s)\n", what.c_str(),
              UpgradeOutcome(answer, offeredPath, offered, before, after).c_str(),
              ErrorText(answer.Code).c_str(), ErrorText(answer.LastError).c_str());
  CommandResult result;
  result.HasCode = true;
  // The replacement answers 0 and tells its outcome in the last error.
  result.Code = answer.Code == ERROR_SUCCESS ? answer.LastError : answer.Code;
  return result;
}

CommandResult XcvData(HostSession& session, const ScriptLine& line) {
  const std::string what = "xcvdata " + line.Words[1] + " " + line.Words[2];
  if (line.Words.size() <= 3) return XcvCall(session, line.Words[1], what, Wide(line.Words[2]), nullptr);
  std::string text;
  std::string error;
  if (!Unescape(line.Rest(3), text, error)) return Refuse(error);
  std::u16string input = Wide(text);
  if (line.Words[2] == "UpgradePrintMonitor") {
    return UpgradeCall(session, line.Words[1], what + " " + Quoted(text), input);
  }
  return XcvCall(session, line.Words[1], what + " " + Quoted(text), Wide(line.Words[2]), &input);
}

CommandResult Upgrade(HostSession& session, const ScriptLine& line) {
  std::u16string path = Absolute(line.Rest(2));
  return UpgradeCall(session, line.Words[1], "upgrade " + line.Words[1] + " " + Narrow(path), path);
}

CommandResult XcvClose(HostSession& session, const ScriptLine& line) {
  std::string error;
  // Works on a handle from XcvOpen only; a port name is refused here before the monitor is asked.
  NamedHandle* xcv = Lookup(session, line.Words[1], HandleKind::Xcv, error);
  if (xcv == nullptr) return Refuse(error);
  const std::string what = "xcvclose " + line.Words[1];
  if (session.Table()->pfnXcvClosePort == nullptr) return Absent(what, "pfnXcvClosePort");
  SetLastError(0);
  BOOL ok = session.Table()->pfnXcvClosePort(xcv->Handle);
  DWORD lastError = GetLastError();
  // The shim releases an Xcv record whatever the close answers, so the name
  // goes in every case: using it again would pass a released record.
  session.Handles().erase(line.Words[1]);
  return Report(what, ok, lastError, "");
}

CommandResult Shutdown(HostSession& session, const ScriptLine& line) {
  if (session.Table()->pfnShutdown == nullptr) return Absent("shutdown", "pfnShutdown");
  SetLastError(0);
  session.Table()->pfnShutdown(session.Monitor());
  DWORD lastError = GetLastError();
  session.MarkShutDown();
  session.Handles().clear();
  (void)lastError;  // pfnShutdown answers nothing
  std::printf("shutdown: done\n");
  CommandResult result;
  result.HasCode = true;
  return result;
}

// Each row holds the command word, its usage text, the least number of words with the command
// itself counted, and the function. The functions read words below that number without checking,
// so the caller must compare it first: openport reads Words[2] and therefore asks for 3. A new row
// needs a number that covers each word its function reads unconditionally; words beyond it must be
// tested in the function, as NumberArg does.
const std::vector<MonitorCommand> kCommands = {
    {"enumports", "enumports LEVEL [BYTES]", 2, EnumPorts},
    {"openport", "openport NAME PORTNAME", 3, OpenPort},
    {"startdoc", "startdoc NAME [DOCNAME] [JOBID]", 2, StartDoc},
    {"write", "write NAME TEXT...   (escapes \\n \\t \\xHH)", 2, Write},
    {"writefile", "writefile NAME PATH", 3, WriteFile},
    {"read", "read NAME [BYTES]", 2, Read},
    {"enddoc", "enddoc NAME", 2, EndDoc},
    {"closeport", "closeport NAME", 2, ClosePort},
    {"addport", "addport PORTSPEC   (the sample monitor: name|directory)", 2, AddPort},
    {"addportex", "addportex PORTSPEC [LEVEL]", 2, AddPortEx},
    {"configureport", "configureport PORTNAME", 2, ConfigurePort},
    {"deleteport", "deleteport PORTNAME", 2, DeletePort},
    {"getprinterdata", "getprinterdata NAME VALUENAME [CONTROLID] [BYTES]", 3, GetPrinterData},
    {"settimeouts", "settimeouts NAME [RI RM RC WM WC]", 2, SetTimeouts},
    {"xcvopen", "xcvopen NAME OBJECT|- [admin|enumerate|ACCESS]", 3, XcvOpen},
    {"xcvdata", "xcvdata NAME DATANAME [TEXTINPUT...]", 3, XcvData},
    {"upgrade", "upgrade NAME PATH   (= xcvdata NAME UpgradePrintMonitor PATH)", 3, Upgrade},
    {"xcvclose", "xcvclose NAME", 2, XcvClose},
    {"shutdown", "shutdown", 1, Shutdown},
};

}  // namespace

const std::vector<MonitorCommand>& MonitorCommands() { return kCommands; }

// Matches the whole word, case included, and returns null for an unknown one. The pointer leads
// into the constant table above, so it stays valid while the program runs.
const MonitorCommand* FindMonitorCommand(const std::string& name) {
  for (const MonitorCommand& command : kCommands) {
    if (name == command.Name) return &command;
  }
  return nullptr;
}

}  // namespace spooler_host
