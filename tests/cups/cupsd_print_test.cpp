// Printing from a real cupsd: a private cupsd in the foreground runs our
// backend (a root-owned copy in its own ServerBin) as user lp, the backend
// hands each job to the spooler service, and the service writes it through
// the shim to the sample monitor, whose job files the tests compare with
// what was printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <algorithm>

#include "cups/cups_support.h"

using namespace cups_test;

namespace {

namespace fs = std::filesystem;

constexpr int kJobLimitMs = 60 * 1000;

class CupsPrint : public testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) {
      GTEST_SKIP() << "needs root: cupsd runs a backend only when root owns it, and starts it "
                      "as user lp";
    }
    ASSERT_TRUE(tree_.Ready());
    ASSERT_TRUE(service_.Start({"--socket-group", "lp"})) << service_.Log();
    ASSERT_TRUE(cupsd_.Start(service_.Socket())) << cupsd_.Problem();
  }

  // A port and a raw queue printing to it; the port's job directory.
  std::string Queue(const std::string& queue, const std::string& port, const std::string& uri) {
    const std::string dir = service_.AddPort(port);
    EXPECT_FALSE(dir.empty()) << service_.Log();
    std::string output;
    EXPECT_TRUE(cupsd_.AddRawQueue(queue, uri, output)) << output;
    return dir;
  }

  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = tree_.Path(name);
    WriteAll(path, bytes);
    return path;
  }

  TempTree tree_;
  ServiceRun service_{tree_};
  PrivateCupsd cupsd_{tree_};
};

TEST_F(CupsPrint, RawQueuePrintsTextAndBinaryFilesExactly) {
  const std::string jobs = Queue("q", "Port1", "portshim:/Port1");
  const std::string text = "Printing from CUPS through the port shim.\nSecond line.\n";
  const std::string binary = PatternBytes(1024 * 1024, 1);
  std::string output;
  const unsigned textJob = cupsd_.Print("q", File("text.txt", text), output);
  ASSERT_NE(textJob, 0u) << output;
  const unsigned binaryJob = cupsd_.Print("q", File("binary.bin", binary), output);
  ASSERT_NE(binaryJob, 0u) << output;
  ASSERT_TRUE(cupsd_.WaitCompleted("q", {textJob, binaryJob}, kJobLimitMs)) << cupsd_.ErrorLog();

  std::vector<std::string> textFiles = JobFiles(jobs, textJob);
  std::vector<std::string> binaryFiles = JobFiles(jobs, binaryJob);
  ASSERT_EQ(textFiles.size(), 1u);
  ASSERT_EQ(binaryFiles.size(), 1u);
  EXPECT_EQ(ReadAll(textFiles[0]), text);
  EXPECT_TRUE(ReadAll(binaryFiles[0]) == binary) << "the 1 MiB job file differs";
  const std::string log = service_.Log();
  EXPECT_TRUE(Has(log, "job " + std::to_string(textJob) + " \"text.txt\" of root from lp (uid ") &&
              Has(log, "on Port1: " + std::to_string(text.size()) + " bytes written"))
      << log;
}

TEST_F(CupsPrint, EmptyFileIsRefusedByCupsAndPrintsEmptyThroughTheBackend) {
  const std::string jobs = Queue("q", "Port1", "portshim:/Port1");
  const std::string empty = File("empty.txt", "");
  // lp itself refuses a document without data, so nothing reaches the port.
  std::string output;
  EXPECT_EQ(cupsd_.Print("q", empty, output), 0u);
  EXPECT_TRUE(Has(output, "No file in print request")) << output;
  // The backend as cupsd runs it (user lp, the spool file as argument)
  // prints the empty document as an empty job file.
  RunResult printed = RunProgram({"runuser", "-u", "lp", "--", cupsd_.InstalledBackend(), "900", "root",
                           "empty.txt", "1", "", empty},
                          {{"DEVICE_URI", "portshim:/Port1"},
                           {"PORTSHIM_SOCKET", service_.Socket()}});
  EXPECT_EQ(printed.Status, 0) << printed.Both();
  std::vector<std::string> files = JobFiles(jobs, 900);
  ASSERT_EQ(files.size(), 1u) << printed.Both();
  EXPECT_EQ(fs::file_size(files[0]), 0u);
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(jobs)) ++count;
  EXPECT_EQ(count, 1u) << "lp's refused job reached the port";
}

TEST_F(CupsPrint, FiftyJobsOnTwoQueuesWhileTheMonitorIsReplaced) {
  const std::map<std::string, std::string> dirs = {
      {"qa", Queue("qa", "PortA", "portshim:/PortA")},
      {"qb", Queue("qb", "PortB", "portshim:/PortB")}};
  struct Job {
    std::string Queue;
    unsigned Id = 0;
    std::string Bytes;
  };
  std::vector<Job> jobs;
  auto printed = [&] {
    size_t files = 0;
    for (const auto& [queue, dir] : dirs) {
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++files;
    }
    return files;
  };
  // All 50 are queued first (the queues hold them), so that jobs are still
  // printing and waiting when the replacement is asked for.
  ASSERT_EQ(cupsd_.Client({"cupsdisable", "qa", "qb"}).Status, 0);
  std::string output;
  for (unsigned k = 0; k < 50; ++k) {
    Job job;
    job.Queue = k % 2 == 0 ? "qa" : "qb";
    job.Bytes = PatternBytes(64 * 1024 + k * 5000, 100 + k);
    job.Id = cupsd_.Print(job.Queue, File("job" + std::to_string(k), job.Bytes), output);
    ASSERT_NE(job.Id, 0u) << output;
    jobs.push_back(job);
  }
  ASSERT_EQ(cupsd_.Client({"cupsenable", "qa", "qb"}).Status, 0);
  // Part way through: some jobs printed, others printing or queued.
  ASSERT_TRUE(WaitWhileProgressing([&] { return printed() >= 10; }, printed, kJobLimitMs)) << cupsd_.ErrorLog();
  RunResult upgraded = service_.Ctl({"upgrade", UpgradeMonitorPath()});
  EXPECT_EQ(upgraded.Status, 0) << upgraded.Both();
  EXPECT_TRUE(Has(upgraded.Out, "replaced: 1.0.0.0 -> 1.1.0.0")) << upgraded.Both();
  const size_t before = printed();
  for (const char* queue : {"qa", "qb"}) {
    std::vector<unsigned> ids;
    for (const Job& job : jobs) {
      if (job.Queue == queue) ids.push_back(job.Id);
    }
    ASSERT_TRUE(cupsd_.WaitCompleted(queue, ids, kJobLimitMs)) << queue << "\n" << cupsd_.ErrorLog();
  }
  std::map<std::string, int> byVersion;
  std::map<std::string, bool> replacedOnQueue;
  for (const Job& job : jobs) {
    const std::string other = job.Queue == "qa" ? "qb" : "qa";
    std::vector<std::string> files = JobFiles(dirs.at(job.Queue), job.Id);
    ASSERT_EQ(files.size(), 1u) << "job " << job.Id << " was split or duplicated";
    EXPECT_TRUE(JobFiles(dirs.at(other), job.Id).empty()) << "job " << job.Id;
    EXPECT_TRUE(ReadAll(files[0]) == job.Bytes) << "job " << job.Id << " is not whole";
    // A queue prints its jobs in order, so once the new monitor printed
    // one of them, it printed every later one.
    const bool byNew = Has(files[0], "-v1.1.prn");
    EXPECT_TRUE(byNew || !replacedOnQueue[job.Queue]) << "job " << job.Id << " went back to 1.0";
    replacedOnQueue[job.Queue] = replacedOnQueue[job.Queue] || byNew;
    ++byVersion[byNew ? "1.1" : "1.0"];
  }
  std::printf("jobs printed by monitor 1.0: %d, by 1.1: %d\n", byVersion["1.0"], byVersion["1.1"]);
  EXPECT_GE(byVersion["1.0"], 10) << "the old monitor printed the jobs before the replacement";
  EXPECT_GE(byVersion["1.1"], 50 - static_cast<int>(before))
      << "the new monitor printed the jobs after the replacement";
  EXPECT_LT(before, 50u) << "every job had printed before the replacement";
  EXPECT_EQ(printed(), 50u);
  RunResult version = service_.Ctl({"version"});
  EXPECT_TRUE(Has(version.Out, "monitor version 1.1.0.0")) << version.Both();
}

TEST_F(CupsPrint, JobIsRetriedWhileTheServiceIsDownAndPrintsWhenItIsBack) {
  const std::string jobs = Queue("q", "Port1", "portshim:/Port1");
  ASSERT_EQ(service_.Stop(), 0) << service_.Log();
  const std::string bytes = "printed once the service is back\n";
  std::string output;
  const unsigned id = cupsd_.Print("q", File("later.txt", bytes), output);
  ASSERT_NE(id, 0u) << output;
  const std::string held = "[Job " + std::to_string(id) + "] Backend returned status 6";
  ASSERT_TRUE(WaitFor([&] { return Has(cupsd_.ErrorLog(), held); }, kJobLimitMs))
      << cupsd_.ErrorLog();
  EXPECT_TRUE(Has(cupsd_.ErrorLog(), "the spooler service is not reachable"));
  const std::vector<unsigned> done = cupsd_.Completed("q");
  EXPECT_TRUE(std::find(done.begin(), done.end(), id) == done.end());
  EXPECT_TRUE(JobFiles(jobs, id).empty());

  // The same sandbox again: its registry still holds the port.
  ASSERT_TRUE(service_.Start({"--socket-group", "lp"})) << service_.Log();
  ASSERT_TRUE(cupsd_.WaitCompleted("q", {id}, kJobLimitMs)) << cupsd_.ErrorLog();
  std::vector<std::string> files = JobFiles(jobs, id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadAll(files[0]), bytes);
}

// A queue whose URI names a port the service lacks: cupsd stops the queue
// (the backend says STOP) with what to fix as its state message, and keeps
// the job; once the port exists and the queue is enabled, the job prints
// once.
TEST_F(CupsPrint, AQueueOnAnUnknownPortStopsWithWhatToFixAndKeepsTheJob) {
  std::string output;
  ASSERT_TRUE(cupsd_.AddRawQueue("q", "portshim:/Later", output)) << output;
  const std::string bytes = "kept while the port was missing\n";
  const unsigned id = cupsd_.Print("q", File("kept.txt", bytes), output);
  ASSERT_NE(id, 0u) << output;
  const std::string stopped = "[Job " + std::to_string(id) + "] Backend returned status 4";
  ASSERT_TRUE(WaitFor([&] { return Has(cupsd_.ErrorLog(), stopped); }, kJobLimitMs))
      << cupsd_.ErrorLog();
  RunResult state;
  ASSERT_TRUE(WaitFor(
      [&] {
        state = cupsd_.Client({"lpstat", "-p", "q"});
        return Has(state.Out, "disabled");
      },
      kJobLimitMs))
      << state.Both();
  // cupsd's log escapes the quotes around the port's name.
  EXPECT_TRUE(Has(cupsd_.ErrorLog(), "Later\\\": add it (spooler_host ctl addport Later) or point "
                                      "the queue at a port the service has (lpadmin -p q -v"))
      << cupsd_.ErrorLog();
  RunResult queued = cupsd_.Client({"lpstat", "-o", "q"});
  EXPECT_TRUE(Has(queued.Out, "q-" + std::to_string(id))) << "the job was not kept\n"
                                                          << queued.Both();
  const std::string jobs = service_.AddPort("Later");
  ASSERT_FALSE(jobs.empty());
  ASSERT_EQ(cupsd_.Client({"cupsenable", "q"}).Status, 0);
  ASSERT_TRUE(cupsd_.WaitCompleted("q", {id}, kJobLimitMs)) << cupsd_.ErrorLog();
  const std::vector<std::string> files = JobFiles(jobs, id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadAll(files[0]), bytes);
}

TEST_F(CupsPrint, DiscoveryListsTheServicePortsAndEncodedUrisPrint) {
  Queue("q1", "Port1", "portshim:/Port1");
  const std::string spaced = Queue("q2", "My Port", "portshim:/My%20Port");
  // What cupsd's device discovery runs: the backend without arguments, as lp.
  RunResult listed = RunProgram({"runuser", "-u", "lp", "--", cupsd_.InstalledBackend()},
                         {{"PORTSHIM_SOCKET", service_.Socket()}});
  EXPECT_EQ(listed.Status, 0) << listed.Both();
  EXPECT_TRUE(Has(listed.Out, "network portshim \"Unknown\" \"Port monitor shim\"\n"))
      << listed.Out;
  EXPECT_TRUE(Has(listed.Out, "direct portshim:/Port1 \"Unknown\" \"Port1 (")) << listed.Out;
  EXPECT_TRUE(Has(listed.Out, "direct portshim:/My%20Port \"Unknown\" \"My Port (")) << listed.Out;
  if (cupsd_.HasDeviceDaemon()) {
    RunResult lpinfo = cupsd_.Client({"lpinfo", "-v"});
    EXPECT_EQ(lpinfo.Status, 0) << lpinfo.Both();
    EXPECT_TRUE(Has(lpinfo.Out, "direct portshim:/Port1")) << lpinfo.Both();
    EXPECT_TRUE(Has(lpinfo.Out, "direct portshim:/My%20Port")) << lpinfo.Both();
    EXPECT_TRUE(Has(lpinfo.Out, "network portshim\n")) << lpinfo.Both();
    // With the service down the scheme is still listed, so the backend is
    // seen to be installed.
    ASSERT_EQ(service_.Stop(), 0);
    RunResult down = cupsd_.Client({"lpinfo", "-v"});
    EXPECT_TRUE(Has(down.Out, "network portshim\n")) << down.Both();
    ASSERT_TRUE(service_.Start({"--socket-group", "lp"})) << service_.Log();
  } else {
    std::printf("lpinfo -v not tried: cupsd's device daemon (cups-deviced, in the Debian "
                "package cups) is not installed; the backend's own listing was checked\n");
  }
  std::string output;
  const unsigned id = cupsd_.Print("q2", File("spaced.txt", "to a port with a space\n"), output);
  ASSERT_NE(id, 0u) << output;
  ASSERT_TRUE(cupsd_.WaitCompleted("q2", {id}, kJobLimitMs)) << cupsd_.ErrorLog();
  std::vector<std::string> files = JobFiles(spaced, id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadAll(files[0]), "to a port with a space\n");
}

}  // namespace
