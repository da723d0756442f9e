// The record of finished documents on real files: what a restart finds
// again, what it forgets (expired, cut by a kill), what it keeps aside
// (unreadable lines), what it never trusts (a record others may write, a
// link, another user's file), and what it leaves of a rewrite cut short.
#include "finished_jobs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cups/cups_support.h"

using namespace cups_test;
using spooler_service::FinishedJobs;
using spooler_service::FinishedKey;

namespace {

namespace fs = std::filesystem;
using Clock = FinishedJobs::Clock;
// The memory most calls here pass to Find and Remember. The lines planted below are dated around
// it: one hour old lies inside, two days old outside.
constexpr std::chrono::seconds kDay{24 * 3600};

// Collects what a record reports. Sink appends to both vectors together, so Problems[i] tells
// whether Lines[i] was reported as a problem. The callback holds a pointer to this object, so the
// Notes must outlive the record that was given it; the tests declare it first for that reason.
struct Notes {
  std::vector<std::string> Lines;
  std::vector<bool> Problems;
  std::function<void(bool, const std::string&)> Sink() {
    return [this](bool problem, const std::string& line) {
      Lines.push_back(line);
      Problems.push_back(problem);
    };
  }
  bool Said(const std::string& part) const {
    for (const std::string& line : Lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string text;
    for (const std::string& line : Lines) text += line + "\n";
    return text;
  }
};

// The defaults let a test name just the fields it varies. Two calls with the same arguments give
// equal keys, which is how a test looks up what it planted.
FinishedKey Key(uid_t client, const std::string& printer, uint32_t job, uint32_t document = 1,
                const std::string& uuid = "urn:uuid:1") {
  FinishedKey key;
  key.Client = client;
  key.Printer = printer;
  key.Job = job;
  key.Document = document;
  key.Uuid = uuid;
  return key;
}

// SetUp makes the directory but not the record: path_ names a file that does not exist until a
// test plants it or Remember writes it.
class FinishedJobsRecord : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.Ready());
    dir_ = tree_.Dir("state", 0750);
    path_ = dir_ + "/finished-jobs";
  }
  TempTree tree_;
  std::string dir_;
  std::string path_;
};

TEST_F(FinishedJobsRecord, LinesCarryEveryPrinterNameAndUuidExactly) {
  // Each name could break a line-based format: a space, a newline, a lone percent sign, nothing at
  // all. "%41" must come back as three characters and not as "A". The length 10 counts 3 + 1 + 6
  // characters; without it the string would stop at the NUL.
  const std::string names[] = {"q", "", "my printer", "line\nbreak", "100%", "ütf-8 ✓",
                               std::string("nul\0inside", 10), "%41"};
  for (const std::string& name : names) {
    // An empty uuid and a uuid of "-" must stay distinct after the round trip, so a marker for
    // "empty" may not swallow the real dash.
    for (const std::string& uuid : {std::string(""), std::string("-"), std::string("a b"), name}) {
      // 4294967295 is the largest 32-bit value, so a job number parsed into a narrower or signed
      // type would not come back equal.
      const FinishedKey key = Key(7, name, 4294967295u, 12, uuid);
      // A whole number of seconds, so the exact comparison below does not depend on how a line
      // treats fractions of a second.
      const Clock::time_point at{std::chrono::seconds(1700000000)};
      std::string line = FinishedJobs::EncodeLine(at, key);
      ASSERT_EQ(line.back(), '\n');
      // DecodeLine takes a line without its newline. Any other newline left in the text would
      // split one entry into two when the file is read by lines.
      line.pop_back();
      EXPECT_EQ(line.find('\n'), std::string::npos) << name;
      Clock::time_point readAt;
      FinishedKey read;
      ASSERT_TRUE(FinishedJobs::DecodeLine(line, readAt, read)) << line;
      EXPECT_TRUE(read == key) << line;
      EXPECT_TRUE(readAt == at) << line;
    }
  }
  const std::string broken[] = {
      "",          "1 2 3",          "1 2 3 4 q",     "x 1 2 3 - q",          "1 2 3 4 - a b",
      "1 2 3 4 - %4", "1 2 3 4 %zz q", "1  2 3 4 - q", "1 99999999999 3 4 - q", "-1 2 3 4 - q",
      "1 2 3 4  q"};
  // A good line has six fields with single spaces between them. "1 2 3 4 q" has five, "1 2 3 4 - a
  // b" seven, and a doubled space makes an empty field. 99999999999 does not fit in 32 bits, and
  // "%4" and "%zz" are not complete hexadecimal escapes.
  for (const std::string& line : broken) {
    Clock::time_point at;
    FinishedKey key;
    EXPECT_FALSE(FinishedJobs::DecodeLine(line, at, key)) << "\"" << line << "\"";
  }
}

TEST_F(FinishedJobsRecord, ARestartFindsWhatWasRememberedAndNothingElse) {
  Notes notes;
  {
    // This record is destroyed at the end of the block, so the second one can know the document
    // only from the file.
    FinishedJobs record(path_, notes.Sink());
    std::string error;
    ASSERT_TRUE(record.Remember(Key(7, "q", 77, 1), kDay, error)) << error;
    // On the disk before Remember returned.
    EXPECT_EQ(ReadLines(path_).size(), 1u);
  }
  struct stat status {};
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600. A record that
  // others may write is refused by the next start, as the last test shows.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  FinishedJobs again(path_, notes.Sink());
  EXPECT_TRUE(again.Find(Key(7, "q", 77, 1), kDay).has_value());
  // Another client, printer, job or document is another document.
  const FinishedKey others[] = {Key(8, "q", 77, 1), Key(7, "Q", 77, 1), Key(7, "q", 78, 1),
                                Key(7, "q", 77, 2), Key(7, "q", 77, 1, "urn:uuid:2"),
                                Key(7, "q", 77, 1, "")};
  // Each key differs from the remembered one in a single field, so a field left out of the
  // comparison makes exactly its own case fail. The printer differs only in case, "Q" against "q".
  for (const FinishedKey& other : others) {
    EXPECT_FALSE(again.Find(other, kDay).has_value()) << other.Printer << " " << other.Job;
  }
  EXPECT_TRUE(notes.Lines.empty()) << notes.All();
}

TEST_F(FinishedJobsRecord, ExpiredAndCutLinesAreDroppedAndUnreadableOnesKeptAside) {
  const Clock::time_point now = Clock::now();
  const std::string fresh = FinishedJobs::EncodeLine(now - std::chrono::hours(1), Key(7, "q", 1));
  // Two days old: outside the one-day memory but inside the three days asked for later. If that
  // later search finds nothing, the line was really dropped and not merely passed over.
  const std::string old = FinishedJobs::EncodeLine(now - 2 * kDay, Key(7, "q", 2));
  // Half of this line is planted in the second case, so the file ends in the middle of an entry,
  // without a newline. The other cases do not contain job 3 at all.
  const std::string cut = FinishedJobs::EncodeLine(now, Key(7, "q", 3));
  struct Case {
    const char* Name;
    std::string Record;
    bool SetAside;
    const char* Said;
  };
  const Case cases[] = {
      {"expired", old + fresh, false, ""},
      {"cut by a kill", fresh + cut.substr(0, cut.size() / 2), false, "was cut"},
      {"unreadable", fresh + "not a line\n" + old, true, "has 1 unreadable line(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts each case with an empty directory, or a file set aside by one case would be counted
    // in the next.
    fs::remove_all(dir_);
    tree_.Dir("state", 0750);
    WriteAll(path_, c.Record);
    // The mode is set explicitly because the umask decides what a new file gets, and a record with
    // the wrong mode would be refused before its lines are judged.
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    Notes notes;
    FinishedJobs record(path_, notes.Sink());
    EXPECT_TRUE(record.Find(Key(7, "q", 1), kDay).has_value());
    EXPECT_FALSE(record.Find(Key(7, "q", 2), kDay).has_value());
    EXPECT_FALSE(record.Find(Key(7, "q", 3), kDay).has_value());
    // A longer memory does not bring back what the rewrite dropped.
    EXPECT_FALSE(record.Find(Key(7, "q", 2), 3 * kDay).has_value());
    // Find alone has caused this rewrite; nothing was remembered in between. The comparison is
    // byte for byte, so only the one-hour-old line may remain.
    EXPECT_EQ(ReadAll(path_), fresh) << "the record was not rewritten to what it holds";
    if (c.Said[0] != '\0') {
      EXPECT_TRUE(notes.Said(c.Said)) << notes.All();
    }
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // rfind with position 0 can match only at the start, which makes this a test for the prefix.
      if (entry.path().filename().string().rfind("finished-jobs.unreadable-", 0) == 0) {
        aside.push_back(entry.path().string());
      }
    }
    ASSERT_EQ(aside.size(), c.SetAside ? 1u : 0u);
    if (c.SetAside) {
      // The copy holds the whole original, including the expired line and the good one, not just
      // the line that could not be read.
      EXPECT_EQ(ReadAll(aside[0]), c.Record) << "the unreadable record was not kept whole";
      EXPECT_TRUE(notes.Said("it is kept as " + aside[0])) << notes.All();
    }
  }
}

TEST_F(FinishedJobsRecord, WhatAKilledRewriteLeftIsRemovedAndNothingIsRememberedWithoutMemory) {
  // Named like the temporary file of a rewrite by another process, beside the record.
  const std::string leftover = path_ + ".new-999999";
  WriteAll(leftover, "half of a rewrite");
  Notes notes;
  FinishedJobs record(path_, notes.Sink());
  std::string error;
  // With no memory nothing is read or written.
  EXPECT_TRUE(record.Remember(Key(7, "q", 1), std::chrono::seconds(0), error)) << error;
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fs::exists(leftover));
  // The first search with a real memory is what clears the leftover away; the call with zero
  // seconds above left it alone.
  EXPECT_FALSE(record.Find(Key(7, "q", 1), kDay).has_value());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(notes.Said("removed " + leftover)) << notes.All();
  ASSERT_TRUE(record.Remember(Key(7, "q", 1), kDay, error)) << error;
  EXPECT_TRUE(record.Find(Key(7, "q", 1), kDay).has_value());
}

// A record that is not the service's own to trust is never used, and
// never changed: printing goes on as if nothing were remembered.
TEST_F(FinishedJobsRecord, ARecordOthersMayWriteOrALinkIsNeitherUsedNorChanged) {
  const std::string target = tree_.Path("elsewhere");
  // A valid, recent line under the tester's own user id. It would be found if the file were used,
  // so a failed search shows that the file was refused.
  const std::string planted =
      FinishedJobs::EncodeLine(Clock::now(), Key(geteuid(), "q", 1));
  struct Case {
    const char* Name;
    std::function<bool()> Plant;
    std::string Checked;  // the file whose contents must stay
  };
  std::vector<Case> cases = {
      {"writable by others",
       [&] {
         WriteAll(path_, planted);
         return chmod(path_.c_str(), 0666) == 0;
       },
       path_},
      {"a symbolic link",
       [&] {
         WriteAll(target, planted);
         // The target gets the right mode and owner, so the link is the only reason left to refuse
         // it.
         return chmod(target.c_str(), 0600) == 0 && symlink(target.c_str(), path_.c_str()) == 0;
       },
       target},
      {"a second name",
       [&] {
         WriteAll(target, planted);
         // A hard link is an ordinary file with the right mode; only its link count of 2 gives it
         // away.
         return chmod(target.c_str(), 0600) == 0 && link(target.c_str(), path_.c_str()) == 0;
       },
       target},
  };
  passwd* nobody = getpwnam("nobody");
  // Only root can give a file to another user, so this case is added when possible and otherwise
  // reported as not tried.
  if (IsRoot() && nobody != nullptr) {
    cases.push_back({"another user's",
                     [&] {
                       WriteAll(path_, planted);
                       return chmod(path_.c_str(), 0600) == 0 &&
                              chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
                     },
                     path_});
  } else {
    std::printf("a record of another user was not tried (needs root and user nobody)\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_);
    // The target is removed separately, since removing the directory deletes a link in it but not
    // what the link points to.
    fs::remove(target);
    tree_.Dir("state", 0750);
    ASSERT_TRUE(c.Plant());
    Notes notes;
    FinishedJobs record(path_, notes.Sink());
    EXPECT_FALSE(record.Find(Key(geteuid(), "q", 1), kDay).has_value());
    std::string error;
    EXPECT_FALSE(record.Remember(Key(geteuid(), "q", 2), kDay, error));
    EXPECT_FALSE(error.empty());
    // Find and Remember have both been refused by now, yet one report is expected: the problem is
    // told once per record, not once per call.
    ASSERT_EQ(notes.Problems.size(), 1u) << notes.All();
    EXPECT_TRUE(notes.Problems[0]);
    EXPECT_TRUE(notes.Said("finished jobs are not remembered")) << notes.All();
    EXPECT_EQ(ReadAll(c.Checked), planted) << "the planted record was changed";
  }
}

}  // namespace
