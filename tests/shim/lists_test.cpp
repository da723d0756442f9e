// The handle lists of a MonitorShim, over the shim's own objects and a real
// fixture monitor: registration order, unlinking, the move at unload, the
// re-open of stale records, unregistration, allocation failures during an
// open, and many threads using the lists at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "failing_array_new.h"
#include "platform/errors.h"
#include "platform/modules.h"
#include "shim/forwarded_operations.h"
#include "shim/handle_lists.h"
#include "shim/handle_records.h"
#include "shim/monitor_shim.h"
#include "shim_harness.h"
#include "support/thread_state.h"

namespace {

using harness::Records;
using namespace portshim;

// Works on a MonitorShim made directly, without the library entry, so tests can call Unload, Remap
// and Unlink themselves and look at both lists. The fixture owns Shim, and TearDown closes
// whatever a test left open before deleting it.
class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::Reset();
    std::u16string path = harness::Wide(harness::FixturePath("shim_monitor_v1234"));
    Shim = CreateMonitorShim(path.c_str());
    ASSERT_NE(Shim, nullptr);
    Init = harness::MakeInit();
    HANDLE real = nullptr;
    ASSERT_NE(Shim->Initialise(&Init, &real), nullptr);
  }
  void TearDown() override {
    // A test may end with the monitor unloaded. Closing a stale port re-opens it first, which
    // needs a real monitor, so one is brought back before the closes.
    if (Shim->RealMonitor == nullptr) Replace();
    harness::CloseEverything(Shim, ShimMonitorTable());
    delete Shim;
  }

  // Returns the shim's record, not the real monitor's handle; RealOf gives the latter. The name is
  // copied because the open takes a writable string.
  HANDLE Open(const std::u16string& name) {
    std::u16string copy = name;
    HANDLE port = nullptr;
    EXPECT_TRUE(ShimOpenPort(Shim, copy.data(), &port));
    return port;
  }
  HANDLE OpenXcv(const std::u16string& name, DWORD access) {
    HANDLE xcv = nullptr;
    EXPECT_TRUE(ShimXcvOpenPort(Shim, name.c_str(), access, &xcv));
    return xcv;
  }
  // The real monitor goes and comes back, as in a replacement.
  void Replace(bool initialise = true) {
    // The order matters: Unload moves the active records to the stale list, Load brings the
    // library back, and Initialise with the saved record yields a new real monitor. Handles opened
    // earlier stay valid for callers but are now stale.
    Shim->Unload();
    Shim->Load();
    HANDLE real = nullptr;
    if (initialise) {
      ASSERT_NE(Shim->Initialise(Shim->SavedInit, &real), nullptr);
    }
  }
  BOOL Write(HANDLE port, const std::string& data) {
    std::string copy = data;
    DWORD written = 0;
    return ShimWritePort(port, reinterpret_cast<LPBYTE>(copy.data()), DWORD(copy.size()), &written);
  }
  static HANDLE RealOf(HANDLE record) { return static_cast<PortHandleRecord*>(record)->RealHandle; }

  MonitorShim* Shim = nullptr;
  MONITORINIT Init{};
};

TEST_F(ListsTest, NewestFirstAndUnlinkKeepsTheLinksRight) {
  HANDLE a = Open(u"A");
  HANDLE b = Open(u"B");
  EXPECT_EQ(Records(Shim->ActiveHead), (std::vector<void*>{b, a}));
  EXPECT_EQ(Shim->ActiveHead->Next->Prev, Shim->ActiveHead);
  EXPECT_TRUE(ShimClosePort(a));
  EXPECT_EQ(Records(Shim->ActiveHead), std::vector<void*>{b});
  EXPECT_EQ(Shim->ActiveHead->Prev, nullptr);
  EXPECT_EQ(Shim->ActiveHead->Next, nullptr);
  // Unlink of the head without deletion: the next node becomes the head.
  HANDLE c = Open(u"C");
  HandleNode* head = Shim->ActiveHead;
  EXPECT_EQ(head->Entry->Record, c);
  // With false the node is taken out but not deleted, so the test may inspect it and hand it back
  // through LinkFront.
  Unlink(Shim, head, &Shim->ActiveHead, false);
  EXPECT_EQ(Records(Shim->ActiveHead), std::vector<void*>{b});
  EXPECT_EQ(Shim->ActiveHead->Prev, nullptr);
  EXPECT_EQ(head->Next, nullptr);
  EXPECT_EQ(head->Prev, nullptr);
  EXPECT_EQ(head->Replaced, nullptr);
  // The lookup walks the list, so a node that still exists but is unlinked is not found.
  EXPECT_EQ(Find(Shim, c, &Shim->ActiveHead), nullptr);
  LinkFront(Shim, head);
  EXPECT_EQ(Records(Shim->ActiveHead), (std::vector<void*>{c, b}));
  // Null node or place: nothing happens.
  Unlink(Shim, nullptr, &Shim->ActiveHead, true);
  // Deletion is asked for, yet without a place the node stays linked and alive, as the next check
  // shows.
  Unlink(Shim, head, nullptr, true);
  EXPECT_EQ(Records(Shim->ActiveHead), (std::vector<void*>{c, b}));
}

TEST_F(ListsTest, UnloadMovesTheActiveListInFrontOfTheStaleList) {
  HANDLE s = Open(u"S");
  // S becomes stale here, so the later Unload finds both lists filled: A and B active, S stale.
  Replace();
  HANDLE a = Open(u"A");
  HANDLE b = Open(u"B");
  Shim->Unload();
  EXPECT_EQ(Shim->ActiveHead, nullptr);
  EXPECT_EQ(Records(Shim->StaleHead), (std::vector<void*>{b, a, s}));
  // Checks the seam between the two lists: the third node is S, and its Prev must lead back to A.
  EXPECT_EQ(Shim->StaleHead->Next->Next->Prev, Shim->StaleHead->Next);
  EXPECT_EQ(Shim->RealMonitorHandle, nullptr);
  EXPECT_EQ(Shim->RealModule, nullptr);
  EXPECT_EQ(Shim->RealMonitor, nullptr);
  // A second Unload with nothing loaded leaves the stale list as it was.
  Shim->Unload();
  EXPECT_EQ(Records(Shim->StaleHead), (std::vector<void*>{b, a, s}));
  // Forwarded calls now refuse: no real monitor to re-open through.
  size_t writes = fixture::Count(fixture::kWritePort);
  EXPECT_FALSE(Write(a, "x"));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(fixture::Count(fixture::kWritePort), writes);
}


// The unload joins the lists at the active list's last node without a walk,
// so that node must follow every removal: the oldest closed, the only one
// closed, the last one held out and put back at the front.
TEST_F(ListsTest, UnloadJoinsAtTheLastActiveNodeWhateverLeftTheList) {
  struct Case {
    const char* name;
    std::vector<int> closed;  // indexes into the opened A, B, C (oldest first)
    bool holdOutOldest;       // the oldest unlinked without deletion, then put in front
    std::vector<int> staleAfter;
  };
  const Case cases[] = {
      {"nothing closed", {}, false, {2, 1, 0}},
      {"oldest closed", {0}, false, {2, 1}},
      {"oldest two closed", {0, 1}, false, {2}},
      {"newest closed", {2}, false, {1, 0}},
      {"every one closed", {0, 1, 2}, false, {}},
      {"oldest held out and put back", {}, true, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE s = Open(u"S");
    Replace();
    std::vector<HANDLE> opened = {Open(u"A"), Open(u"B"), Open(u"C")};
    for (int index : c.closed) EXPECT_TRUE(ShimClosePort(opened[index]));
    if (c.holdOutOldest) {
      HandleNode* oldest = Find(Shim, opened[0], &Shim->ActiveHead);
      ASSERT_NE(oldest, nullptr);
      Unlink(Shim, oldest, &Shim->ActiveHead, false);
      LinkFront(Shim, oldest);
    }
    Shim->Unload();
    std::vector<void*> expected;
    for (int index : c.staleAfter) expected.push_back(opened[index]);
    expected.push_back(s);
    EXPECT_EQ(Records(Shim->StaleHead), expected);
    for (HandleNode* node = Shim->StaleHead; node != nullptr && node->Next != nullptr;
         node = node->Next) {
      EXPECT_EQ(node->Next->Prev, node);
    }
    Replace();
    harness::CloseEverything(Shim, ShimMonitorTable());
    EXPECT_EQ(Shim->ActiveHead, nullptr);
    EXPECT_EQ(Shim->StaleHead, nullptr);
  }
}
TEST_F(ListsTest, StaleRecordIsReopenedOnceAndLinkedToItsEntry) {
  HANDLE a = Open(u"A");
  HANDLE oldReal = RealOf(a);
  Replace();
  void* reopened = Remap(Shim, a);
  ASSERT_NE(reopened, nullptr);
  ASSERT_NE(reopened, a);
  EXPECT_EQ(Records(Shim->ActiveHead), std::vector<void*>{reopened});
  EXPECT_EQ(Shim->ActiveHead->Replaced, Shim->StaleHead->Entry);
  EXPECT_EQ(Records(Shim->StaleHead), std::vector<void*>{a});
  EXPECT_EQ(std::u16string(Shim->ActiveHead->Entry->Name), u"A");
  EXPECT_EQ(Remap(Shim, a), reopened);
  EXPECT_EQ(fixture::Count(fixture::kOpenPort), 2u);
  EXPECT_TRUE(Write(a, "job"));
  EXPECT_EQ(fixture::Calls().back().Handle, RealOf(reopened));
  EXPECT_NE(RealOf(reopened), oldReal);
  // A record in neither list is used as it is, and nothing is called.
  PortHandleRecord loose{};
  loose.Shim = Shim;
  loose.Tag = kPortRecordTag;
  size_t calls = fixture::Calls().size();
  EXPECT_EQ(Remap(Shim, &loose), &loose);
  EXPECT_EQ(fixture::Calls().size(), calls);
  // Closing A closes the re-opened handle and removes both nodes.
  HANDLE reopenedReal = RealOf(reopened);
  EXPECT_TRUE(ShimClosePort(a));
  EXPECT_EQ(fixture::Calls().back().Operation, fixture::kClosePort);
  EXPECT_EQ(fixture::Calls().back().Handle, reopenedReal);
  EXPECT_EQ(Shim->ActiveHead, nullptr);
  EXPECT_EQ(Shim->StaleHead, nullptr);
}

// A handle held across many replacements keeps one stale entry of its own
// and the re-open of the last replacement: each re-open gives back the
// re-open it supersedes, so neither the stale list nor the blocks alive
// grow with the replacements, and the handle still re-opens and closes.
TEST_F(ListsTest, EachReopenGivesBackTheReopenItSupersedes) {
  HANDLE a = Open(u"A");
  HANDLE b = Open(u"B");  // never used after the first replacement
  std::vector<void*> reopens;
  std::vector<long> liveBlocks;
  testalloc::WatchArrays(true);
  for (int round = 0; round < 12; ++round) {
    Replace();
    ASSERT_TRUE(Write(a, "job"));
    reopens.push_back(Remap(Shim, a));
    ASSERT_NE(reopens.back(), a);
    EXPECT_EQ(Records(Shim->ActiveHead), std::vector<void*>{reopens.back()}) << round;
    EXPECT_EQ(Records(Shim->StaleHead), (std::vector<void*>{b, a})) << round;
    long live = 0;
    for (const testalloc::ArrayEvent& event : testalloc::WatchedArrays()) live += event.Release ? -1 : 1;
    liveBlocks.push_back(live);
  }
  testalloc::WatchArrays(false);
  // The first round's re-open adds its record, node and entry; every later
  // one gives back as many as it takes.
  EXPECT_EQ(liveBlocks[0], 3);
  for (size_t round = 1; round < liveBlocks.size(); ++round) EXPECT_EQ(liveBlocks[round], 3) << round;
  EXPECT_EQ(LinksOf(a)->Reopened, Shim->ActiveHead);
  EXPECT_EQ(Shim->ActiveHead->EarlierReopen, nullptr);
  // The newest re-open answers; B re-opens from its own entry.
  EXPECT_TRUE(Write(a, "more"));
  EXPECT_EQ(fixture::Calls().back().Handle, RealOf(reopens.back()));
  EXPECT_TRUE(Write(b, "late"));
  EXPECT_TRUE(ShimClosePort(a));
  EXPECT_TRUE(ShimClosePort(b));
  EXPECT_EQ(Shim->ActiveHead, nullptr);
  EXPECT_EQ(Shim->StaleHead, nullptr);
}

// The same through real replacements (the upgrade request, with the
// outgoing monitor retired after the gate): the retirement gives back each
// re-open made through the monitor it retires, so a handle used between
// any number of replacements, and one never used again, keep the stale list
// and the blocks alive flat.
TEST(ReplacementLists, AHandleHeldAcrossManyReplacementsKeepsTheListsAndTheBlocksFlat) {
  fixture::Reset();
  harness::TempDir dir;
  std::string running = dir.Place("shim_monitor_noversion", "monitor.so");
  std::string offered = dir.Place("shim_monitor_noversion2", "offered.so");
  std::u16string runningName = harness::Wide(running), offeredPath = harness::Wide(offered);
  MonitorShim* shim = CreateMonitorShim(runningName.c_str());
  ASSERT_NE(shim, nullptr);
  MONITORINIT init = harness::MakeInit();
  HANDLE real = nullptr;
  ASSERT_NE(shim->Initialise(&init, &real), nullptr);
  harness::InstallEnumPortsCounter();
  std::u16string nameA = u"A", nameB = u"B";
  HANDLE a = nullptr, b = nullptr;
  ASSERT_TRUE(ShimOpenPort(shim, nameA.data(), &a));
  ASSERT_TRUE(ShimOpenPort(shim, nameB.data(), &b));
  auto write = [&](HANDLE port) {
    BYTE data[1] = {'j'};
    DWORD written = 0;
    return ShimWritePort(port, data, 1, &written) == TRUE;
  };
  std::vector<long> liveBlocks;
  testalloc::WatchArrays(true);
  for (int round = 0; round < 16; ++round) {
    HANDLE x = nullptr;
    ASSERT_TRUE(ShimXcvOpenPort(shim, u",XcvMonitor", SERVER_ACCESS_ADMINISTER, &x));
    DWORD needed = 0;
    ASSERT_EQ(ShimXcvDataPort(x, u"UpgradePrintMonitor", reinterpret_cast<PBYTE>(offeredPath.data()),
                              DWORD((offeredPath.size() + 1) * sizeof(WCHAR)), nullptr, 0, &needed),
              ERROR_SUCCESS);
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS) << round;
    ASSERT_TRUE(ShimXcvClosePort(x));
    // The retirement gave back the re-open of the round before, before A is
    // used again.
    EXPECT_EQ(Records(shim->StaleHead), (std::vector<void*>{b, a})) << round;
    EXPECT_EQ(shim->ActiveHead, nullptr) << round;
    ASSERT_TRUE(write(a));
    // A's own stale entry and B's; A's re-open is the whole active list.
    EXPECT_EQ(Records(shim->StaleHead), (std::vector<void*>{b, a})) << round;
    ASSERT_NE(shim->ActiveHead, nullptr);
    EXPECT_EQ(shim->ActiveHead->Next, nullptr) << round;
    EXPECT_EQ(shim->ActiveHead->Replaced->Record, a);
    long live = 0;
    for (const testalloc::ArrayEvent& event : testalloc::WatchedArrays()) live += event.Release ? -1 : 1;
    liveBlocks.push_back(live);
  }
  testalloc::WatchArrays(false);
  for (size_t round = 1; round < liveBlocks.size(); ++round) {
    EXPECT_EQ(liveBlocks[round], liveBlocks[0]) << "blocks alive after replacement " << round;
  }
  EXPECT_TRUE(write(b));
  EXPECT_TRUE(ShimClosePort(a));
  EXPECT_TRUE(ShimClosePort(b));
  EXPECT_EQ(shim->ActiveHead, nullptr);
  EXPECT_EQ(shim->StaleHead, nullptr);
  delete shim;
  SetEnumPortsWHandler(nullptr);
}

TEST_F(ListsTest, StaleXcvIsReopenedWithItsOwnNameAndAccess) {
  struct Case {
    const char* Name;
    const char16_t* Object;
    DWORD Access;
  } cases[] = {
      {"enumerate only", u",XcvPort A", SERVER_ACCESS_ENUMERATE},
      {"administer", u",XcvMonitor", SERVER_ACCESS_ADMINISTER},
      {"no object name", nullptr, SERVER_ACCESS_ENUMERATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HANDLE x = nullptr;
    // Calls the open directly because OpenXcv takes a string object, which cannot carry a null
    // name.
    ASSERT_TRUE(ShimXcvOpenPort(Shim, c.Object, c.Access, &x));
    Replace();
    ASSERT_NE(Remap(Shim, x), nullptr);
    fixture::Call reopen = fixture::Calls().back();
    EXPECT_EQ(reopen.Operation, fixture::kXcvOpenPort);
    EXPECT_EQ(reopen.Args[1], c.Access);
    // A null name has to come back as null and not as an empty string.
    EXPECT_EQ(reopen.NameWasNull, c.Object == nullptr);
    // A null pointer must not be compared with a string, so the name is checked only where there
    // is one.
    if (c.Object != nullptr) {
      EXPECT_EQ(reopen.Name, c.Object);
    }
    // Closing through the old handle empties both lists, so the next case starts with none left
    // over.
    EXPECT_TRUE(ShimXcvClosePort(x));
    EXPECT_EQ(Shim->ActiveHead, nullptr);
    EXPECT_EQ(Shim->StaleHead, nullptr);
  }
}

TEST_F(ListsTest, FailedReopenNeverLetsTheOldHandleThrough) {
  HANDLE a = Open(u"A");
  HANDLE b = Open(u"B");
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  Replace();
  fixture::SetBehaviour(fixture::kOpenPort, {0, ERROR_UNKNOWN_PORT, false});
  fixture::SetBehaviour(fixture::kXcvOpenPort, {0, ERROR_UNKNOWN_PORT, false});
  EXPECT_FALSE(Write(a, "job"));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PORT);
  EXPECT_FALSE(Write(b, "job"));
  EXPECT_EQ(fixture::Count(fixture::kWritePort), 0u);
  DWORD needed = 0;
  EXPECT_EQ(ShimXcvDataPort(x, u"PortExists", nullptr, 0, nullptr, 0, &needed), ERROR_UNKNOWN_PORT);
  EXPECT_EQ(fixture::Count(fixture::kXcvDataPort), 0u);
  // A failed re-open is not kept: once the monitor knows the port again,
  // the next call re-opens it.
  fixture::SetBehaviour(fixture::kOpenPort, {1, 0, true});
  EXPECT_TRUE(Write(b, "job"));
  EXPECT_TRUE(ShimClosePort(b));
  // A stale handle whose re-open fails can still be closed: there is no
  // real handle left to close, so nothing reaches the monitor, the close
  // succeeds and the records go.
  fixture::SetBehaviour(fixture::kOpenPort, {0, ERROR_UNKNOWN_PORT, false});
  size_t closes = fixture::Count(fixture::kClosePort);
  size_t xcvCloses = fixture::Count(fixture::kXcvClosePort);
  EXPECT_TRUE(ShimClosePort(a));
  EXPECT_TRUE(ShimXcvClosePort(x));
  EXPECT_EQ(fixture::Count(fixture::kClosePort), closes);
  EXPECT_EQ(fixture::Count(fixture::kXcvClosePort), xcvCloses);
  EXPECT_EQ(Shim->ActiveHead, nullptr);
  EXPECT_EQ(Shim->StaleHead, nullptr);
}

// After a replacement whose new monitor did not initialise there is no real
// table: a stale Xcv handle's data call answers as any call without one
// does, and stale handles still close.
TEST_F(ListsTest, StaleHandlesWithoutARealMonitorAnswerAsWithoutATableAndClose) {
  HANDLE a = Open(u"A");
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  Replace(/*initialise=*/false);
  ASSERT_EQ(Shim->RealMonitor, nullptr);
  DWORD needed = 0;
  SetLastError(0);
  EXPECT_EQ(ShimXcvDataPort(x, u"PortExists", nullptr, 0, nullptr, 0, &needed),
            ERROR_INVALID_FUNCTION);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_FALSE(Write(a, "job"));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  size_t calls = fixture::Calls().size();
  EXPECT_TRUE(ShimClosePort(a));
  EXPECT_TRUE(ShimXcvClosePort(x));
  EXPECT_EQ(fixture::Calls().size(), calls);
  EXPECT_EQ(Shim->ActiveHead, nullptr);
  EXPECT_EQ(Shim->StaleHead, nullptr);
}

// A spent Xcv handle (its real handle closed by an upgrade request) whose
// shim has no real table answers Xcv data as every call without a table
// does, 1 with last error 120; with a table it is refused as spent, 6.
TEST_F(ListsTest, ASpentXcvHandleAnswersAsWithoutATableWhenThereIsNone) {
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  HANDLE spent = SpendRealHandle(static_cast<XcvHandleRecord*>(x));
  ASSERT_NE(spent, nullptr);
  DWORD needed = 0;
  EXPECT_EQ(ShimXcvDataPort(x, u"PortExists", nullptr, 0, nullptr, 0, &needed), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The record stays current; only the table goes.
  MONITOR2* table = Shim->RealMonitor;
  Shim->RealMonitor = nullptr;
  size_t calls = fixture::Calls().size();
  SetLastError(0);
  EXPECT_EQ(ShimXcvDataPort(x, u"PortExists", nullptr, 0, nullptr, 0, &needed), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(fixture::Calls().size(), calls);
  Shim->RealMonitor = table;
  static_cast<XcvHandleRecord*>(x)->RealHandle = spent;  // so the close reaches the monitor
  EXPECT_TRUE(ShimXcvClosePort(x));
}

// Look-ups go straight to a record's node: with the lists cut behind their
// heads, so that a walk from a head would reach nothing, Find, Remap and the
// stale/active answers are still right for the oldest records.
TEST_F(ListsTest, LookUpsGoStraightToTheRecordsNodeWithoutAWalk) {
  constexpr int kPorts = 64;
  std::vector<HANDLE> ports;
  for (int i = 0; i < kPorts; ++i) ports.push_back(Open(harness::Wide("P" + std::to_string(i))));
  for (HANDLE port : ports) {
    HandleNode* node = Find(Shim, port, &Shim->ActiveHead);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Entry->Record, port);
    EXPECT_EQ(Find(Shim, port, &Shim->StaleHead), nullptr);
  }
  HANDLE oldest = ports.front();
  auto cut = [](HandleNode* head) {
    HandleNode* rest = head->Next;
    head->Next = nullptr;
    return rest;
  };
  HandleNode* rest = cut(Shim->ActiveHead);
  EXPECT_EQ(Find(Shim, oldest, &Shim->ActiveHead), LinksOf(oldest)->Node);
  EXPECT_EQ(Remap(Shim, oldest), oldest);
  Shim->ActiveHead->Next = rest;

  Replace();
  for (HANDLE port : ports) {
    EXPECT_EQ(Find(Shim, port, &Shim->ActiveHead), nullptr);
    EXPECT_EQ(Find(Shim, port, &Shim->StaleHead), LinksOf(port)->Node);
  }
  std::vector<void*> reopened;
  for (HANDLE port : ports) reopened.push_back(Remap(Shim, port));
  EXPECT_EQ(fixture::Count(fixture::kOpenPort), size_t(2 * kPorts));
  // The oldest record's re-open is now the active list's last node, and its
  // own entry the stale list's last.
  HandleNode* activeRest = cut(Shim->ActiveHead);
  HandleNode* staleRest = cut(Shim->StaleHead);
  size_t calls = fixture::Calls().size();
  EXPECT_EQ(Remap(Shim, oldest), reopened.front());
  EXPECT_EQ(Find(Shim, oldest, &Shim->StaleHead), LinksOf(oldest)->Node);
  EXPECT_EQ(Find(Shim, reopened.front(), &Shim->ActiveHead), LinksOf(oldest)->Reopened);
  EXPECT_EQ(LinksOf(oldest)->Reopened->Replaced, LinksOf(oldest)->Node->Entry);
  EXPECT_EQ(fixture::Calls().size(), calls);
  Shim->ActiveHead->Next = activeRest;
  Shim->StaleHead->Next = staleRest;
  // Closing the oldest takes its two nodes from the lists' far ends and
  // leaves the rest linked both ways.
  EXPECT_TRUE(ShimClosePort(oldest));
  std::vector<void*> active = Records(Shim->ActiveHead);
  std::vector<void*> stale = Records(Shim->StaleHead);
  EXPECT_EQ(active.size(), size_t(kPorts - 1));
  EXPECT_EQ(stale.size(), size_t(kPorts - 1));
  EXPECT_EQ(active.back(), reopened[1]);
  EXPECT_EQ(stale.back(), ports[1]);
  for (HandleNode* head : {Shim->ActiveHead, Shim->StaleHead}) {
    for (HandleNode* node = head; node->Next != nullptr; node = node->Next) {
      EXPECT_EQ(node->Next->Prev, node);
    }
  }
}

// The threads of TwoStalePortsReopenAtTheSameTime, for the slow open's
// question whether another open can still come: not while one of them
// has yet to start or still runs; once all but the asking one sleep for
// good (behind a re-open, or behind a shim that serialises the opens),
// none can.
constexpr int kReopenThreads = 6;
std::atomic<pid_t> gReopenThreads[kReopenThreads];

int NoOtherReopenCanCome() {
  const pid_t self = test_support::CurrentThreadId();
  std::vector<pid_t> others;
  for (const std::atomic<pid_t>& thread : gReopenThreads) {
    if (thread.load() != self) others.push_back(thread.load());
  }
  return test_support::AllAsleep(others) ? 1 : 0;
}

// Re-opens of two stale ports through a monitor whose open is slow: each
// open waits for the other to be inside too, which can only happen if the
// shim lets them run at the same time. Several threads use each port, and
// each port is still re-opened once.
TEST(ReopenTest, TwoStalePortsReopenAtTheSameTime) {
  std::u16string path = harness::Wide(harness::FixturePath("shim_slow_open"));
  MonitorShim* shim = CreateMonitorShim(path.c_str());
  ASSERT_NE(shim, nullptr);
  MONITORINIT init = harness::MakeInit();
  HANDLE real = nullptr;
  ASSERT_NE(shim->Initialise(&init, &real), nullptr);
  std::u16string nameP = u"P", nameQ = u"Q";
  HANDLE p = nullptr, q = nullptr;
  ASSERT_TRUE(ShimOpenPort(shim, nameP.data(), &p));
  ASSERT_TRUE(ShimOpenPort(shim, nameQ.data(), &q));
  shim->Unload();
  shim->Load();
  ASSERT_NE(shim->Initialise(shim->SavedInit, &real), nullptr);
  using Configure = void (*)(int, int (*)(), int);
  using Most = int (*)();
  using Count = int (*)(const char16_t*);
  auto configure = reinterpret_cast<Configure>(GetProcAddress(shim->RealModule, "SlowOpenConfigure"));
  auto most = reinterpret_cast<Most>(GetProcAddress(shim->RealModule, "SlowOpenMostTogether"));
  auto count = reinterpret_cast<Count>(GetProcAddress(shim->RealModule, "SlowOpenCount"));
  ASSERT_TRUE(configure != nullptr && most != nullptr && count != nullptr);
  for (std::atomic<pid_t>& thread : gReopenThreads) thread = 0;
  // An open that waits for good gives up once every other thread sleeps;
  // the hang guard only ends a run in which they keep running instead.
  configure(2, NoOtherReopenCanCome, 60000);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReopenThreads; ++i) {
    HANDLE port = i % 2 == 0 ? p : q;
    threads.emplace_back([&, port, i] {
      gReopenThreads[i] = test_support::CurrentThreadId();
      BYTE data[1] = {7};
      DWORD written = 0;
      ok += ShimWritePort(port, data, 1, &written) == TRUE;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(most(), 2);
  EXPECT_EQ(count(u"P"), 1);
  EXPECT_EQ(count(u"Q"), 1);
  configure(0, nullptr, 0);
  EXPECT_TRUE(ShimClosePort(p));
  EXPECT_TRUE(ShimClosePort(q));
  EXPECT_EQ(shim->ActiveHead, nullptr);
  EXPECT_EQ(shim->StaleHead, nullptr);
  delete shim;
}

TEST_F(ListsTest, OpenWhoseRecordCannotBeKeptClosesTheRealHandle) {
  // The allocations of a successful open, in order: record, node, and the
  // entry with its name copy. Each one failing in turn.
  for (int failing = 0; failing < 3; ++failing) {
    for (bool xcv : {false, true}) {
      SCOPED_TRACE(std::to_string(failing) + (xcv ? " xcv" : " port"));
      fixture::Reset();
      HANDLE handle = reinterpret_cast<HANDLE>(0x1);
      std::u16string name = u"LPT9:";
      testalloc::FailArrayNewAt(failing);
      BOOL result = xcv ? ShimXcvOpenPort(Shim, name.c_str(), 1, &handle)
                        : ShimOpenPort(Shim, name.data(), &handle);
      testalloc::FailArrayNewAt(-1);
      EXPECT_FALSE(result);
      EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
      EXPECT_EQ(handle, nullptr);
      std::vector<fixture::Call> calls = fixture::Calls();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].Operation, xcv ? fixture::kXcvClosePort : fixture::kClosePort);
      ASSERT_NE(fixture::PortOf(calls[1].Handle), nullptr);
      EXPECT_TRUE(fixture::PortOf(calls[1].Handle)->Closed);
      EXPECT_EQ(Shim->ActiveHead, nullptr);
    }
  }
}

TEST_F(ListsTest, ThreadsUsingOneStaleRecordReopenItOnce) {
  HANDLE a = Open(u"A");
  Replace();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The comparison is evaluated before the addition, so each successful write adds one.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { ok += Write(a, "j") == TRUE; });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  // The first open plus one re-open shared by all 16 threads; a race in Remap would show as more.
  EXPECT_EQ(fixture::Count(fixture::kOpenPort), 2u);
  // Every byte went to the one re-opened port, none to the old one.
  EXPECT_EQ(fixture::PortOf(fixture::Calls().back().Handle)->Data, std::string(16, 'j'));
  EXPECT_TRUE(ShimClosePort(a));
}

// Many threads open, write and close at once; every byte lands on the port
// its thread opened, every handle is closed, and the lists end empty.
TEST_F(ListsTest, ConcurrentOpensWritesAndClosesKeepHandlesApart) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads are
    // running.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Unique for each thread and round, such as T3R17, so data that lands on another port can
        // be told apart.
        std::u16string name = harness::Wide("T" + std::to_string(t) + "R" + std::to_string(r));
        HANDLE port = nullptr;
        if (!ShimOpenPort(Shim, name.data(), &port)) { ++failures; continue; }
        HANDLE x = nullptr;
        if (!ShimXcvOpenPort(Shim, name.c_str(), 2, &x)) ++failures;
        std::string data(name.begin(), name.end());
        // Two writes of the port's own name, so port T3R17 must end up holding T3R17T3R17.
        if (!Write(port, data) || !Write(port, data)) ++failures;
        if (!ShimClosePort(port)) ++failures;
        if (!ShimXcvClosePort(x)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Shim->ActiveHead, nullptr);
  size_t ports = 0;
  for (const fixture::Call& call : fixture::Calls()) {
    if (call.Operation != fixture::kOpenPort) continue;
    fixture::Port* port = nullptr;
    // Finds the port through a write whose port bears the opened name. Names are unique, so the
    // first match is the right one; with no match the pointer stays null and the test stops.
    for (const fixture::Call& write : fixture::Calls()) {
      if (write.Operation == fixture::kWritePort && fixture::PortOf(write.Handle)->Name == call.Name) {
        port = fixture::PortOf(write.Handle);
        break;
      }
    }
    ASSERT_NE(port, nullptr);
    std::string name(call.Name.begin(), call.Name.end());
    EXPECT_EQ(port->Data, name + name);
    EXPECT_TRUE(port->Closed);
    ++ports;
  }
  // 12 threads times 40 rounds give 480 opens, so the loop above cannot pass by finding nothing to
  // check.
  EXPECT_EQ(ports, size_t(kThreads * kRounds));
}

}  // namespace
