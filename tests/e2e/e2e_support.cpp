#include "e2e_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "platform/debugger.h"
#include "tracker/block_header.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

// These two keys must stay equal to kSettingsKey and kLeakNoteKey in the tracker, here with the
// short root names that the registry commands take.
const char kTrackerKey[] = "HKLM\\SOFTWARE\\Varnholt\\VAZadovevu";
const char kNoteKey[] = "HKCU\\Software\\Varnholt\\VAD-Iri";

// Copies instead of casting, because `at` need not be aligned for T. The caller ensures that the
// whole value lies within `bytes`.
template <typename T>
T Field(const std::string& bytes, size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HostPath() {
  std::error_code failure;
  // The canonical form has its links resolved, as TeardownOpening compares this text with the path
  // the tracker prints. It is empty when the program does not exist.
  fs::path path = fs::canonical(fs::path(PORTSHIM_BIN_DIR) / "spooler_host", failure);
  return failure ? std::string() : path.string();
}

std::string ShimPath() {
  std::error_code failure;
  fs::path path = fs::canonical(fs::path(PORTSHIM_BIN_DIR) / "libportshim.so", failure);
  return failure ? std::string() : path.string();
}

std::string ReportReaderPath() { return std::string(PORTSHIM_BIN_DIR) + "/report_reader"; }

std::string FixturePath(const std::string& fileName) {
  return std::string(PORTSHIM_FIXTURE_DIR) + "/" + fileName;
}

Sandbox::Sandbox() {
  std::error_code failure;
  ready_ = box_.Ready() && fs::create_directory(Reports(), failure);
}

test_support::Environment Sandbox::Environment() const {
  // No simulated debugger, whatever the test's own environment says: one
  // would add breakpoint records to the sink the tests read back.
  test_support::Environment env = box_.Env();
  env.emplace_back("PLATFORM_DEBUGGER_SIMULATE", "0");
  env.emplace_back("PLATFORM_DEBUG_SINK", Sink());
  return env;
}

ProcessResult Sandbox::Reg(const std::vector<std::string>& words) const {
  std::vector<std::string> argv = {HostPath(), "reg"};
  argv.insert(argv.end(), words.begin(), words.end());
  // The registry commands run without the sink, so that the sink holds
  // only what the monitor run sends.
  test_support::RunOptions run;
  run.Env = Environment();
  for (auto& [name, value] : run.Env) {
    if (name == "PLATFORM_DEBUG_SINK") value = Path("reg-sink");
  }
  return RunProgram(argv, run);
}

bool Sandbox::ConfigureTracking(int mode) const {
  // Written for a negative mode too, so that the key exists when the delete below asks for it.
  // Without the key the tracker's mode stays at kModeNotRead; a mode of 0 is read as kModeOff.
  // Tracking is disabled either way.
  if (Reg({"set", kTrackerKey, "TrackMemoryLogLocation", "sz", Reports()}).ExitStatus != 0) {
    return false;
  }
  if (mode < 0) return Reg({"delete", kTrackerKey}).ExitStatus == 0;
  return Reg({"set", kTrackerKey, "TrackMemoryAllocation", "dword", std::to_string(mode)})
             .ExitStatus == 0;
}

ProcessResult Sandbox::RunHost(const std::string& script,
                               const std::vector<std::string>& options) const {
  WriteAll(Path("script.txt"), script);
  std::vector<std::string> argv = {HostPath(), "--script", Path("script.txt")};
  argv.insert(argv.end(), options.begin(), options.end());
  test_support::RunOptions run;
  run.Env = Environment();
  // A host run with --leave-open leaks the shim's records on purpose: that
  // is what the tracker reports. A leak checker of a sanitizer build must
  // not turn it into a failed run.
  if (std::find(options.begin(), options.end(), "--leave-open") != options.end()) {
    run.Env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  }
  return RunProgram(argv, run);
}

std::vector<std::string> Sandbox::DebugMessages() const {
  std::vector<std::string> messages;
  for (const std::string& line : test_support::ReadLines(Sink())) {
    std::string decoded(line.size() + 1, '\0');
    size_t length = DebugSinkDecodeLine(line.data(), line.size(), decoded.data(), decoded.size());
    decoded.resize(length);
    messages.push_back(decoded);
  }
  return messages;
}

bool Sandbox::LeakedModule(std::string& bytes) const {
  ProcessResult shown = Reg({"show", kNoteKey, "LeakedModule"});
  if (shown.ExitStatus != 0) return false;
  // The pattern admits hex digits only, so HexDigit never returns -1 in the loop below.
  static const std::regex value("\"LeakedModule\" REG_BINARY hex:([0-9a-fA-F]*)");
  std::smatch match;
  if (!std::regex_search(shown.Output, match, value)) return false;
  const std::string hex = match[1];
  bytes.clear();
  // Each pair of digits makes one byte: "4c" is 4 * 16 + 12 = 76, the letter L. NoteReportLocation
  // stores the path without its NUL, so the bytes compare directly with a path.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(HexDigit(hex[i]) * 16 + HexDigit(hex[i + 1])));
  }
  // An odd digit count gives false, although the complete pairs are already in `bytes`.
  return hex.size() % 2 == 0;
}

bool ParseReportName(const std::string& name, ReportName& out) {
  // The executable name may contain underscores, the module name may not.
  // "spooler_host_libportshim.so_4711_1700000000.mlk.log" gives Exe "spooler_host", Module
  // "libportshim.so", Pid 4711, Stamp 1700000000 and Log true. The stamp may be negative because
  // BuildName prints a signed int.
  static const std::regex pattern("(.+)_([^_]+)_([0-9]+)_(-?[0-9]+)\\.mlk(\\.log)?");
  std::smatch match;
  if (!std::regex_match(name, match, pattern)) return false;
  out.Exe = match[1];
  out.Module = match[2];
  out.Pid = std::stol(match[3]);
  out.Stamp = std::stoll(match[4]);
  out.Log = match[5].matched;
  return true;
}

// The text must be exactly one record with its closing line break. A leak leaves AllocPtr and
// MemHdrPtr untouched and a violation leaves Release untouched, so pass a fresh Record for each
// text.
bool ParseRecord(const std::string& text, Record& out) {
  static const std::regex leak(
      "MemoryLeak module=\"([^\"]*)\" id=\"(-?[0-9]+)\" size=\"(-?[0-9]+)\" "
      "release=\"([0-9]+)\" function=\"([^\"]*)\" file=\"([^\"]*)\" line=\"([0-9]+)\" "
      "overrun=\"([0-9]+)\" underrun=\"([0-9]+)\"\r\n");
  static const std::regex violation(
      "MemoryAccessViolation allocPtr=\"0x([0-9A-F]+)\" memHdrPtr=\"0x([0-9A-F]+)\" "
      "module=\"([^\"]*)\" id=\"(-?[0-9]+)\" size=\"(-?[0-9]+)\" function=\"([^\"]*)\" "
      "file=\"([^\"]*)\" line=\"([0-9]+)\" overrun=\"([0-9]+)\" underrun=\"([0-9]+)\"\r\n");
  std::smatch m;
  if (std::regex_match(text, m, leak)) {
    out.Kind = "MemoryLeak";
    out.Module = m[1];
    out.Id = std::stol(m[2]);
    out.Size = std::stol(m[3]);
    out.Release = std::stol(m[4]);
    out.Function = m[5];
    out.File = m[6];
    out.Line = std::stol(m[7]);
    out.Overrun = std::stol(m[8]);
    out.Underrun = std::stol(m[9]);
    return true;
  }
  if (std::regex_match(text, m, violation)) {
    out.Kind = "MemoryAccessViolation";
    // The cast keeps the low 32 bits, so a test must cut a 64-bit address the same way before
    // comparing.
    out.AllocPtr = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    out.MemHdrPtr = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
    out.Module = m[3];
    out.Id = std::stol(m[4]);
    out.Size = std::stol(m[5]);
    out.Function = m[6];
    out.File = m[7];
    out.Line = std::stol(m[8]);
    out.Overrun = std::stol(m[9]);
    out.Underrun = std::stol(m[10]);
    return true;
  }
  return false;
}

std::vector<HeaderImage> ReadImages(const std::string& mlkBytes) {
  std::vector<HeaderImage> images;
  // An incomplete image at the end is ignored: 1008 bytes give images at 0 and 504, 1007 bytes
  // only the first. The offsets come from BlockHeader itself, so the test must be built with the
  // same layout as the shim.
  for (size_t at = 0; at + kBlockHeaderSize <= mlkBytes.size(); at += kBlockHeaderSize) {
    HeaderImage image;
    image.Id = Field<uint32_t>(mlkBytes, at + offsetof(BlockHeader, Id));
    image.Size = Field<uint64_t>(mlkBytes, at + offsetof(BlockHeader, Size));
    image.Owner = Field<uint64_t>(mlkBytes, at + offsetof(BlockHeader, Owner));
    image.UserData = Field<uint64_t>(mlkBytes, at + offsetof(BlockHeader, UserData));
    image.RawBlock = Field<uint64_t>(mlkBytes, at + offsetof(BlockHeader, RawBlock));
    image.Released = Field<uint8_t>(mlkBytes, at + offsetof(BlockHeader, ReleasedAfterTeardown));
    image.Underrun = Field<uint8_t>(mlkBytes, at + offsetof(BlockHeader, Underrun));
    image.Overrun = Field<uint8_t>(mlkBytes, at + offsetof(BlockHeader, Overrun));
    images.push_back(image);
  }
  return images;
}

std::string OwnerOffset(const std::string& library, const std::string& function, uint64_t owner) {
  ProcessResult nm = RunProgram({"/usr/bin/nm", "-C", "-S", "--defined-only", library});
  if (nm.ExitStatus != 0) return "";
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint64_t> fits;
  for (const std::string& line : SplitLines(nm.Output)) {
    // "<start> <size> <type> <demangled name>"
    std::istringstream fields(line);
    std::string start, size, type, name;
    if (!(fields >> start >> size >> type)) continue;
    std::getline(fields >> std::ws, name);
    if (name != function) continue;
    const uint64_t begin = std::stoull(start, nullptr, 16);
    const uint64_t end = begin + std::stoull(size, nullptr, 16);
    for (uint64_t at = (begin & ~(page - 1)) | (owner & (page - 1)); at < end; at += page) {
      if (at >= begin) fits.push_back(at);
    }
  }
  if (fits.size() != 1) return "";
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(fits[0]));
  return text;
}

long LineCount(const std::string& path) {
  if (access(path.c_str(), R_OK) != 0) return -1;
  const std::string all = ReadAll(path);
  return static_cast<long>(std::count(all.begin(), all.end(), '\n'));
}

// One element per debugger message, so a change in how the tracker splits its text needs the same
// change here.
std::vector<std::string> TeardownOpening() {
  return {"\r\n", "****!!!!****!!!!****!!!!****", " Starting memory allocation tracking reporting ",
          "****!!!!****!!!!****!!!!****", "\r\n", "Process Name: ", HostPath(), "\r\n",
          "Current Module Name: ", ShimPath(), "\r\n"};
}

std::vector<std::string> ReportFilesNote(const std::string& logPath) {
  // The same three messages, in the same order, that NoteReportLocation sends.
  return {"Logging memory leak information to:\r\n", logPath, "\r\n"};
}

std::vector<std::string> TeardownClosing() {
  return {"\r\n", "****!!!!****!!!!****!!!!****", " Completed memory allocation tracking reporting ",
          "****!!!!****!!!!****!!!!****", "\r\n"};
}

bool SameFunctionName(const std::string& addr2lineName, const std::string& recordName) {
  if (addr2lineName == recordName) return true;
  // "(anonymous namespace)::" is a qualifier like any other.
  std::string bare = recordName;
  const std::string unnamed = "(anonymous namespace)::";
  for (size_t at = bare.find(unnamed); at != std::string::npos; at = bare.find(unnamed)) {
    bare.erase(at, unnamed.size());
  }
  bare = bare.substr(0, bare.find('('));
  const size_t qualifier = bare.rfind("::");
  if (qualifier != std::string::npos) bare = bare.substr(qualifier + 2);
  return !bare.empty() && addr2lineName == bare;
}

}  // namespace e2e
