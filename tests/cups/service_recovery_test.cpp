// Jobs across a killed service and a client that trickles: a service
// killed (SIGKILL) after EndDocPort, before its answer, prints the retried
// job once; one killed in the middle of a document leaves no file that
// claims to be whole, and the retry prints it whole once; a document that
// brings less than the idle bound asks for ends as a client failure with
// what was written, and neither its port nor a waiting replacement is held.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "cups/cups_support.h"
#include "cups/service_test_support.h"

using namespace cups_test;
using spooler_wire::Answer;
using spooler_wire::Kind;
using spooler_wire::Outcome;

namespace {

namespace fs = std::filesystem;

constexpr char kPrinter[] = "queue";
constexpr char kUuid[] = "urn:uuid:772b237c-dea8-343a-535a-61b33dcb2dad";

class CupsServiceRecovery : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.Ready()); }
  // The service's options beside those of its sandbox, which give it the
  // state directory state_ (the finished jobs live there).
  std::vector<std::string> Options(const std::vector<std::string>& extra = {}) const {
    return extra;
  }
  // The backend as cupsd runs it for queue kPrinter, the job's file as
  // argument and its job-uuid among the options, as `user` when one is
  // named.
  RunResult Retry(const ServiceRun& service, unsigned jobId, const std::string& file,
                  const std::string& user = "", const std::string& uuid = kUuid) const {
    std::vector<std::string> argv;
    if (!user.empty()) argv = {"runuser", "-u", user, "-g", "lp", "--"};
    argv.push_back(BackendPath());
    for (const std::string& word : {std::to_string(jobId), std::string("tester"),
                                    std::string("title"), std::string("1"),
                                    "number-up=1 job-uuid=" + uuid + " time-at-creation=1", file}) {
      argv.push_back(word);
    }
    return RunProgram(argv, {{"DEVICE_URI", "portshim:/P1"},
                             {"PORTSHIM_SOCKET", service.Socket()},
                             {"PRINTER", kPrinter}});
  }
  bool Recorded(unsigned jobId) const {
    for (const std::string& line : ReadLines(state_ + "/finished-jobs")) {
      if (Has(line, " " + std::to_string(jobId) + " 1 " + kUuid + " " + kPrinter)) return true;
    }
    return false;
  }
  TempTree tree_;
  const std::string state_ = tree_.Path("svc/state");
};

// Killed after EndDocPort and the record, before the client read its
// answer: the backend saw no outcome (RETRY), and cupsd's retry of the
// same job is answered "already printed": one whole job file, not two.
TEST_F(CupsServiceRecovery, AServiceKilledAfterEndDocPortPrintsTheRetriedJobOnce) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start(Options({"--socket-group", "lp"}))) << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());
  const std::string bytes = PatternBytes(1 << 20, 77);
  const std::string file = tree_.Path("d00077-001");
  WriteAll(file, bytes);
  {
    Connection client(service.Socket());
    ASSERT_TRUE(client.StartDocument("P1", 77, 1, kPrinter, kUuid));
    Answer ready;
    ASSERT_TRUE(client.Read(ready)) << client.Error();
    ASSERT_EQ(ready.Result, Outcome::Ok) << ready.Message;
    for (size_t at = 0; at < bytes.size(); at += 256 * 1024) {
      ASSERT_TRUE(client.Send(Kind::Data, bytes.substr(at, 256 * 1024)));
    }
    ASSERT_TRUE(client.Send(Kind::EndDocument));
    ASSERT_TRUE(WaitFor([&] { return Recorded(77); }, 30000)) << service.Log();
    ASSERT_EQ(kill(service.Pid(), SIGKILL), 0);
    EXPECT_EQ(service.Stop(), -1);  // killed; the answer is never read
  }
  ASSERT_EQ(JobFiles(jobs, 77).size(), 1u);

  ServiceRun again(tree_);
  ASSERT_TRUE(again.Start(Options({"--socket-group", "lp"}))) << again.Log();
  RunResult retried = Retry(again, 77, file);
  EXPECT_EQ(retried.Status, 0) << retried.Both();
  EXPECT_TRUE(Has(retried.Err, "INFO: already printed: document 1 of job 77 on printer \"queue\""))
      << retried.Both();
  EXPECT_TRUE(Has(again.Log(), "already printed: document 1 of job 77")) << again.Log();
  const std::vector<std::string> files = JobFiles(jobs, 77);
  ASSERT_EQ(files.size(), 1u) << "the job was printed twice";
  EXPECT_TRUE(ReadAll(files[0]) == bytes);

  // The job's second document, the same job id of another job (a new spool
  // gives ids out again, never the same UUID) and the same job id from
  // another user are other documents: they print.
  const std::string second = tree_.Path("d00077-002");
  WriteAll(second, "second document");
  EXPECT_EQ(Retry(again, 77, second).Status, 0);
  EXPECT_EQ(JobFiles(jobs, 77).size(), 2u);
  RunResult reused = Retry(again, 77, file, "", "urn:uuid:00000000-0000-0000-0000-000000000077");
  EXPECT_EQ(reused.Status, 0) << reused.Both();
  EXPECT_FALSE(Has(reused.Err, "already printed")) << reused.Both();
  EXPECT_EQ(JobFiles(jobs, 77).size(), 3u);
  if (IsRoot() && RunProgram({"runuser", "-u", "nobody", "--", "test", "-x", BackendPath()})
                          .Status == 0) {
    RunResult other = Retry(again, 77, "/dev/null", "nobody");
    EXPECT_EQ(other.Status, 0) << other.Both();
    EXPECT_FALSE(Has(other.Err, "already printed")) << other.Both();
    EXPECT_EQ(JobFiles(jobs, 77).size(), 4u);
  } else {
    std::printf("the same job id from another user was not tried (needs root and nobody)\n");
  }
  EXPECT_EQ(again.Stop(), 0) << again.Log();
}

// Killed in the middle of a document: what it wrote is visibly partial
// (no job file name), the retry prints the job whole once, and the port's
// next open removes the partial file.
TEST_F(CupsServiceRecovery, AServiceKilledMidDocumentLeavesNoFileThatClaimsToBeWhole) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start(Options())) << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());
  const std::string bytes = PatternBytes(1 << 20, 78);
  const std::string half = bytes.substr(0, bytes.size() / 2);
  {
    Connection client(service.Socket());
    ASSERT_TRUE(client.StartDocument("P1", 78, 1, kPrinter, kUuid));
    Answer ready;
    ASSERT_TRUE(client.Read(ready)) << client.Error();
    ASSERT_EQ(ready.Result, Outcome::Ok) << ready.Message;
    ASSERT_TRUE(client.Send(Kind::Data, half));
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::vector<std::string> files = AnyJobFiles(jobs, 78);
          std::error_code ignored;
          return files.size() == 1 && fs::file_size(files[0], ignored) == half.size();
        },
        30000))
        << service.Log();
    ASSERT_EQ(kill(service.Pid(), SIGKILL), 0);
    EXPECT_EQ(service.Stop(), -1);
  }
  EXPECT_TRUE(JobFiles(jobs, 78).empty()) << "a partial document carries a job file's name";
  const std::vector<std::string> partial = AnyJobFiles(jobs, 78);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(fs::path(partial[0]).filename().string()[0], '.') << partial[0];
  EXPECT_FALSE(Recorded(78));

  ServiceRun again(tree_);
  ASSERT_TRUE(again.Start(Options())) << again.Log();
  const std::string file = tree_.Path("job78");
  WriteAll(file, bytes);
  RunResult retried = Retry(again, 78, file);
  EXPECT_EQ(retried.Status, 0) << retried.Both();
  const std::vector<std::string> whole = JobFiles(jobs, 78);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_TRUE(ReadAll(whole[0]) == bytes) << "the retried job is not whole";
  EXPECT_FALSE(fs::exists(partial[0])) << "the killed document's partial file stayed";
  EXPECT_TRUE(Recorded(78));
  EXPECT_EQ(again.Stop(), 0) << again.Log();
}

// A client that sends a byte now and then: the document ends once it has
// waited the idle limit without kProgressBytes (4096) arriving, with what
// was written; the port prints the next job, and a replacement that waited
// for the trickle runs. A slow client whose frames bring enough goes on
// past the limit.
TEST_F(CupsServiceRecovery, ATricklingDocumentEndsAtTheIdleBoundAndThePortServesOn) {
  ServiceRun service(tree_);
  ASSERT_TRUE(service.Start(Options({"--document-idle-limit", "3s", "--replacement-wait",
                                     "3600s"})))
      << service.Log();
  const std::string jobs = service.AddPort("P1");
  ASSERT_FALSE(jobs.empty());

  Connection trickle(service.Socket());
  ASSERT_TRUE(trickle.StartDocument("P1", 90, 1, kPrinter));
  Answer answer;
  ASSERT_TRUE(trickle.Read(answer)) << trickle.Error();
  ASSERT_EQ(answer.Result, Outcome::Ok) << answer.Message;
  BackgroundUpgrade upgrade(service, UpgradeMonitorPath());
  // One byte every 100 ms, far more often than the limit, until the
  // service ends the document (its answer arrives, or a send fails). The
  // trickle brings a few dozen bytes in the limit, never 4096, however the
  // machine schedules it; the deadline only ends a run that hangs.
  uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!trickle.HasAnswerWithin(100) && std::chrono::steady_clock::now() < deadline) {
    if (!trickle.Send(Kind::Data, "x")) break;
    ++sent;
  }
  ASSERT_TRUE(trickle.Read(answer)) << "the trickle was never ended: " << trickle.Error();
  EXPECT_EQ(answer.Result, Outcome::Failed) << answer.Message;
  EXPECT_TRUE(Has(answer.Message, "failed: the client sent fewer than 4096 bytes in 3 seconds of "
                                  "waiting; the document was ended after "))
      << answer.Message;
  EXPECT_LE(answer.Bytes, sent);
  EXPECT_GT(answer.Bytes, 0u);
  // The replacement that waited for it ran.
  RunResult replaced = upgrade.Result(30000);
  EXPECT_TRUE(upgrade.Done()) << "the replacement is still held\n" << service.Log();
  EXPECT_EQ(replaced.Status, 0) << replaced.Both();
  const std::vector<std::string> files = JobFiles(jobs, 90);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadAll(files[0]), std::string(answer.Bytes, 'x'));
  EXPECT_TRUE(Has(service.Log(), "the client sent fewer than 4096 bytes in 3 seconds"))
      << service.Log();

  // A slow client with real data: 8 KiB four times a second for longer
  // than the limit prints whole. The service may end such a document only
  // once the limit has passed with no frame to read, which needs this test
  // itself to have been kept from sending for the whole limit (a machine
  // too busy to run it): the span from before one send to after the next,
  // or to the answer that ended it, says whether it was. A document so
  // delayed proves nothing, and another one is sent; one ended while the
  // frames kept coming fails the test.
  const auto limit = std::chrono::seconds(3);
  const std::string chunk = PatternBytes(8192, 91);
  bool printedWhole = false;
  for (unsigned job = 91; job < 96 && !printedWhole; ++job) {
    SCOPED_TRACE("job " + std::to_string(job));
    Connection slow(service.Socket());
    // Before the start is sent: the service's first wait begins later.
    auto sentBefore = std::chrono::steady_clock::now();
    const auto began = sentBefore;
    ASSERT_TRUE(slow.StartDocument("P1", job, 1, kPrinter));
    ASSERT_TRUE(slow.Read(answer)) << slow.Error();
    ASSERT_EQ(answer.Result, Outcome::Ok) << answer.Message;
    std::chrono::steady_clock::duration longest{0};
    auto send = [&](Kind kind, const std::string& payload) {
      const auto before = std::chrono::steady_clock::now();
      const bool sentIt = slow.Send(kind, payload);
      longest = std::max(longest, std::chrono::steady_clock::now() - sentBefore);
      sentBefore = before;
      return sentIt;
    };
    size_t chunks = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - began < limit + std::chrono::seconds(2)) {
      if (slow.HasAnswerWithin(250)) {
        // Ended: by right only if nothing came since before the last send
        // for the whole limit, so that span counts too.
        ended = true;
        longest = std::max(longest, std::chrono::steady_clock::now() - sentBefore);
      } else {
        ended = !send(Kind::Data, chunk);
        if (!ended) ++chunks;
      }
    }
    ended = ended || !send(Kind::EndDocument, "");
    ASSERT_TRUE(slow.Read(answer)) << slow.Error();
    if (answer.Result != Outcome::Ok) {
      ASSERT_GE(longest, limit) << "a slow document with real data was ended: " << answer.Message;
      continue;
    }
    EXPECT_FALSE(ended);
    EXPECT_GT(std::chrono::steady_clock::now() - began, limit);
    EXPECT_EQ(answer.Bytes, chunks * chunk.size());
    std::string whole;
    for (size_t i = 0; i < chunks; ++i) whole += chunk;
    EXPECT_TRUE(ReadAll(OnlyJobFile(jobs, job)) == whole) << "the slow document is not whole";
    printedWhole = true;
  }
  EXPECT_TRUE(printedWhole) << "every slow document was delayed by the machine for the whole limit";
  EXPECT_EQ(Backend(service.Socket(), "portshim:/P1", JobArgs(99), "next").Status, 0);
  EXPECT_EQ(ReadAll(OnlyJobFile(jobs, 99)), "next");
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

}  // namespace
