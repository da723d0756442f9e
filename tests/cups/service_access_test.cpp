// Who may do what, and what a request touches on the way: a request of a
// user who may not administer is refused before any path it names is
// looked at (a FIFO named in it never gets an opener, a root-only file is
// never opened); an administrator's offer of a FIFO is refused without
// holding printing up; a port's directory is trusted (or made) before the
// monitor hears of it; and the status shows what the service is doing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "cups/cups_support.h"
#include "cups/service_test_support.h"

using namespace cups_test;
using spooler_wire::Answer;
using spooler_wire::Kind;
using spooler_wire::Outcome;

namespace {

namespace fs = std::filesystem;

std::string Words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += word + " ";
  return text;
}

// Runs ctl as user nobody in group lp, which may reach the socket.
RunResult CtlAsNobody(const ServiceRun& service, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"runuser", "-u", "nobody", "-g", "lp", "--", HostPath(),
                                   "ctl", "--socket", service.Socket()};
  argv.insert(argv.end(), words.begin(), words.end());
  return RunProgram(argv);
}

struct Snapshot {
  uid_t Owner = 0;
  mode_t Mode = 0;
  std::vector<std::string> Entries;
  bool operator==(const Snapshot&) const = default;
};

// Owner, mode and (for a directory) the names inside, to show nothing
// changed.
Snapshot Look(const std::string& path) {
  Snapshot snapshot;
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) {
    snapshot.Owner = status.st_uid;
    snapshot.Mode = status.st_mode;
  }
  std::error_code ignored;
  if (S_ISDIR(status.st_mode)) {
    for (const auto& entry : fs::directory_iterator(path, ignored)) {
      snapshot.Entries.push_back(entry.path().filename().string());
    }
  }
  return snapshot;
}

class CupsServiceAccess : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.Ready()); }
  TempTree tree_;
};

// Every administrative request of a user who may not administer is
// refused from its credentials alone: neither the FIFO nor the root-only
// file nor the directory it names is opened (the watch sees every open),
// the FIFO has no reader afterwards, and nothing about them changed.
TEST_F(CupsServiceAccess, ARefusedRequestTouchesNoFileItNames) {
  if (!IsRoot()) GTEST_SKIP() << "needs root: runs ctl as user nobody through runuser";
  if (RunProgram({"runuser", "-u", "nobody", "--", "test", "-x", HostPath()}).Status != 0) {
    GTEST_SKIP() << "user nobody cannot run " << HostPath();
  }
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start({"--socket-group", "lp"})) << service.Log();
  const std::string fifo = tree_.Path("probe.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
  const std::string secret = tree_.Path("secret");
  WriteAll(secret, "root's alone\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string dir = tree_.Dir("probe-dir", 0755);
  const std::vector<std::string> probes = {fifo, secret, dir};
  std::vector<Snapshot> before;
  for (const std::string& probe : probes) before.push_back(Look(probe));

  OpenWatch watch(probes);
  ASSERT_TRUE(watch.Ready());
  struct Case {
    std::vector<std::string> Words;
    std::string Logged;
  };
  const Case cases[] = {
      {{"upgrade", fifo}, "upgrade " + fifo + ": refused: access denied"},
      {{"upgrade", secret}, "upgrade " + secret + ": refused: access denied"},
      {{"addport", "Probe", dir}, "addport Probe: refused: access denied"},
      {{"addport", "Fifo", fifo}, "addport Fifo: refused: access denied"},
      {{"deleteport", "Probe"}, "deleteport Probe: refused: access denied"},
  };
  for (const Case& c : cases) {
    RunResult refused = CtlAsNobody(service, c.Words);
    EXPECT_EQ(refused.Status, 1) << Words(c.Words) << refused.Both();
    EXPECT_TRUE(Has(refused.Err, "refused: access denied: only root and the service's own user"))
        << Words(c.Words) << refused.Both();
    EXPECT_TRUE(Has(service.Log(), "nobody (uid 65534): " + c.Logged)) << service.Log();
  }
  EXPECT_EQ(watch.Events(), std::vector<std::string>{}) << "a refused request opened a file";
  EXPECT_FALSE(FifoHasReader(fifo));
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_TRUE(Look(probes[i]) == before[i]) << probes[i] << " changed";
  }
  EXPECT_EQ(ReadAll(secret), "root's alone\n");
  // Nothing was replaced or added, and the service serves on.
  EXPECT_TRUE(Has(service.Ctl({"version"}).Out, "monitor version 1.0.0.0"));
  RunResult ports = service.Ctl({"ports"});
  EXPECT_TRUE(Has(ports.Out, "no ports")) << ports.Both();
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

// An administrator's offer that is no regular file is refused at once,
// without waiting for the documents in progress and without holding new
// ones off: the FIFO never gets a reader, a document on another port
// prints meanwhile, and no replacement is pending afterwards.
TEST_F(CupsServiceAccess, AnAdministratorsFifoIsRefusedWithoutHoldingPrintingUp) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start({"--replacement-wait", "3600"})) << service.Log();
  const std::string jobs1 = service.AddPort("P1");
  const std::string jobs2 = service.AddPort("P2");
  ASSERT_FALSE(jobs1.empty());
  ASSERT_FALSE(jobs2.empty());
  const std::string fifo = tree_.Path("offer.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // A document in progress, which a replacement would have to wait for.
  Connection holder(service.Socket());
  ASSERT_TRUE(holder.StartDocument("P1", 1));
  Answer answer;
  ASSERT_TRUE(holder.Read(answer)) << holder.Error();
  ASSERT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  {
    BackgroundUpgrade offer(service, fifo);
    RunResult refused = offer.Result(30000);
    ASSERT_TRUE(offer.Done()) << "the offer waited for the document in progress\n" << service.Log();
    EXPECT_EQ(refused.Status, 1) << refused.Both();
    EXPECT_TRUE(Has(refused.Err, "not replaced: the offered file is not a regular file"))
        << refused.Both();
    EXPECT_FALSE(FifoHasReader(fifo));
    RunResult printed = Backend(service.Socket(), "portshim:/P2", JobArgs(2), "meanwhile");
    EXPECT_EQ(printed.Status, 0) << printed.Both();
    EXPECT_EQ(ReadAll(OnlyJobFile(jobs2, 2)), "meanwhile");
    std::string problem;
    nlohmann::json status = StatusOf(service, problem);
    ASSERT_FALSE(status.is_null()) << problem;
    EXPECT_TRUE(status["replacement"]["pending"].empty()) << status.dump(2);
    EXPECT_TRUE(Has(status["replacement"]["last"]["outcome"].get<std::string>(),
                    "not replaced: the offered file is not a regular file"))
        << status.dump(2);
    // Let the holder end so the thread's ctl is done before the scope ends.
    ASSERT_TRUE(holder.Send(Kind::EndDocument));
    ASSERT_TRUE(holder.Read(answer)) << holder.Error();
  }
  EXPECT_TRUE(Has(service.Ctl({"version"}).Out, "monitor version 1.0.0.0"));
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

// The directory of `ctl addport NAME DIR` is trusted before the monitor is
// told of it: refused with its path and owner when it, or a directory
// above it, belongs to another user or others may write it; missing parts
// are made 0750; a relative one is refused by the service too.
TEST_F(CupsServiceAccess, APortsDirectoryIsTrustedOrMadeBeforeThePortIsAdded) {
  ServiceRun service(tree_);
  const std::string state = tree_.Path("svc/state");  // the sandbox's
  ASSERT_TRUE(service.Start()) << service.Log();
  const bool root = IsRoot();
  passwd* nobody = getpwnam("nobody");
  const std::string open = tree_.Dir("open", 0777);
  const std::string sticky = tree_.Dir("sticky", 01777);
  std::string others;
  std::string othersParent;
  if (root && nobody != nullptr) {
    // Planted by another user, as a user would plant them.
    others = tree_.Path("sticky/nobodys");
    othersParent = others + "/below";
    ASSERT_EQ(RunProgram({"runuser", "-u", "nobody", "--", "mkdir", "-m", "0755", "-p",
                          othersParent})
                  .Status,
              0);
  }
  struct Case {
    std::string Name;
    std::string Dir;
    std::string Said;  // what the refusal says; empty: added
  };
  const std::string refused = "refused: the port's directory cannot be trusted: the directory ";
  std::vector<Case> cases = {
      {"Open", open, refused + open + " (owner "},
      {"Sticky", sticky, refused + sticky + " (owner "},
      {"Below", open + "/made", refused + open + " (owner "},
      {"Made", tree_.Path("fresh/jobs"), ""},
      {"NoDirectory", "/dev/null/jobs", "refused: the port's directory cannot be trusted: "},
  };
  if (!others.empty()) {
    cases.push_back({"Others", others, refused + others + " is owned by nobody (uid 65534)"});
    cases.push_back({"OthersParent", othersParent,
                     refused + others + " is owned by nobody (uid 65534)"});
  } else {
    std::printf("the directories of another user were not tried (needs root and user nobody)\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool existed = fs::exists(c.Dir);
    const Snapshot before = Look(c.Dir);
    RunResult added = service.Ctl({"addport", c.Name, c.Dir});
    RunResult exists = service.Ctl({"exists", c.Name});
    if (c.Said.empty()) {
      EXPECT_EQ(added.Status, 0) << added.Both();
      EXPECT_EQ(exists.Status, 0) << exists.Both();
      struct stat made {};
      ASSERT_EQ(stat(c.Dir.c_str(), &made), 0);
      EXPECT_EQ(made.st_mode & 07777, 0750u);
      ASSERT_EQ(stat(fs::path(c.Dir).parent_path().c_str(), &made), 0);
      EXPECT_EQ(made.st_mode & 07777, 0750u);
      continue;
    }
    EXPECT_EQ(added.Status, 1) << added.Both();
    EXPECT_TRUE(Has(added.Err, c.Said)) << added.Both();
    EXPECT_EQ(exists.Status, 1) << "the monitor was told of the port\n" << exists.Both();
    EXPECT_EQ(fs::exists(c.Dir), existed);
    EXPECT_TRUE(Look(c.Dir) == before) << c.Dir << " changed";
  }
  EXPECT_FALSE(fs::exists(open + "/made"));
  // Without a directory the port gets one of its own in the state
  // directory, 0750, and its name must be able to name it.
  RunResult own = service.Ctl({"addport", "Own"});
  EXPECT_EQ(own.Status, 0) << own.Both();
  EXPECT_TRUE(Has(own.Out, "added: port Own, directory " + state + "/ports/Own")) << own.Both();
  for (const std::string& made : {state + "/ports", state + "/ports/Own"}) {
    struct stat status {};
    ASSERT_EQ(stat(made.c_str(), &status), 0) << made;
    EXPECT_EQ(status.st_mode & 07777, 0750u) << made;
  }
  EXPECT_EQ(Backend(service.Socket(), "portshim:/Own", JobArgs(5), "own").Status, 0);
  EXPECT_EQ(ReadAll(OnlyJobFile(state + "/ports/Own", 5)), "own");
  for (const char* name : {"..", ".", "a/b"}) {
    RunResult bad = service.Ctl({"addport", name});
    EXPECT_EQ(bad.Status, 1) << name << "\n" << bad.Both();
    EXPECT_TRUE(Has(bad.Err, "cannot name a directory below " + state + "/ports")) << bad.Both();
  }
  EXPECT_EQ(Look(state + "/ports").Entries, std::vector<std::string>{"Own"});
  // A relative directory means nothing to the service: refused as such.
  spooler_wire::PayloadWriter relative;
  relative.Text("Relative").Text("relative/jobs");
  Connection raw(service.Socket());
  ASSERT_TRUE(raw.Send(Kind::AddPort, relative.Bytes()));
  Answer answer;
  ASSERT_TRUE(raw.Read(answer)) << raw.Error();
  EXPECT_EQ(answer.Result, Outcome::BadRequest) << answer.Message;
  EXPECT_TRUE(Has(answer.Message, "addport needs an absolute directory (\"relative/jobs\" is "
                                  "relative)"))
      << answer.Message;
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

// ctl status, plain and as JSON: a document in progress on its port (job,
// user, bytes so far), a replacement that waits for it and what it waits
// for, then the replacement's outcome and the counters.
TEST_F(CupsServiceAccess, StatusShowsADocumentInProgressAndAPendingReplacement) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start()) << service.Log();
  const std::string jobs1 = service.AddPort("P1");
  const std::string jobs2 = service.AddPort("P2");
  ASSERT_FALSE(jobs1.empty());
  ASSERT_FALSE(jobs2.empty());
  ASSERT_EQ(Backend(service.Socket(), "portshim:/P2", JobArgs(3), "before").Status, 0);
  std::string problem;
  nlohmann::json idle = StatusOf(service, problem);
  ASSERT_FALSE(idle.is_null()) << problem;
  EXPECT_EQ(idle["monitor"]["version"], "1.0.0.0") << idle.dump(2);
  EXPECT_EQ(idle["monitor"]["reports"], "1.0") << idle.dump(2);
  EXPECT_TRUE(Has(idle["monitor"]["file"].get<std::string>(), "KVMONIMP.DLL")) << idle.dump(2);
  EXPECT_EQ(idle["service"]["pid"].get<long long>(), static_cast<long long>(service.Pid()));
  ASSERT_EQ(idle["ports"].size(), 2u) << idle.dump(2);
  EXPECT_TRUE(idle["ports"][0]["document"].is_null()) << idle.dump(2);
  EXPECT_EQ(idle["counters"]["jobs"], 1) << idle.dump(2);
  EXPECT_EQ(idle["counters"]["bytes"], 6) << idle.dump(2);
  EXPECT_TRUE(idle["replacement"]["last"].is_null()) << idle.dump(2);

  Connection printing(service.Socket());
  ASSERT_TRUE(printing.StartDocument("P1", 7));
  Answer answer;
  ASSERT_TRUE(printing.Read(answer)) << printing.Error();
  ASSERT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  EXPECT_EQ(answer.MonitorVersion, "1.0.0.0");
  ASSERT_TRUE(printing.Send(Kind::Data, std::string(1000, 'x')));
  BackgroundUpgrade upgrade(service, UpgradeMonitorPath());
  nlohmann::json busy;
  ASSERT_TRUE(WaitFor(
      [&] {
        busy = StatusOf(service, problem);
        return !busy.is_null() && busy["replacement"]["pending"].size() == 1 &&
               busy["ports"][0]["document"].is_object() &&
               busy["ports"][0]["document"]["bytes"] == 1000;
      },
      30000))
      << busy.dump(2) << problem;
  const nlohmann::json& document = busy["ports"][0]["document"];
  EXPECT_EQ(busy["ports"][0]["name"], "P1");
  EXPECT_EQ(document["job"], 7);
  EXPECT_EQ(document["user"], "tester");
  EXPECT_EQ(document["printer"], "test printer");
  EXPECT_TRUE(busy["ports"][1]["document"].is_null()) << busy.dump(2);
  const nlohmann::json& pending = busy["replacement"]["pending"][0];
  EXPECT_EQ(pending["file"], UpgradeMonitorPath());
  EXPECT_EQ(pending["version"], "1.1.0.0");
  EXPECT_EQ(pending["state"], "waiting");
  ASSERT_EQ(pending["waits_for"].size(), 1u) << busy.dump(2);
  EXPECT_EQ(pending["waits_for"][0]["port"], "P1");
  EXPECT_EQ(pending["waits_for"][0]["job"], 7);
  RunResult plain = service.Ctl({"status"});
  EXPECT_EQ(plain.Status, 0) << plain.Both();
  const std::string text = plain.Out;
  EXPECT_TRUE(Has(text, "monitor: version 1.0.0.0 (the monitor reports \"1.0\"), file ")) << text;
  EXPECT_TRUE(Has(text, "  P1: printing job 7 (document 1) of tester on printer \"test printer\" "
                        "from root (uid 0): 1000 bytes so far, "))
      << text;
  EXPECT_TRUE(Has(text, "  P2: idle (open)")) << text;
  EXPECT_TRUE(Has(text, "replacement: " + UpgradeMonitorPath() + " (1.1.0.0), asked by root")) << text;
  EXPECT_TRUE(Has(text, "waiting for 1 document(s) in progress: P1 job 7")) << text;

  ASSERT_TRUE(printing.Send(Kind::EndDocument));
  ASSERT_TRUE(printing.Read(answer)) << printing.Error();
  EXPECT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  RunResult replaced = upgrade.Result();
  EXPECT_EQ(replaced.Status, 0) << replaced.Both();
  nlohmann::json after = StatusOf(service, problem);
  ASSERT_FALSE(after.is_null()) << problem;
  EXPECT_EQ(after["monitor"]["version"], "1.1.0.0") << after.dump(2);
  EXPECT_TRUE(after["replacement"]["pending"].empty()) << after.dump(2);
  EXPECT_EQ(after["replacement"]["last"]["outcome"], "replaced: 1.0.0.0 -> 1.1.0.0");
  EXPECT_EQ(after["counters"]["jobs"], 2);
  EXPECT_EQ(after["counters"]["printed"], 2);
  EXPECT_EQ(after["counters"]["bytes"], 1006);
  EXPECT_EQ(after["counters"]["replacements"], 1);
  EXPECT_TRUE(Has(service.Ctl({"status"}).Out,
                  "last replacement: replaced: 1.0.0.0 -> 1.1.0.0 (" + UpgradeMonitorPath()))
      << service.Ctl({"status"}).Out;
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

}  // namespace
