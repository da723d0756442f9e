// The spooler service as a program: spooler_host serve in a sandbox of its
// own with the real shim and sample monitor, driven by spooler_host ctl, by
// raw frames on its socket, and by the CUPS backend run as cupsd runs it.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "cups/cups_support.h"
#include "cups/service_test_support.h"
#include "platform/debugger.h"
#include "service_client.h"
#include "wire_protocol.h"

using namespace cups_test;
using spooler_wire::Answer;
using spooler_wire::Kind;
using spooler_wire::Outcome;

namespace {

namespace fs = std::filesystem;

const char kTrackerKey[] = "HKLM\\SOFTWARE\\Varnholt\\VAZadovevu";

// Bounds of the waits for what the service does next (a log line, a job
// file, an end): milliseconds of work, so only a hang reaches them.
constexpr int kHangGuardMs = 30000;

class CupsService : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.Ready()); }
  TempTree tree_;
};

TEST_F(CupsService, CtlAdministersPortsAndSaysWhatHappened) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start()) << service.Log();
  const std::string jobs = tree_.Dir("jobs");
  struct Step {
    std::vector<std::string> Words;
    int Status;
    const char* Said;  // in stdout for success, in stderr otherwise
  };
  const Step steps[] = {
      {{"version"}, 0, "monitor version 1.0.0.0 (file "},
      {{"addport", "P1", jobs}, 0, "added: port P1, directory "},
      {{"addport", "P1", jobs}, 1, "failed: 183 ERROR_ALREADY_EXISTS"},
      {{"addport", "Bad|Name", jobs}, 1, "malformed request: addport needs a name without '|'"},
      {{"exists", "P1"}, 0, "port P1 exists"},
      {{"exists", "p1"}, 0, "port p1 exists"},
      {{"exists", "Nope"}, 1, "port Nope does not exist"},
      {{"ports"}, 0, "Job files in " },
      {{"deleteport", "P1"}, 0, "deleted: port P1"},
      {{"exists", "P1"}, 1, "port P1 does not exist"},
      {{"deleteport", "P1"}, 1, "failed: 1796 ERROR_UNKNOWN_PORT"},
      {{"ports"}, 0, "no ports"},
  };
  for (const Step& step : steps) {
    RunResult result = service.Ctl(step.Words);
    std::string words;
    for (const std::string& word : step.Words) words += word + " ";
    EXPECT_EQ(result.Status, step.Status) << words << result.Both();
    const std::string& said = step.Status == 0 || step.Words[0] == "exists" ? result.Out : result.Err;
    EXPECT_TRUE(Has(said, step.Said)) << words << result.Both();
  }
  EXPECT_TRUE(Has(service.Ctl({"version"}).Out, "the monitor reports \"1.0\""));
  // One log line per request, with the outcome in the same words.
  const std::string log = service.Log();
  EXPECT_TRUE(Has(log, "): addport P1: added: port P1")) << log;
  EXPECT_TRUE(Has(log, "): addport P1: failed: 183 ERROR_ALREADY_EXISTS")) << log;
  EXPECT_TRUE(Has(log, "): exists Nope: port Nope does not exist")) << log;
  EXPECT_TRUE(Has(log, "): ports level 2: 0 port(s)")) << log;
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

TEST_F(CupsService, UpgradeTellsReplacedNotNewerAndMissingApart) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start()) << service.Log();
  struct Case {
    std::string File;
    int Status;
    std::string Said;
  };
  const Case cases[] = {
      {tree_.Path("missing/KVMONIMP.DLL"), 1, "not replaced: the offered file is missing"},
      {tree_.Root(), 1, "not replaced: the offered file is not a regular file"},
      {ShimPath() + "/", 1, "not replaced: the offered file is missing"},
      {tree_.Path("svc/serve.log"), 1, "not replaced: the offered file has no version resource"},
      {MonitorPath(), 1, "not replaced: the offered file is not newer (1.0.0.0, running 1.0.0.0)"},
      {UpgradeMonitorPath(), 0, "replaced: 1.0.0.0 -> 1.1.0.0"},
      {UpgradeMonitorPath(), 1, "not replaced: the offered file is not newer (1.1.0.0, running 1.1.0.0)"},
      {MonitorPath(), 1, "not replaced: the offered file is not newer (1.0.0.0, running 1.1.0.0)"},
  };
  for (const Case& c : cases) {
    RunResult result = service.Ctl({"upgrade", c.File});
    EXPECT_EQ(result.Status, c.Status) << c.File << "\n" << result.Both();
    EXPECT_TRUE(Has(c.Status == 0 ? result.Out : result.Err, c.Said)) << c.File << "\n"
                                                                       << result.Both();
    EXPECT_TRUE(Has(service.Log(), "): upgrade " + c.File + ": " + c.Said)) << service.Log();
  }
  RunResult version = service.Ctl({"version"});
  EXPECT_TRUE(Has(version.Out, "monitor version 1.1.0.0")) << version.Both();
  EXPECT_TRUE(Has(version.Out, "the monitor reports \"1.1\"")) << version.Both();
  EXPECT_EQ(service.Stop(), 0);
}

TEST_F(CupsService, CommandsFollowTheHabitsOfCommandLinePrograms) {
  struct Case {
    std::vector<std::string> Args;
    int Status;
    bool OnStdout;
    std::string Said;
  };
  const std::string socket = tree_.Path("nobody-listens.sock");
  const Case cases[] = {
      {{"ctl", "--help"}, 0, true, "Exit status:"},
      {{"ctl", "--version"}, 0, true, "spooler_host ctl 1."},
      {{"ctl", "--socket", socket}, 2, false, "a command is required"},
      {{"ctl", "--socket", socket, "frobnicate"}, 2, false, "frobnicate"},
      {{"ctl", "--socket", socket, "addport"}, 2, false, "NAME"},
      // The service runs elsewhere: a relative directory is refused, not
      // taken as ctl's own.
      {{"ctl", "--socket", socket, "addport", "P1", "relative/jobs"}, 2, false,
       "addport: DIR must be an absolute path (\"relative/jobs\" is relative)"},
      {{"ctl", "--socket", socket, "status", "--verbose"}, 2, false, "--verbose"},
      {{"ctl", "--socket", socket, "version"}, 3, false, "cannot connect to " + socket},
      {{"serve", "--help"}, 0, true, "Exit status:"},
      {{"serve", "--version"}, 0, true, "spooler_host serve 1."},
      {{"serve", "--config", tree_.Path("no-such.conf")}, 2, false, "no-such.conf does not exist"},
      {{"serve", "--socket", socket, "--document-wait", "0"}, 2, false, "document-wait"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {HostPath()};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    RunResult result = RunProgram(argv);
    std::string words;
    for (const std::string& word : c.Args) words += word + " ";
    EXPECT_EQ(result.Status, c.Status) << words << result.Both();
    EXPECT_TRUE(Has(c.OnStdout ? result.Out : result.Err, c.Said)) << words << result.Both();
    if (c.Status != 0) {
      EXPECT_TRUE(result.Out.empty()) << words << result.Both();
    }
  }
  RunResult help = RunProgram({BackendPath(), "--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_TRUE(Has(help.Out, "Exit status")) << help.Both();
}

// Runs ctl as user nobody (group `group`, which may reach the socket).
RunResult CtlAsNobody(const ServiceRun& service, const std::string& group,
                      const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"runuser", "-u", "nobody", "-g", group, "--", HostPath(),
                                   "ctl", "--socket", service.Socket()};
  argv.insert(argv.end(), words.begin(), words.end());
  return RunProgram(argv);
}

TEST_F(CupsService, PeerWithoutTheRightMayPrintAndListButNotReplaceOrAddPorts) {
  if (!IsRoot()) GTEST_SKIP() << "needs root: runs ctl as user nobody through runuser";
  if (RunProgram({"runuser", "-u", "nobody", "--", "test", "-x", HostPath()}).Status != 0) {
    GTEST_SKIP() << "user nobody cannot run " << HostPath()
                 << " (a directory on its path is closed to others)";
  }
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start({"--socket-group", "lp"})) << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());

  RunResult upgrade = CtlAsNobody(service, "lp", {"upgrade", UpgradeMonitorPath()});
  EXPECT_EQ(upgrade.Status, 1) << upgrade.Both();
  EXPECT_TRUE(Has(upgrade.Err, "refused: access denied")) << upgrade.Both();
  EXPECT_TRUE(Has(service.Log(), "nobody (uid 65534): upgrade " + UpgradeMonitorPath() +
                                     ": refused: access denied"))
      << service.Log();
  RunResult add = CtlAsNobody(service, "lp", {"addport", "P2", jobs});
  EXPECT_EQ(add.Status, 1) << add.Both();
  EXPECT_TRUE(Has(add.Err, "refused: access denied")) << add.Both();
  RunResult list = CtlAsNobody(service, "lp", {"ports"});
  EXPECT_EQ(list.Status, 0) << list.Both();
  EXPECT_TRUE(Has(list.Out, "P1")) << list.Both();
  EXPECT_FALSE(Has(list.Out, "P2")) << list.Both();
  // Nothing was replaced: the running monitor is still 1.0.
  EXPECT_TRUE(Has(service.Ctl({"version"}).Out, "monitor version 1.0.0.0"));

  // Printing needs no right beyond reaching the socket.
  RunResult printed = RunProgram({"runuser", "-u", "nobody", "-g", "lp", "--", BackendPath(), "5",
                           "nobody", "t", "1", ""},
                          {{"DEVICE_URI", "portshim:/P1"}, {"PORTSHIM_SOCKET", service.Socket()}},
                          "from nobody");
  EXPECT_EQ(printed.Status, 0) << printed.Both();
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 5)), "from nobody");
  // A user outside the socket's group cannot connect at all; for the
  // backend that is a fault of the set-up that no retry mends: the queue
  // stops, with what to fix.
  RunResult outside = CtlAsNobody(service, "nogroup", {"version"});
  EXPECT_EQ(outside.Status, 3) << outside.Both();
  EXPECT_TRUE(Has(outside.Err, "Permission denied")) << outside.Both();
  RunResult refusedJob =
      RunProgram({"runuser", "-u", "nobody", "-g", "nogroup", "--", BackendPath(), "6", "nobody",
                  "t", "1", ""},
                 {{"DEVICE_URI", "portshim:/P1"}, {"PORTSHIM_SOCKET", service.Socket()}}, "never");
  EXPECT_EQ(refusedJob.Status, 4) << refusedJob.Both();  // CUPS_BACKEND_STOP
  EXPECT_TRUE(Has(refusedJob.Err, "ERROR: the spooler service's socket " + service.Socket() +
                                      " refuses nobody (uid 65534) (Permission denied): the "
                                      "socket's group"))
      << refusedJob.Both();
  EXPECT_TRUE(JobFiles(jobs, 6).empty());
  EXPECT_EQ(service.Stop(), 0);
}

TEST_F(CupsService, SocketIsOwnerOnlyStaleOnesAreReplacedLiveOnesAndFilesRefused) {
  ServiceRun first(tree_, "first");
  ASSERT_TRUE(first.Start()) << first.Log();
  struct stat info {};
  ASSERT_EQ(stat(first.Socket().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second service on the same socket gives up while the first lives.
  const std::vector<std::string> again = {HostPath(), "serve", "--socket", first.Socket()};
  RunResult second = RunProgram(again, first.Env());
  EXPECT_EQ(second.Status, 1) << second.Both();
  EXPECT_TRUE(Has(second.Err, "another service is listening on " + first.Socket()))
      << second.Both();
  EXPECT_TRUE(SocketAnswers(first.Socket()));
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_FALSE(fs::exists(first.Socket()));

  // A socket file left by a dead service is replaced.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, first.Socket().c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }
  ServiceRun third(tree_, "first");
  ASSERT_TRUE(third.Start()) << third.Log();
  EXPECT_TRUE(Has(third.Log(), "replaced a stale socket")) << third.Log();
  EXPECT_EQ(third.Stop(), 0);

  // A file that is no socket is left alone.
  WriteAll(first.Socket(), "not a socket");
  RunResult fourth = RunProgram(again, first.Env());
  EXPECT_EQ(fourth.Status, 1) << fourth.Both();
  EXPECT_TRUE(Has(fourth.Err, "exists and is not a socket; it is left alone")) << fourth.Both();
  EXPECT_EQ(ReadAll(first.Socket()), "not a socket");

  if (IsRoot()) {
    ServiceRun grouped(tree_, "grouped");
    ASSERT_TRUE(grouped.Start({"--socket-group", "lp"})) << grouped.Log();
    ASSERT_EQ(stat(grouped.Socket().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    group* lp = getgrnam("lp");
    ASSERT_NE(lp, nullptr);
    EXPECT_EQ(info.st_gid, lp->gr_gid);
    EXPECT_EQ(grouped.Stop(), 0);
  }
  RunResult unknownGroup = RunProgram({HostPath(), "serve", "--socket", tree_.Path("other.sock"),
                                       "--socket-group", "no-such-group-here"},
                                      first.Env());
  EXPECT_EQ(unknownGroup.Status, 1) << unknownGroup.Both();
  EXPECT_TRUE(Has(unknownGroup.Err, "no group named \"no-such-group-here\"")) << unknownGroup.Both();
}

TEST_F(CupsService, MalformedAndOversizedRequestsAreAnsweredAndLoggedWhileADocumentGoesOn) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start()) << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());
  Connection document(service.Socket());
  ASSERT_TRUE(document.Connected()) << document.Error();
  ASSERT_TRUE(document.StartDocument("P1", 7));
  Answer ready;
  ASSERT_TRUE(document.Read(ready)) << document.Error();
  ASSERT_EQ(ready.Result, Outcome::Ok) << ready.Message;
  ASSERT_TRUE(document.Send(Kind::Data, "first half, "));

  spooler_wire::PayloadWriter cut;
  cut.U32(100);  // a text of 100 bytes, with 3 to follow
  const std::string truncated = cut.Bytes() + "abc";
  spooler_wire::PayloadWriter level;
  level.U32(7);
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Answered;
  };
  const Case cases[] = {
      {"bad magic", Header(0x12345678, 1, 5, 0), "malformed request: not a frame of this protocol"},
      {"other version", Header(spooler_wire::kMagic, spooler_wire::kProtocolVersion + 1, 5, 0),
       "protocol version " + std::to_string(spooler_wire::kProtocolVersion + 1) +
           " (this side speaks " + std::to_string(spooler_wire::kProtocolVersion) + ")"},
      {"older version", Header(spooler_wire::kMagic, spooler_wire::kProtocolVersion - 1, 5, 0),
       "protocol version " + std::to_string(spooler_wire::kProtocolVersion - 1) + " ("},
      {"unknown kind", Header(spooler_wire::kMagic, spooler_wire::kProtocolVersion, 99, 0),
       "unknown message kind 99"},
      {"oversized",
       Header(spooler_wire::kMagic, spooler_wire::kProtocolVersion, 2,
              spooler_wire::kMaxRequestPayload + 1),
       "oversized request: addport of 65537 bytes (at most 65536)"},
      {"truncated text", FrameBytes(Kind::AddPort, truncated), "malformed request: addport needs"},
      {"payload left over", FrameBytes(Kind::Version, "x"), "malformed request: version takes nothing"},
      {"data first", FrameBytes(Kind::Data, "stray"), "cannot begin a conversation"},
      {"answer first", FrameBytes(Kind::Answer, ""), "cannot begin a conversation"},
      {"start without port", FrameBytes(Kind::StartDocument, spooler_wire::EncodeDocumentStart({})),
       "the start of a document needs a port name"},
      {"level 7", FrameBytes(Kind::ListPorts, level.Bytes()), "ports level must be 1 or 2"},
  };
  for (const Case& c : cases) {
    Connection bad(service.Socket());
    ASSERT_TRUE(bad.Connected()) << c.Name;
    ASSERT_TRUE(bad.SendRaw(c.Bytes)) << c.Name;
    Answer answer;
    ASSERT_TRUE(bad.Read(answer)) << c.Name << ": " << bad.Error();
    EXPECT_EQ(answer.Result, Outcome::BadRequest) << c.Name << ": " << answer.Message;
    EXPECT_TRUE(Has(answer.Message, c.Answered)) << c.Name << ": " << answer.Message;
    EXPECT_TRUE(Has(service.Log(), c.Answered)) << c.Name << "\n" << service.Log();
  }
  {
    // A request cut off inside its payload: nobody to answer, but logged.
    Connection cutOff(service.Socket());
    ASSERT_TRUE(cutOff.SendRaw(
        Header(spooler_wire::kMagic, spooler_wire::kProtocolVersion, 6, 10) + "12345"));
  }
  EXPECT_TRUE(WaitFor([&] { return Has(service.Log(), "the connection failed inside a request"); },
                      kHangGuardMs))
      << service.Log();

  // The document on its own connection was not disturbed.
  ASSERT_TRUE(document.Send(Kind::Data, "second half"));
  ASSERT_TRUE(document.Send(Kind::EndDocument));
  Answer done;
  ASSERT_TRUE(document.Read(done)) << document.Error();
  EXPECT_EQ(done.Result, Outcome::Ok) << done.Message;
  EXPECT_EQ(done.Bytes, 23u);
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 7)), "first half, second half");
  EXPECT_EQ(service.Ctl({"version"}).Status, 0);
  EXPECT_EQ(service.Stop(), 0);
}

// A frame inside a document that breaks the protocol ends that document
// with what was written, is answered and logged, and the port serves on.
TEST_F(CupsService, BrokenFramesInsideADocumentEndItWithWhatWasWritten) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start()) << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());
  spooler_wire::DocumentStart again;
  again.Port = "P1";
  struct Case {
    const char* Name;
    std::string Bytes;
    const char* Answered;
  };
  const Case cases[] = {
      {"bad magic", Header(0x12345678, 1, 6, 0), "malformed request: not a frame of this protocol"},
      {"second start", FrameBytes(Kind::StartDocument, spooler_wire::EncodeDocumentStart(again)),
       "malformed request: a start of a document inside a document"},
      {"request", FrameBytes(Kind::Version, ""), "malformed request: a version inside a document"},
      {"end with payload", FrameBytes(Kind::EndDocument, "x"),
       "malformed request: end of a document with a payload"},
      {"oversized data",
       Header(spooler_wire::kMagic, spooler_wire::kProtocolVersion,
              static_cast<uint16_t>(Kind::Data), 0x7FFFFFFFu),
       "oversized request: document data of"},
  };
  unsigned jobId = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ++jobId;
    Connection document(service.Socket());
    ASSERT_TRUE(document.StartDocument("P1", jobId));
    Answer answer;
    ASSERT_TRUE(document.Read(answer)) << document.Error();
    ASSERT_EQ(answer.Result, Outcome::Ok) << answer.Message;
    ASSERT_TRUE(document.Send(Kind::Data, "kept"));
    ASSERT_TRUE(document.SendRaw(c.Bytes));
    ASSERT_TRUE(document.Read(answer)) << document.Error();
    EXPECT_EQ(answer.Result, Outcome::BadRequest) << answer.Message;
    EXPECT_TRUE(Has(answer.Message, c.Answered)) << answer.Message;
    EXPECT_TRUE(WaitFor([&] { return Has(service.Log(), "the document was ended after 4 bytes"); },
                        kHangGuardMs))
        << service.Log();
    EXPECT_EQ(ReadAll(OnlyJobFile(jobs, jobId)), "kept");
  }
  EXPECT_EQ(Backend(service.Socket(), "portshim:/P1", JobArgs(60), "whole").Status, 0);
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 60)), "whole");
  EXPECT_EQ(service.Stop(), 0);
}

// A document on `port` that waits behind a replacement. The replacement
// is asked for on another thread (a ctl that may take a while to start),
// so a document may still be granted before it holds new ones off: such a
// document is ended at once (an empty job file) and the next id asked for.
// That one waits is read from the service's threads, never from an answer
// that has not come yet: the replacement's and the document's both sleep
// on the order's condition. Null when the replacement was answered before
// a document waited behind it, or a request failed.
std::unique_ptr<Connection> DocumentBehindReplacement(const ServiceRun& service, const std::string& port,
                                                      unsigned& jobId, const BackgroundUpgrade& upgrade) {
  for (;; ++jobId) {
    if (upgrade.Done()) return nullptr;
    auto document = std::make_unique<Connection>(service.Socket());
    if (!document->StartDocument(port, jobId)) return nullptr;
    // The pause between looks is the poll's; what ends the wait is a state.
    while (!document->HasAnswerWithin(2)) {
      if (TwoConnectionsWaitOnOneCondition(service.Pid()) && !document->HasAnswerWithin(0)) return document;
      if (upgrade.Done() && !document->HasAnswerWithin(0)) break;
    }
    Answer early;
    if (!document->Read(early) || early.Result != Outcome::Ok) return nullptr;
    if (!document->Send(Kind::EndDocument) || !document->Read(early)) return nullptr;
  }
}

TEST_F(CupsService, ReplacementWaitsForTheDocumentInProgressAndNewDocumentsWaitForIt) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start()) << service.Log();
  const std::string jobs1 = service.AddPort("P1");
  const std::string jobs2 = service.AddPort("P2");
  ASSERT_FALSE(jobs1.empty());
  ASSERT_FALSE(jobs2.empty());

  Connection first(service.Socket());
  ASSERT_TRUE(first.StartDocument("P1", 1));
  Answer answer;
  ASSERT_TRUE(first.Read(answer));
  ASSERT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  ASSERT_TRUE(first.Send(Kind::Data, "begun before, "));

  BackgroundUpgrade upgrade(service, UpgradeMonitorPath());

  unsigned secondId = 2;
  std::unique_ptr<Connection> waiting = DocumentBehindReplacement(service, "P2", secondId, upgrade);
  ASSERT_TRUE(waiting) << "no document waited for the replacement\n" << service.Log();
  Connection& second = *waiting;

  EXPECT_FALSE(upgrade.Done()) << "the replacement did not wait for the document in progress";
  ASSERT_TRUE(first.Send(Kind::Data, "ended before the replacement"));
  ASSERT_TRUE(first.Send(Kind::EndDocument));
  ASSERT_TRUE(first.Read(answer));
  EXPECT_EQ(answer.Result, Outcome::Ok) << answer.Message;

  RunResult replaced = upgrade.Result();
  EXPECT_EQ(replaced.Status, 0) << replaced.Both();
  EXPECT_TRUE(Has(replaced.Out, "replaced: 1.0.0.0 -> 1.1.0.0")) << replaced.Both();
  ASSERT_TRUE(second.Read(answer));
  EXPECT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  ASSERT_TRUE(second.Send(Kind::Data, "after"));
  ASSERT_TRUE(second.Send(Kind::EndDocument));
  ASSERT_TRUE(second.Read(answer));
  EXPECT_EQ(answer.Result, Outcome::Ok) << answer.Message;

  // Each document was written whole by one monitor: the old one, the new one.
  const std::string firstFile = OnlyJobFile(jobs1, 1);
  const std::string secondFile = OnlyJobFile(jobs2, secondId);
  EXPECT_TRUE(Has(firstFile, "-v1.0.prn")) << firstFile;
  EXPECT_TRUE(Has(secondFile, "-v1.1.prn")) << secondFile;
  EXPECT_EQ(ReadAll(firstFile), "begun before, ended before the replacement");
  EXPECT_EQ(ReadAll(secondFile), "after");
  EXPECT_EQ(service.Stop(), 0);
}

TEST_F(CupsService, WaitsAreBoundedAndAnsweredWithRetry) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start({"--document-wait", "1", "--replacement-wait", "5"})) << service.Log();
  const std::string jobs1 = service.AddPort("P1");
  const std::string jobs2 = service.AddPort("P2");
  ASSERT_FALSE(jobs1.empty());
  ASSERT_FALSE(jobs2.empty());
  Connection holder(service.Socket());
  ASSERT_TRUE(holder.StartDocument("P1", 1));
  Answer answer;
  ASSERT_TRUE(holder.Read(answer));
  ASSERT_EQ(answer.Result, Outcome::Ok) << answer.Message;

  // The port is busy: the backend hears "retry" after the document wait.
  RunResult busy = Backend(service.Socket(), "portshim:/P1", JobArgs(2), "later");
  EXPECT_EQ(busy.Status, 6) << busy.Both();
  EXPECT_TRUE(Has(busy.Err, "ERROR: retry later: waited too long for the port")) << busy.Both();

  // A document asked for behind the waiting replacement gives up after its
  // own wait, before the replacement does, as long as it was asked early
  // enough: the replacement's wait seen in the status when the document
  // was seen waiting, plus the document's whole wait, must stay below the
  // replacement's limit. A document asked later (the machine was busy)
  // proves nothing, whatever its answer: the replacement is asked again.
  constexpr double kDocumentWait = 1, kReplacementWait = 5;
  unsigned waitingId = 100;
  bool shown = false;
  for (int attempt = 0; attempt < 10 && !shown && !HasFatalFailure(); ++attempt, ++waitingId) {
    BackgroundUpgrade upgrade(service, UpgradeMonitorPath());
    std::unique_ptr<Connection> waiting = DocumentBehindReplacement(service, "P2", waitingId, upgrade);
    std::string problem;
    const nlohmann::json status = waiting ? StatusOf(service, problem) : nlohmann::json();
    const bool early = waiting && !status.is_null() && status["replacement"]["pending"].size() == 1 &&
                       status["replacement"]["pending"][0]["seconds"].get<double>() + kDocumentWait + 0.5 <
                           kReplacementWait;
    if (waiting) {
      ASSERT_TRUE(waiting->Read(answer));
      if (early) {
        EXPECT_EQ(answer.Result, Outcome::Retry) << answer.Message;
        EXPECT_TRUE(Has(answer.Message, "waited too long for a replacement of the monitor"))
            << answer.Message;
        EXPECT_TRUE(JobFiles(jobs2, waitingId).empty());
        shown = true;
      } else if (answer.Result == Outcome::Ok) {
        ASSERT_TRUE(waiting->Send(Kind::EndDocument));
        ASSERT_TRUE(waiting->Read(answer));
      }
    }
    RunResult gaveUp = upgrade.Result();
    EXPECT_EQ(gaveUp.Status, 4) << gaveUp.Both();
    EXPECT_TRUE(Has(gaveUp.Err, "retry later: documents were still in progress after 5 seconds"))
        << gaveUp.Both();
  }
  EXPECT_TRUE(shown) << "no document was seen waiting early enough behind the replacement\n" << service.Log();
  // With the replacement given up, documents go again at once.
  RunResult printed = Backend(service.Socket(), "portshim:/P2", JobArgs(4), "goes");
  EXPECT_EQ(printed.Status, 0) << printed.Both();
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs2, 4)), "goes");

  ASSERT_TRUE(holder.Send(Kind::Data, "held"));
  ASSERT_TRUE(holder.Send(Kind::EndDocument));
  ASSERT_TRUE(holder.Read(answer));
  EXPECT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs1, 1)), "held");
  EXPECT_TRUE(JobFiles(jobs1, 2).empty());
  EXPECT_TRUE(Has(service.Ctl({"version"}).Out, "monitor version 1.0.0.0"));
  EXPECT_EQ(service.Stop(), 0);
}

std::vector<std::string> SinkMessages(const std::string& path) {
  std::vector<std::string> messages;
  for (const std::string& line : ReadLines(path)) {
    std::string decoded(line.size() + 1, '\0');
    decoded.resize(DebugSinkDecodeLine(line.data(), line.size(), decoded.data(), decoded.size()));
    messages.push_back(decoded);
  }
  return messages;
}

class CupsServiceStop : public CupsService, public testing::WithParamInterface<int> {};

TEST_P(CupsServiceStop, ClosesEveryHandleUnloadsTheShimAndTheTrackerReportsCleanly) {
  ServiceRun service(tree_);
  const std::string reports = tree_.Dir("reports");
  const std::string sink = tree_.Path("debug-sink");
  std::vector<std::string> reg = {HostPath(), "reg", "set", kTrackerKey};
  auto set = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = reg;
    argv.insert(argv.end(), words.begin(), words.end());
    return RunProgram(argv, service.Env()).Status;
  };
  ASSERT_EQ(set({"TrackMemoryLogLocation", "sz", reports}), 0);
  ASSERT_EQ(set({"TrackMemoryAllocation", "dword", "1"}), 0);
  ASSERT_TRUE(service.Start({}, {{"PLATFORM_DEBUG_SINK", sink}})) << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());
  // A port handle stays open across the documents and the replacement.
  EXPECT_EQ(Backend(service.Socket(), "portshim:/P1", JobArgs(1), "one").Status, 0);
  EXPECT_EQ(service.Ctl({"upgrade", UpgradeMonitorPath()}).Status, 0);
  EXPECT_EQ(Backend(service.Socket(), "portshim:/P1", JobArgs(2), "two").Status, 0);

  ASSERT_TRUE(service.Running());
  kill(service.Pid(), GetParam());
  EXPECT_EQ(service.Stop(), 0) << service.Log();
  const std::string log = service.Log();
  EXPECT_TRUE(Has(log, std::string("stopping on ") + (GetParam() == SIGINT ? "SIGINT" : "SIGTERM")))
      << log;
  EXPECT_TRUE(Has(log, "closed 1 port handle(s)")) << log;
  EXPECT_TRUE(Has(log, "spooler: shutting the monitor down")) << log;
  EXPECT_TRUE(Has(log, "stopped: the monitor was shut down and the shim unloaded")) << log;
  EXPECT_FALSE(fs::exists(service.Socket()));

  bool clean = false;
  bool leaked = false;
  for (const std::string& message : SinkMessages(sink)) {
    clean = clean || Has(message, "********** Clean System **********");
    leaked = leaked || Has(message, "Memory was leaked");
  }
  EXPECT_TRUE(clean) << ReadAll(sink);
  EXPECT_FALSE(leaked) << ReadAll(sink);
  std::error_code ignored;
  EXPECT_TRUE(fs::is_empty(reports, ignored)) << "report files were written";
}

INSTANTIATE_TEST_SUITE_P(Signals, CupsServiceStop, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT ? std::string("Sigint")
                                                       : std::string("Sigterm");
                         });

TEST_F(CupsService, StopLetsTheDocumentInProgressFinishAndTakesNoNewOne) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start()) << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());
  Connection printing(service.Socket());
  ASSERT_TRUE(printing.StartDocument("P1", 1));
  Answer answer;
  ASSERT_TRUE(printing.Read(answer));
  ASSERT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  ASSERT_TRUE(printing.Send(Kind::Data, "before the signal, "));

  kill(service.Pid(), SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return Has(service.Log(), "1 document(s) in progress may finish"); },
                      kHangGuardMs))
      << service.Log();
  // No new document once the service stops: the backend is told to retry.
  RunResult refused = Backend(service.Socket(), "portshim:/P1", JobArgs(2), "too late");
  EXPECT_EQ(refused.Status, 6) << refused.Both();
  ASSERT_TRUE(printing.Send(Kind::Data, "after it"));
  ASSERT_TRUE(printing.Send(Kind::EndDocument));
  ASSERT_TRUE(printing.Read(answer)) << printing.Error();
  EXPECT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  EXPECT_EQ(service.Stop(), 0) << service.Log();
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 1)), "before the signal, after it");
  EXPECT_TRUE(JobFiles(jobs, 2).empty());
  EXPECT_TRUE(Has(service.Log(), "closed 1 port handle(s)")) << service.Log();
}

TEST_F(CupsService, BackendAsCupsdRunsIt) {
  ServiceRun service(tree_);
  const std::string socket = service.Socket();
  // No service yet: a job is retried later; discovery still shows the
  // scheme, so that lpinfo -v tells the backend is installed.
  RunResult unreachable = Backend(socket, "portshim:/P1", JobArgs(1), "x");
  EXPECT_EQ(unreachable.Status, 6) << unreachable.Both();
  EXPECT_TRUE(Has(unreachable.Err, "ERROR: the spooler service is not reachable"))
      << unreachable.Both();
  RunResult none = RunProgram({BackendPath()}, {{"PORTSHIM_SOCKET", socket}});
  EXPECT_EQ(none.Status, 0) << none.Both();
  EXPECT_EQ(none.Out,
            "network portshim \"Unknown\" \"Port monitor shim (service not reachable)\"\n")
      << none.Both();

  ASSERT_TRUE(service.Start()) << service.Log();
  const std::string jobs = service.AddPort("P1");
  const std::string spaced = service.AddPort("My Port");
  ASSERT_FALSE(jobs.empty());
  ASSERT_FALSE(spaced.empty());
  RunResult listed = RunProgram({BackendPath()}, {{"PORTSHIM_SOCKET", socket}});
  EXPECT_EQ(listed.Status, 0) << listed.Both();
  EXPECT_EQ(listed.Out.rfind("network portshim \"Unknown\" \"Port monitor shim\"\n", 0), 0u)
      << listed.Out;
  EXPECT_TRUE(Has(listed.Out, "direct portshim:/P1 \"Unknown\" \"P1 (Job files in " + jobs +
                                  ")\" \"\" \"\"\n"))
      << listed.Out;
  EXPECT_TRUE(Has(listed.Out, "direct portshim:/My%20Port \"Unknown\" \"My Port (Job files in "))
      << listed.Out;

  // Level 1 of the port list: the names alone.
  Connection names(socket);
  spooler_wire::PayloadWriter one;
  one.U32(1);
  Answer level1;
  ASSERT_TRUE(names.Send(Kind::ListPorts, one.Bytes()) && names.Read(level1)) << names.Error();
  ASSERT_EQ(level1.Result, Outcome::Ok) << level1.Message;
  ASSERT_EQ(level1.Ports.size(), 2u);
  EXPECT_EQ(level1.Ports[0].Name, "My Port");
  EXPECT_EQ(level1.Ports[1].Name, "P1");
  EXPECT_TRUE(level1.Ports[0].Description.empty());

  // A queue set up wrong fails every job alike: the queue stops (the job
  // is kept) with what to fix, instead of failing or retrying for ever.
  struct Refused {
    const char* Uri;
    const char* Said;
  };
  const Refused refused[] = {
      {"other:/P1", "is not of the form portshim:/<port name>: set the queue's device URI"},
      {"portshim://host/P1", "is not of the form portshim:/<port name>"},
      {"portshim:/", "is not of the form portshim:/<port name>"},
      {"portshim:/a/b", "is not of the form portshim:/<port name>"},
      {"portshim:/Nope",
       "ERROR: the monitor has no port \"Nope\": add it (spooler_host ctl addport Nope) or "
       "point the queue at a port the service has (lpadmin -p"},
  };
  for (const Refused& r : refused) {
    RunResult result = Backend(socket, r.Uri, JobArgs(9), "never");
    EXPECT_EQ(result.Status, 4) << r.Uri << "\n" << result.Both();  // CUPS_BACKEND_STOP
    EXPECT_TRUE(Has(result.Err, r.Said)) << r.Uri << "\n" << result.Both();
  }
  RunResult usage = Backend(socket, "portshim:/P1", {"1", "2", "3"});
  EXPECT_EQ(usage.Status, 1);
  EXPECT_TRUE(Has(usage.Err, "Usage:")) << usage.Both();

  const std::string binary = PatternBytes(300000, 3);
  EXPECT_EQ(Backend(socket, "portshim:/My%20Port", JobArgs(10), binary).Status, 0);
  EXPECT_EQ(ReadAll(OnlyJobFile(spaced, 10)), binary);
  const std::string file = tree_.Path("document.txt");
  WriteAll(file, "twice\n");
  RunResult copies = Backend(socket, "portshim:/P1", JobArgs(11, file, "2"));
  EXPECT_EQ(copies.Status, 0) << copies.Both();
  // The INFO lines name the job file's bytes, the port and the monitor.
  EXPECT_TRUE(Has(copies.Err, "INFO: job file of 6 bytes (2 copies) for port P1\n"))
      << copies.Both();
  EXPECT_TRUE(Has(copies.Err, "INFO: printing on port P1 with monitor 1.0.0.0\n"))
      << copies.Both();
  EXPECT_TRUE(Has(copies.Err, "INFO: 12 bytes written (port P1, monitor 1.0.0.0)\n"))
      << copies.Both();
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 11)), "twice\ntwice\n");
  const std::string empty = tree_.Path("empty");
  WriteAll(empty, "");
  RunResult nothing = Backend(socket, "portshim:/P1", JobArgs(12, empty));
  EXPECT_EQ(nothing.Status, 0) << nothing.Both();
  const std::string emptyJob = OnlyJobFile(jobs, 12);
  ASSERT_FALSE(emptyJob.empty());
  EXPECT_EQ(fs::file_size(emptyJob), 0u);
  RunResult missing = Backend(socket, "portshim:/P1", JobArgs(13, tree_.Path("no-such-file")));
  EXPECT_EQ(missing.Status, 1) << missing.Both();
  EXPECT_TRUE(JobFiles(jobs, 13).empty());
  EXPECT_TRUE(Has(service.Log(), "job 10 \"title\" of tester from ")) << service.Log();
  // A title's line break cannot forge a log line.
  EXPECT_EQ(Backend(socket, "portshim:/P1", {"14", "tester", "two\nlines", "1", ""}, "x").Status, 0);
  EXPECT_TRUE(Has(service.Log(), "job 14 \"two lines\" of tester")) << service.Log();
  EXPECT_EQ(service.Stop(), 0);
}

TEST_F(CupsService, PortFailuresNameTheCallAndItsErrorAndThePortServesOn) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start()) << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());
  // A port whose directory is gone by the time it prints: the monitor
  // cannot create it again without its parent.
  const std::string gone = tree_.Path("gone");
  RunResult added = service.Ctl({"addport", "Nowhere", gone + "/jobs"});
  ASSERT_EQ(added.Status, 0) << added.Both();
  fs::remove_all(gone);
  RunResult nowhere = Backend(service.Socket(), "portshim:/Nowhere", JobArgs(2), "lost");
  EXPECT_EQ(nowhere.Status, 1) << nowhere.Both();
  EXPECT_TRUE(Has(nowhere.Err, "ERROR: StartDocPort failed: 3 ERROR_PATH_NOT_FOUND"))
      << nowhere.Both();
  EXPECT_TRUE(Has(service.Log(), "on Nowhere: StartDocPort failed: 3 ERROR_PATH_NOT_FOUND"))
      << service.Log();
  EXPECT_FALSE(fs::exists(gone));
  // Both ports take the next document.
  EXPECT_EQ(Backend(service.Socket(), "portshim:/P1", JobArgs(3), "small").Status, 0);
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 3)), "small");
  fs::create_directories(gone);
  EXPECT_EQ(Backend(service.Socket(), "portshim:/Nowhere", JobArgs(4), "found").Status, 0);
  EXPECT_EQ(ReadAll(OnlyJobFile(gone + "/jobs", 4)), "found");
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

// A file system of `bytes` mounted at `path` for the test (tmpfs), gone at
// the end.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, size_t bytes) : path_(path) {
    fs::create_directories(path);
    RunResult mounted = RunProgram({"mount", "-t", "tmpfs", "-o",
                                    "size=" + std::to_string(bytes) + ",mode=0755", "tmpfs", path});
    mounted_ = mounted.Status == 0;
    problem_ = mounted.Both();
  }
  ~SmallFileSystem() {
    if (mounted_) RunProgram({"umount", path_});
  }
  bool Mounted() const { return mounted_; }
  const std::string& Problem() const { return problem_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string problem_;
};

// A full disk passes: the job is answered "retry later" with the reason
// (CUPS keeps the queue going and tries again), the backend says the
// service's reason rather than the broken send it met, no partial or
// whole-named file is left, and the same job prints whole once there is
// room. Both kinds of full: the service's file-size limit and a file
// system that has no room left.
TEST_F(CupsService, AFullDiskIsAnsweredRetryWithTheReasonAndTheJobPrintsOnceThereIsRoom) {
  struct Case {
    const char* Name;
    bool SmallFileSystem;  // else the service runs under a file-size limit
    size_t JobBytes;
  };
  const Case cases[] = {
      {"file-size limit", false, 20u << 20},
      {"small file system", true, 600u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempTree tree;
    ServiceRun service(tree);
    std::unique_ptr<SmallFileSystem> small;
    std::string jobs;
    std::string filler;
    if (c.SmallFileSystem) {
      if (!IsRoot()) {
        std::printf("%s: not tried, mounting a small file system needs root\n", c.Name);
        continue;
      }
      small = std::make_unique<SmallFileSystem>(tree.Path("small"), 1 << 20);
      if (!small->Mounted()) {
        std::printf("%s: not tried, tmpfs cannot be mounted here: %s\n", c.Name,
                    small->Problem().c_str());
        continue;
      }
      ASSERT_TRUE(service.Start()) << service.Log();
      jobs = tree.Path("small/jobs");
      ASSERT_EQ(service.Ctl({"addport", "P1", jobs}).Status, 0);
      // What is left of the file system is less than the job.
      filler = tree.Path("small/filler");
      WriteAll(filler, std::string(600u << 10, 'f'));
    } else {
      // The service may write files of 16 MiB at most (the monitor copies
      // in the work directory are far smaller).
      ASSERT_TRUE(service.Start({}, {}, {"prlimit", "--fsize=16777216", "--"})) << service.Log();
      jobs = service.AddPort("P1");
      ASSERT_FALSE(jobs.empty());
    }
    const std::string bytes = PatternBytes(c.JobBytes, 1);
    const std::string file = tree.Path("job.prn");
    WriteAll(file, bytes);
    RunResult full = Backend(service.Socket(), "portshim:/P1", JobArgs(1, file));
    EXPECT_EQ(full.Status, 6) << full.Both();  // CUPS_BACKEND_RETRY
    EXPECT_TRUE(Has(full.Err, "ERROR: retry later: the port's disk is full: WritePort failed: "
                              "112 ERROR_DISK_FULL ("))
        << full.Both();
    EXPECT_TRUE(Has(full.Err, "bytes written) (port P1, monitor 1.0.0.0)")) << full.Both();
    EXPECT_FALSE(Has(full.Err, "Broken pipe")) << full.Both();
    EXPECT_FALSE(Has(full.Err, "closed the connection")) << full.Both();
    EXPECT_TRUE(Has(service.Log(), "retry later: the port's disk is full: WritePort failed: 112 "
                                   "ERROR_DISK_FULL"))
        << service.Log();
    EXPECT_TRUE(AnyJobFiles(jobs, 1).empty()) << "a document that did not fit was left";
    // Room again: the same job, as cupsd retries it, prints whole once.
    if (!filler.empty()) {
      ASSERT_TRUE(fs::remove(filler));
      RunResult retried = Backend(service.Socket(), "portshim:/P1", JobArgs(1, file));
      EXPECT_EQ(retried.Status, 0) << retried.Both();
      EXPECT_TRUE(ReadAll(OnlyJobFile(jobs, 1)) == bytes) << "the retried job is not whole";
    }
    EXPECT_EQ(Backend(service.Socket(), "portshim:/P1", JobArgs(3), "small").Status, 0);
    EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 3)), "small");
    EXPECT_EQ(AnyJobFiles(jobs, 1).size(), filler.empty() ? 0u : 1u);
    EXPECT_EQ(service.Stop(), 0) << service.Log();
  }
}

TEST_F(CupsService, CancelledBackendEndsTheDocumentWithWhatWasSent) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start()) << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  Child backend;
  const std::string log = tree_.Path("backend.log");
  ASSERT_TRUE(backend.Start({BackendPath(), "21", "tester", "cancelled", "1", ""},
                            {{"DEVICE_URI", "portshim:/P1"}, {"PORTSHIM_SOCKET", service.Socket()}},
                            log, pipeFds[0]));
  close(pipeFds[0]);
  const std::string sent = PatternBytes(5000, 21);
  ASSERT_EQ(write(pipeFds[1], sent.data(), sent.size()), ssize_t(sent.size()));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<std::string> files = AnyJobFiles(jobs, 21);
        std::error_code ignored;
        return files.size() == 1 && fs::file_size(files[0], ignored) == sent.size();
      },
      kHangGuardMs))
      << ReadAll(log) << service.Log();
  // cupsd cancels a job with SIGTERM; the input stays open.
  EXPECT_EQ(backend.Stop(SIGTERM, kHangGuardMs), 0) << ReadAll(log);
  close(pipeFds[1]);
  EXPECT_TRUE(Has(ReadAll(log), "INFO: cancelled: the document was ended after 5000 bytes written"))
      << ReadAll(log);
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 21)), sent);
  EXPECT_TRUE(Has(service.Log(), "cancelled: the document was ended after 5000 bytes written"))
      << service.Log();
  // The port is free again.
  EXPECT_EQ(Backend(service.Socket(), "portshim:/P1", JobArgs(22), "next").Status, 0);
  EXPECT_EQ(service.Stop(), 0);
}

// A client that leaves while its job waits for a busy port gets no
// document: nothing is started for it, so no empty job file appears, and
// the port serves the next job.
TEST_F(CupsService, AClientThatLeavesWhileItsJobWaitsPrintsNothing) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start()) << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());
  Connection holder(service.Socket());
  ASSERT_TRUE(holder.StartDocument("P1", 1));
  Answer answer;
  ASSERT_TRUE(holder.Read(answer));
  ASSERT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  {
    Connection leaver(service.Socket());
    ASSERT_TRUE(leaver.StartDocument("P1", 2));
    // It leaves once the status shows it waiting for the port.
    std::string problem;
    nlohmann::json status;
    ASSERT_TRUE(WaitFor(
        [&] {
          if (leaver.HasAnswerWithin(0)) return true;
          status = StatusOf(service, problem);
          return !status.is_null() && status["ports"].size() == 1 && status["ports"][0]["waiting"] == 1;
        },
        kHangGuardMs))
        << status.dump(2) << problem;
    EXPECT_FALSE(leaver.HasAnswerWithin(0)) << "the second job did not wait for the port";
  }
  ASSERT_TRUE(holder.Send(Kind::Data, "first"));
  ASSERT_TRUE(holder.Send(Kind::EndDocument));
  ASSERT_TRUE(holder.Read(answer));
  EXPECT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  ASSERT_TRUE(WaitFor([&] { return Has(service.Log(), "nothing was printed"); }, kHangGuardMs))
      << service.Log();
  EXPECT_TRUE(Has(service.Log(), "job 2 \"document 2\" of tester")) << service.Log();
  EXPECT_TRUE(JobFiles(jobs, 2).empty());
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 1)), "first");
  EXPECT_EQ(Backend(service.Socket(), "portshim:/P1", JobArgs(3), "next").Status, 0);
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 3)), "next");
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
