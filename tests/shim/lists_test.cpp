// The handle lists of a MonitorShim, over the shim's own objects and a real
// fixture monitor: registration order, unlinking, the move at unload, the
// re-open of stale records, unregistration, allocation failures during an
// open, and many threads using the lists at once.
#include <gtest/gtest.h>

#include <thread>

#include "failing_array_new.h"
#include "platform/errors.h"
#include "shim/forwarded_operations.h"
#include "shim/handle_lists.h"
#include "shim/monitor_shim.h"
#include "shim_harness.h"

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

TEST_F(ListsTest, StaleRecordIsReopenedOnceAndLinkedToItsEntry) {
  HANDLE a = Open(u"A");
  HANDLE oldReal = RealOf(a);
  Replace();
  // The caller goes on using a; Remap yields the record opened at the new monitor in its place.
  void* reopened = Remap(Shim, a);
  ASSERT_NE(reopened, nullptr);
  ASSERT_NE(reopened, a);
  EXPECT_EQ(Records(Shim->ActiveHead), std::vector<void*>{reopened});
  // This link ties the new node to the stale entry, so later uses of a lead to the same record
  // instead of another open.
  EXPECT_EQ(Shim->ActiveHead->Replaced, Shim->StaleHead->Entry);
  EXPECT_EQ(Records(Shim->StaleHead), std::vector<void*>{a});
  EXPECT_EQ(std::u16string(Shim->ActiveHead->Entry->Name), u"A");
  EXPECT_EQ(Remap(Shim, a), reopened);
  // Two opens in all: the first one and a single re-open, although Remap ran twice.
  EXPECT_EQ(fixture::Count(fixture::kOpenPort), 2u);
  EXPECT_TRUE(Write(a, "job"));
  EXPECT_EQ(fixture::Calls().back().Handle, RealOf(reopened));
  EXPECT_NE(RealOf(reopened), oldReal);
  // A record in neither list is used as it is, and nothing is called.
  PortHandleRecord loose{nullptr, Shim, kPortRecordTag, {}};
  size_t calls = fixture::Calls().size();
  // With no stale entry to go by, Remap hands back the pointer it was given.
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
  HANDLE x = OpenXcv(u",XcvMonitor", SERVER_ACCESS_ADMINISTER);
  Replace();
  // Set after Replace, so the first opens succeeded and only the re-opens fail.
  fixture::SetBehaviour(fixture::kOpenPort, {0, ERROR_UNKNOWN_PORT, false});
  fixture::SetBehaviour(fixture::kXcvOpenPort, {0, ERROR_UNKNOWN_PORT, false});
  // The caller gets the error of the failed re-open, and the count below shows that no write
  // reached the monitor with the outdated handle.
  EXPECT_FALSE(Write(a, "job"));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PORT);
  EXPECT_EQ(fixture::Count(fixture::kWritePort), 0u);
  DWORD needed = 0;
  // This call reports its error as the return value, not through GetLastError as the write does.
  EXPECT_EQ(ShimXcvDataPort(x, u"PortExists", nullptr, 0, nullptr, 0, &needed), ERROR_UNKNOWN_PORT);
  EXPECT_EQ(fixture::Count(fixture::kXcvDataPort), 0u);
  // A port close that cannot re-open fails and keeps the handle; an Xcv
  // close releases it anyway, and its stale entry goes with it.
  EXPECT_FALSE(ShimClosePort(a));
  EXPECT_FALSE(ShimXcvClosePort(x));
  EXPECT_EQ(Records(Shim->StaleHead), std::vector<void*>{a});
  // Once opens work again the same handle a serves, so one failed re-open does not spoil the
  // record for good.
  fixture::SetBehaviour(fixture::kOpenPort, {1, 0, true});
  EXPECT_TRUE(Write(a, "job"));
  EXPECT_TRUE(ShimClosePort(a));
  EXPECT_EQ(Shim->StaleHead, nullptr);
}

TEST_F(ListsTest, OpenWhoseRecordCannotBeKeptClosesTheRealHandle) {
  // The allocations of a successful open, in order: record, node, name,
  // entry. Each one failing in turn.
  for (int failing = 0; failing < 4; ++failing) {
    for (bool xcv : {false, true}) {
      SCOPED_TRACE(std::to_string(failing) + (xcv ? " xcv" : " port"));
      fixture::Reset();
      // A marker value, so the null checked below must have been written by the failing open.
      HANDLE handle = reinterpret_cast<HANDLE>(0x1);
      std::u16string name = u"LPT9:";
      testalloc::FailArrayNewAt(failing);
      BOOL result = xcv ? ShimXcvOpenPort(Shim, name.c_str(), 1, &handle)
                        : ShimOpenPort(Shim, name.data(), &handle);
      // Switched off before the checks so that no later allocation is made to fail.
      testalloc::FailArrayNewAt(-1);
      EXPECT_FALSE(result);
      EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
      EXPECT_EQ(handle, nullptr);
      std::vector<fixture::Call> calls = fixture::Calls();
      // Exactly two calls: the open that succeeded at the real monitor and the close that undoes
      // it.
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
