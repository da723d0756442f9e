// portshim: the CUPS backend that prints through the spooler service.
//
// Its file name is its URI scheme. A queue's device URI is
// portshim:/<port name> (percent-encoded); the job goes to that port of the
// monitor that the service (spooler_host serve) has loaded, through the
// service's socket: PORTSHIM_SOCKET (cupsd passes it when its cupsd.conf
// says SetEnv PORTSHIM_SOCKET ...), else /run/portshim/spooler.sock.
//
//   portshim                                      one discovery line per port
//   portshim job-id user title copies options [file]   print the job
//
// Exit codes are backend(7)'s: OK when every byte was written; RETRY when
// the service cannot be reached, is busy or lost the connection; FAILED for
// a bad URI, an unknown port, or a port that refused the data. "ERROR:" and
// "INFO:" lines on standard error go to cupsd's log and the queue's state.
// SIGTERM (a cancelled job) ends the document with what was sent and exits.
#include <cups/backend.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "portshim_version.h"
#include "service_client.h"
#include "wire_protocol.h"

namespace {

using spooler_wire::Answer;
using spooler_wire::Kind;
using spooler_wire::Outcome;

constexpr char kScheme[] = "portshim";
constexpr size_t kChunkBytes = 256 * 1024;
// After a cancel the service has only to end the document; it gets this
// long to say so.
constexpr int kAfterCancelMs = 10 * 1000;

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

// Lists the service's ports for cupsd's device discovery; nothing (and
// success) when no service answers, since having no ports is no error.
int Discover() {
  std::string error;
  int fd = spooler_wire::ConnectToService(SocketPath(), error);
  if (fd < 0) return CUPS_BACKEND_OK;
  Answer answer;
  spooler_wire::PayloadWriter level;
  level.U32(2);
  const bool answered =
      spooler_wire::Exchange(fd, Kind::ListPorts, level.Bytes(), answer, error, 10 * 1000);
  close(fd);
  if (!answered || answer.Result != Outcome::Ok) return CUPS_BACKEND_OK;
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

int ExitFor(const Answer& answer) {
  switch (answer.Result) {
    case Outcome::Ok: return CUPS_BACKEND_OK;
    case Outcome::Retry: return CUPS_BACKEND_RETRY;
    default: return CUPS_BACKEND_FAILED;
  }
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

int PrintJob(int argc, char** argv) {
  std::string port;
  std::string why;
  if (!PortFromUri(cupsBackendDeviceURI(argv), port, why)) {
    std::fprintf(stderr, "ERROR: %s\n", why.c_str());
    return CUPS_BACKEND_FAILED;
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
  const std::string socketPath = SocketPath();
  std::string error;
  int service = spooler_wire::ConnectToService(socketPath, error);
  if (service < 0) {
    std::fprintf(stderr, "ERROR: the spooler service is not reachable (%s); the job will be "
                         "retried\n",
                 error.c_str());
    return CUPS_BACKEND_RETRY;
  }
  spooler_wire::DocumentStart start;
  start.Port = port;
  const char* printer = std::getenv("PRINTER");
  start.Printer = printer != nullptr ? printer : "CUPS";
  start.Title = argv[3];
  start.User = argv[2];
  start.JobId = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  std::fprintf(stderr, "INFO: waiting for port %s of the spooler service\n", port.c_str());
  Answer answer;
  if (!spooler_wire::Exchange(service, Kind::StartDocument,
                              spooler_wire::EncodeDocumentStart(start), answer, error, -1,
                              &gCancelled)) {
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
    std::fprintf(stderr, "ERROR: %s\n", answer.Message.c_str());
    return ExitFor(answer);
  }
  std::fprintf(stderr, "INFO: printing on port %s\n", port.c_str());
  uint64_t sent = 0;
  if (!SendCopies(service, input, fromFile, copies, sent)) {
    close(service);
    std::fprintf(stderr, "ERROR: the spooler service closed the connection after %llu bytes; "
                         "the job will be retried\n",
                 static_cast<unsigned long long>(sent));
    return CUPS_BACKEND_RETRY;
  }
  const bool cancelled = gCancelled.load();
  answer = Answer{};
  bool answered = spooler_wire::WriteFrame(
                      service, cancelled ? Kind::CancelDocument : Kind::EndDocument, "") &&
                  spooler_wire::ReadAnswer(service, answer, error, cancelled ? kAfterCancelMs : -1,
                                           cancelled ? nullptr : &gCancelled);
  if (!answered && !cancelled && gCancelled) {
    // Cancelled while the service ended the document: its answer is near.
    answered = spooler_wire::ReadAnswer(service, answer, error, kAfterCancelMs);
  }
  close(service);
  if (!answered) {
    std::fprintf(stderr, "ERROR: no outcome from the spooler service (%s) after %llu bytes\n",
                 error.c_str(), static_cast<unsigned long long>(sent));
    return cancelled ? CUPS_BACKEND_OK : CUPS_BACKEND_RETRY;
  }
  std::fprintf(stderr, "%s: %s\n", answer.Result == Outcome::Ok ? "INFO" : "ERROR",
               answer.Message.c_str());
  return ExitFor(answer);
}

const char kUsage[] =
    "Usage: portshim                                         list the service's ports\n"
    "       portshim job-id user title copies options [file] print a job (as cupsd runs it)\n"
    "The device URI (DEVICE_URI, else argv[0]) is portshim:/<port name>. The service's\n"
    "socket is PORTSHIM_SOCKET, else /run/portshim/spooler.sock.\n"
    "Exit status (backend(7)): 0 OK, every byte written; 1 FAILED, a bad URI, an unknown\n"
    "port or a port that refused the data; 6 RETRY, the service is unreachable or busy.\n";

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
