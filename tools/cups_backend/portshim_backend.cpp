// portshim: the CUPS backend that prints through the spooler service.
//
// Its file name is its URI scheme. A queue's device URI is
// portshim:/<port name> (percent-encoded); the job goes to that port of the
// monitor that the service (spooler_host serve) has loaded, through the
// service's socket: PORTSHIM_SOCKET (cupsd passes it when its cupsd.conf
// says SetEnv PORTSHIM_SOCKET ...), else /run/portshim/spooler.sock.
//
//   portshim                                      the scheme line, then one line per port
//   portshim job-id user title copies options [file]   print the job
//
// Exit codes are backend(7)'s, chosen by whether waiting can help: OK when
// every byte was written (or the service says this very document printed
// before, so a retry after a lost answer prints nothing twice); RETRY while
// the service is down, busy, stopping or its port's disk is full; STOP for
// a fault of the set-up that no retry mends (the socket refuses this user,
// the queue's URI is wrong or names a port the service lacks), with the
// fix in the message; FAILED for a fault of this job (its file cannot be
// read, the port refused its data). "ERROR:", "INFO:" and "STATE:" lines on
// standard error go to cupsd's log and the queue's state. SIGTERM (a
// cancelled job) ends the document with what was sent and exits.
#include <cups/backend.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "portshim_version.h"
#include "service_client.h"
#include "wire_protocol.h"

namespace {

using spooler_wire::Answer;
using spooler_wire::Kind;
using spooler_wire::Outcome;

constexpr char kScheme[] = "portshim";
constexpr char kSchemeInfo[] = "Port monitor shim";
constexpr size_t kChunkBytes = 256 * 1024;
// After a cancel the service has only to end the document; it gets this
// long to say so.
constexpr int kAfterCancelMs = 10 * 1000;
constexpr int kDiscoveryMs = 10 * 1000;

std::atomic<bool> gCancelled{false};

void OnTerminate(int) { gCancelled = true; }

void InstallSignals() {
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns, and the flag is seen
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string SocketPath() {
  const char* configured = std::getenv("PORTSHIM_SOCKET");
  return (configured != nullptr && configured[0] != '\0') ? configured
                                                           : spooler_wire::kDefaultSocketPath;
}

// "lp (uid 7)", the user cupsd runs this backend as.
std::string ThisUser() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const uid_t uid = geteuid();
  const std::string number = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return number;
  }
  return std::string(found->pw_name) + " (" + number + ")";
}

std::string QueueName() {
  const char* printer = std::getenv("PRINTER");
  return (printer != nullptr && printer[0] != '\0') ? printer : "QUEUE";
}

// portshim:/<name> for a port, percent-encoded by libcups. libcups writes
// an empty authority ("portshim:///name"); the scheme's own form has none.
std::string PortUri(const std::string& name) {
  char uri[1024];
  const std::string resource = "/" + name;
  if (httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), kScheme, nullptr, nullptr, 0,
                      resource.c_str()) < HTTP_URI_STATUS_OK) {
    return "";
  }
  std::string text = uri;
  const std::string empty = std::string(kScheme) + ":///";
  if (text.compare(0, empty.size(), empty) == 0) text.erase(std::strlen(kScheme) + 1, 2);
  return text;
}

// The port that a device URI names, or false with the reason.
bool PortFromUri(const char* uri, std::string& port, std::string& why) {
  if (uri == nullptr || uri[0] == '\0') {
    why = "no device URI";
    return false;
  }
  char scheme[32];
  char user[256];
  char host[256];
  char resource[1024];
  int portNumber = 0;
  http_uri_status_t status =
      httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof(scheme), user, sizeof(user), host,
                      sizeof(host), &portNumber, resource, sizeof(resource));
  if (status < HTTP_URI_STATUS_OK) {
    why = std::string("the device URI \"") + uri + "\" cannot be read";
    return false;
  }
  if (std::strcmp(scheme, kScheme) != 0 || host[0] != '\0' || user[0] != '\0' ||
      resource[0] != '/' || resource[1] == '\0' || std::strchr(resource + 1, '/') != nullptr) {
    why = std::string("the device URI \"") + uri + "\" is not of the form " + kScheme +
          ":/<port name>";
    return false;
  }
  port = resource + 1;
  return true;
}

// The scheme's own line, which lpinfo -v shows whether or not the service
// answers, so that the backend is seen to be installed.
void ReportScheme(const char* note) {
  std::printf("network %s \"Unknown\" \"%s%s\"\n", kScheme, kSchemeInfo, note);
  std::fflush(stdout);
}

// Lists the service's ports for cupsd's device discovery. Having no
// service or no ports is no error: the scheme line says which it is.
int Discover() {
  std::string error;
  int fd = spooler_wire::ConnectToService(SocketPath(), error);
  if (fd < 0) {
    ReportScheme(" (service not reachable)");
    return CUPS_BACKEND_OK;
  }
  Answer answer;
  spooler_wire::PayloadWriter level;
  level.U32(2);
  const bool answered =
      spooler_wire::Exchange(fd, Kind::ListPorts, level.Bytes(), answer, error, kDiscoveryMs);
  close(fd);
  if (!answered || answer.Result != Outcome::Ok) {
    ReportScheme(" (the service did not list its ports)");
    return CUPS_BACKEND_OK;
  }
  ReportScheme("");
  for (const spooler_wire::PortEntry& port : answer.Ports) {
    const std::string uri = PortUri(port.Name);
    if (uri.empty()) continue;
    const std::string info = port.Name + " (" +
                             (port.Description.empty() ? std::string("port shim") : port.Description) +
                             ")";
    cupsBackendReport("direct", uri.c_str(), "Unknown", info.c_str(), "", "");
  }
  return CUPS_BACKEND_OK;
}

// Why the socket cannot be reached, and the exit code that fits: only a
// service that is not (yet) listening is worth waiting for.
int ReportUnreachable(const std::string& socketPath, int failure, const std::string& error) {
  if (failure == EACCES || failure == EPERM) {
    std::fprintf(stderr,
                 "ERROR: the spooler service's socket %s refuses %s (%s): the socket's group "
                 "(socket-group in /etc/portshim/portshim.conf, lp by default) must be a group "
                 "of this user, and the socket's directory must let it through\n",
                 socketPath.c_str(), ThisUser().c_str(), std::strerror(failure));
    return CUPS_BACKEND_STOP;
  }
  if (failure == ENAMETOOLONG) {
    std::fprintf(stderr, "ERROR: %s: set PORTSHIM_SOCKET to the service's socket\n",
                 error.c_str());
    return CUPS_BACKEND_STOP;
  }
  std::fprintf(stderr, "ERROR: the spooler service is not reachable (%s); the job will be "
                       "retried\n",
               error.c_str());
  return CUPS_BACKEND_RETRY;
}

int ExitFor(const Answer& answer) {
  switch (answer.Result) {
    case Outcome::Ok:
    case Outcome::AlreadyPrinted:
      return CUPS_BACKEND_OK;
    case Outcome::Retry:
      return CUPS_BACKEND_RETRY;
    case Outcome::UnknownPort:
    case Outcome::Refused:
      return CUPS_BACKEND_STOP;
    default:
      return CUPS_BACKEND_FAILED;
  }
}

// The outcome in cupsd's words: INFO for success, ERROR otherwise, with
// what to do for a fault that only the administrator can mend.
int ReportOutcome(const Answer& answer, const std::string& port) {
  const std::string where =
      " (port " + port +
      (answer.MonitorVersion.empty() ? std::string() : ", monitor " + answer.MonitorVersion) + ")";
  const int code = ExitFor(answer);
  if (code == CUPS_BACKEND_OK) {
    std::fprintf(stderr, "INFO: %s%s\n", answer.Message.c_str(), where.c_str());
  } else if (answer.Result == Outcome::UnknownPort) {
    std::fprintf(stderr,
                 "ERROR: %s: add it (spooler_host ctl addport %s) or point the queue at a port "
                 "the service has (lpadmin -p %s -v portshim:/NAME; lpinfo -v lists them)\n",
                 answer.Message.c_str(), port.c_str(), QueueName().c_str());
  } else {
    std::fprintf(stderr, "ERROR: %s%s\n", answer.Message.c_str(), where.c_str());
  }
  return code;
}

// Sends the document's bytes; false when the connection failed.
bool SendCopies(int service, int input, bool fromFile, int copies, uint64_t& sent) {
  std::string chunk(kChunkBytes, '\0');
  for (int copy = 0; copy < copies && !gCancelled; ++copy) {
    if (copy > 0 && lseek(input, 0, SEEK_SET) != 0) {
      std::fprintf(stderr, "ERROR: cannot read the print file again for copy %d: %s\n", copy + 1,
                   std::strerror(errno));
      return true;  // what was sent stays sent; the document ends normally
    }
    for (;;) {
      // A print file never blocks a read, so a cancel is looked for before
      // each chunk as well as when it interrupts one.
      if (gCancelled) return true;
      ssize_t got = read(input, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) {
        if (gCancelled) return true;
        continue;
      }
      if (got < 0) {
        std::fprintf(stderr, "ERROR: cannot read the print data: %s\n", std::strerror(errno));
        return true;
      }
      if (got == 0) break;
      if (!spooler_wire::WriteFrame(service, Kind::Data,
                                    std::string(chunk.data(), static_cast<size_t>(got)))) {
        return false;
      }
      sent += static_cast<uint64_t>(got);
    }
    if (!fromFile) break;
  }
  return true;
}

// Which document of its job a print file is: cupsd spools a job's files
// as d<job id>-<document number>; any other file (or standard input) is
// the job's first.
uint32_t DocumentNumber(const char* path, uint32_t jobId) {
  if (path == nullptr) return 1;
  const char* name = std::strrchr(path, '/');
  name = name == nullptr ? path : name + 1;
  unsigned long job = 0;
  unsigned long document = 0;
  int used = 0;
  if (std::sscanf(name, "d%lu-%lu%n", &job, &document, &used) != 2 || name[used] != '\0' ||
      job != jobId || document == 0 || document > UINT32_MAX) {
    return 1;
  }
  return static_cast<uint32_t>(document);
}

// The job's job-uuid among the options cupsd passes, "" when none is.
std::string JobUuid(const char* options) {
  cups_option_t* parsed = nullptr;
  const int count = cupsParseOptions(options, 0, &parsed);
  const char* uuid = cupsGetOption("job-uuid", count, parsed);
  std::string value = uuid != nullptr ? uuid : "";
  cupsFreeOptions(count, parsed);
  return value;
}

// What the job brings: its file's bytes, or standard input.
void ReportJobFile(int input, bool fromFile, int copies, const std::string& port) {
  struct stat info {};
  if (fromFile && fstat(input, &info) == 0) {
    const std::string times = copies > 1 ? " (" + std::to_string(copies) + " copies)" : "";
    std::fprintf(stderr, "INFO: job file of %lld bytes%s for port %s\n",
                 static_cast<long long>(info.st_size), times.c_str(), port.c_str());
  } else {
    std::fprintf(stderr, "INFO: print data from standard input for port %s\n", port.c_str());
  }
}

// Ends the document (or its cancel) and reads the outcome; false with
// `error` when no outcome came.
bool FinishDocument(int service, bool cancelled, Answer& answer, std::string& error) {
  if (!spooler_wire::WriteFrame(service, cancelled ? Kind::CancelDocument : Kind::EndDocument,
                                "")) {
    error = std::string("cannot end the document: ") + std::strerror(errno);
    return spooler_wire::ReadWaitingAnswer(service, answer);
  }
  bool answered = spooler_wire::ReadAnswer(service, answer, error,
                                           cancelled ? kAfterCancelMs : -1,
                                           cancelled ? nullptr : &gCancelled);
  if (!answered && !cancelled && gCancelled) {
    // Cancelled while the service ended the document: its answer is near.
    answered = spooler_wire::ReadAnswer(service, answer, error, kAfterCancelMs);
  }
  return answered;
}

int PrintJob(int argc, char** argv) {
  std::string port;
  std::string why;
  if (!PortFromUri(cupsBackendDeviceURI(argv), port, why)) {
    std::fprintf(stderr, "ERROR: %s: set the queue's device URI to portshim:/<port name> "
                         "(lpadmin -p %s -v portshim:/NAME)\n",
                 why.c_str(), QueueName().c_str());
    return CUPS_BACKEND_STOP;
  }
  const bool fromFile = argc == 7;
  int input = STDIN_FILENO;
  if (fromFile) {
    input = open(argv[6], O_RDONLY | O_CLOEXEC);
    if (input < 0) {
      std::fprintf(stderr, "ERROR: cannot open the print file %s: %s\n", argv[6],
                   std::strerror(errno));
      return CUPS_BACKEND_FAILED;
    }
  }
  const int copies = fromFile ? std::max(1, std::atoi(argv[4])) : 1;
  ReportJobFile(input, fromFile, copies, port);
  const std::string socketPath = SocketPath();
  std::string error;
  int service = spooler_wire::ConnectToService(socketPath, error);
  if (service < 0) return ReportUnreachable(socketPath, errno, error);
  spooler_wire::DocumentStart start;
  start.Port = port;
  const char* printer = std::getenv("PRINTER");
  start.Printer = printer != nullptr ? printer : "CUPS";
  start.Title = argv[3];
  start.User = argv[2];
  start.JobId = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  start.Document = DocumentNumber(fromFile ? argv[6] : nullptr, start.JobId);
  start.JobUuid = JobUuid(argv[5]);
  std::fprintf(stderr, "STATE: +connecting-to-device\n");
  std::fprintf(stderr, "INFO: waiting for port %s of the spooler service\n", port.c_str());
  Answer answer;
  const bool started =
      spooler_wire::Exchange(service, Kind::StartDocument, spooler_wire::EncodeDocumentStart(start),
                             answer, error, -1, &gCancelled);
  std::fprintf(stderr, "STATE: -connecting-to-device\n");
  if (!started) {
    close(service);
    if (gCancelled) {
      std::fprintf(stderr, "INFO: cancelled before the document started\n");
      return CUPS_BACKEND_OK;
    }
    std::fprintf(stderr, "ERROR: the spooler service did not start the document (%s); the job "
                         "will be retried\n",
                 error.c_str());
    return CUPS_BACKEND_RETRY;
  }
  if (answer.Result != Outcome::Ok) {
    close(service);
    return ReportOutcome(answer, port);
  }
  std::fprintf(stderr, "INFO: printing on port %s with monitor %s\n", port.c_str(),
               answer.MonitorVersion.c_str());
  uint64_t sent = 0;
  if (!SendCopies(service, input, fromFile, copies, sent)) {
    const int failure = errno;
    // The service may have ended the document and said why before it
    // closed: that answer, not the broken send, is the outcome.
    answer = Answer{};
    const bool heard = spooler_wire::ReadWaitingAnswer(service, answer);
    close(service);
    if (heard) return ReportOutcome(answer, port);
    std::fprintf(stderr, "ERROR: the spooler service closed the connection after %llu bytes "
                         "(%s); the job will be retried\n",
                 static_cast<unsigned long long>(sent), std::strerror(failure));
    return CUPS_BACKEND_RETRY;
  }
  const bool cancelled = gCancelled.load();
  answer = Answer{};
  const bool answered = FinishDocument(service, cancelled, answer, error);
  close(service);
  if (!answered) {
    std::fprintf(stderr, "ERROR: no outcome from the spooler service (%s) after %llu bytes\n",
                 error.c_str(), static_cast<unsigned long long>(sent));
    return cancelled ? CUPS_BACKEND_OK : CUPS_BACKEND_RETRY;
  }
  return ReportOutcome(answer, port);
}

const char kUsage[] =
    "Usage: portshim                                         list the service's ports\n"
    "       portshim job-id user title copies options [file] print a job (as cupsd runs it)\n"
    "The device URI (DEVICE_URI, else argv[0]) is portshim:/<port name>. The service's\n"
    "socket is PORTSHIM_SOCKET, else /run/portshim/spooler.sock.\n"
    "Discovery prints the line 'network portshim ...' (with '(service not reachable)'\n"
    "when the service does not answer), then one 'direct portshim:/<port>' line per port.\n"
    "A job's INFO: lines name its file's bytes, the port and the monitor's version.\n"
    "A document the service remembers as printed (the same queue, job id, job-uuid and\n"
    "document, from the same user) is not printed again: a retry after a lost answer\n"
    "prints once.\n"
    "Exit status (backend(7)):\n"
    "  0 OK      every byte was written, or the document had printed already\n"
    "  1 FAILED  the print file cannot be read, or the port refused the data\n"
    "  4 STOP    the socket refuses this user, the device URI is not portshim:/<port>,\n"
    "            or the service has no such port: the message says what to fix\n"
    "  6 RETRY   the service is unreachable, busy or stopping, or the port's disk is\n"
    "            full: cupsd tries the job again later\n";

}  // namespace

int main(int argc, char** argv) {
  InstallSignals();
  if (argc == 1) return Discover();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return CUPS_BACKEND_OK;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("portshim %s\n", PORTSHIM_VERSION_STRING);
    return CUPS_BACKEND_OK;
  }
  if (argc != 6 && argc != 7) {
    std::fputs(kUsage, stderr);
    return CUPS_BACKEND_FAILED;
  }
  return PrintJob(argc, argv);
}
