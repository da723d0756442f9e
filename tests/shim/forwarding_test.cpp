// Forwarding through the shim's monitor table: arguments arrive unchanged,
// results and last errors come back as the table of rules says, foreign
// and wrong-kind handles are refused, and the close rules hold.
#include <gtest/gtest.h>

#include <functional>

#include "platform/errors.h"
#include "shim_harness.h"

namespace {

using harness::Records;

// Makes a pointer from a plain number, to be passed along and compared but not dereferenced. It
// suits parameters that the fixture monitor only logs.
template <typename T = void>
T* Fake(uintptr_t value) {
  return reinterpret_cast<T*>(value);
}

// Differs from 6 and 120, the errors these tests expect from the shim itself, so seeing it shows
// that the real monitor's error came through.
constexpr DWORD kMonitorError = 1777;

class ForwardingTest : public harness::ServingShimTest {};

// One row per member that takes the monitor handle. Args lists the expected arguments after the
// handle, in the order in which the fixture logs them.
struct MonitorOp {
  const char* Name;
  fixture::Op Op;
  std::function<BOOL(MONITOR2*, HANDLE)> Call;
  std::vector<uintptr_t> Args;
};

// The values within a row all differ, so two swapped arguments would show up as a mismatch in
// Args.
std::vector<MonitorOp> MonitorOps() {
  return {
      {"EnumPorts", fixture::kEnumPorts,
       [](MONITOR2* t, HANDLE m) {
         return t->pfnEnumPorts(m, Fake<WCHAR>(0x11), 2, Fake<BYTE>(0x12), 77, Fake<DWORD>(0x13),
                                Fake<DWORD>(0x14));
       },
       {0x11, 2, 0x12, 77, 0x13, 0x14}},
      {"AddPort", fixture::kAddPort,
       [](MONITOR2* t, HANDLE m) {
         return t->pfnAddPort(m, Fake<WCHAR>(0x21), Fake<WindowOpaque>(0x22), Fake<WCHAR>(0x23));
       },
       {0x21, 0x22, 0x23}},
      {"AddPortEx", fixture::kAddPortEx,
       [](MONITOR2* t, HANDLE m) {
         return t->pfnAddPortEx(m, Fake<WCHAR>(0x31), 1, Fake<BYTE>(0x32), Fake<WCHAR>(0x33));
       },
       {0x31, 1, 0x32, 0x33}},
      {"ConfigurePort", fixture::kConfigurePort,
       [](MONITOR2* t, HANDLE m) {
         return t->pfnConfigurePort(m, Fake<WCHAR>(0x41), Fake<WindowOpaque>(0x42),
                                    Fake<WCHAR>(0x43));
       },
       {0x41, 0x42, 0x43}},
      {"DeletePort", fixture::kDeletePort,
       [](MONITOR2* t, HANDLE m) {
         return t->pfnDeletePort(m, Fake<WCHAR>(0x51), Fake<WindowOpaque>(0x52), Fake<WCHAR>(0x53));
       },
       {0x51, 0x52, 0x53}},
      {"Shutdown", fixture::kShutdown,
       [](MONITOR2* t, HANDLE m) {
         // The member returns nothing. TRUE just satisfies the common signature, and the test
         // skips the result checks for this row.
         t->pfnShutdown(m);
         return TRUE;
       },
       {}},
  };
}

TEST_F(ForwardingTest, MonitorOperationsForwardAndReportAsTheRulesSay) {
  for (const MonitorOp& op : MonitorOps()) {
    SCOPED_TRACE(op.Name);
    bool hasResult = op.Op != fixture::kShutdown;
    // Forwarded with the real monitor handle and the arguments unchanged;
    // a member that leaves the last error alone leaves 120 behind.
    StartShim("shim_monitor_v1234");
    // Cleared so that the 120 checked below must have been set during the call.
    SetLastError(0);
    BOOL result = op.Call(Table, Monitor);
    std::vector<fixture::Call> calls = fixture::Calls();
    // An assertion that ends the test here, because the lines below index calls[1].
    ASSERT_EQ(calls.size(), 2u);  // the initialisation, then this call
    EXPECT_EQ(calls[1].Operation, op.Op);
    EXPECT_EQ(calls[1].Handle, fixture::MonitorHandleFor(1234));
    EXPECT_EQ(calls[1].Args, op.Args);
    // The call succeeds and still leaves 120, as the fixture's default behaviour does not touch
    // the last error.
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    if (hasResult) {
      EXPECT_EQ(result, TRUE);
    }
    // The real monitor's failure and its last error come back unchanged.
    fixture::SetBehaviour(op.Op, {0, kMonitorError, false});
    result = op.Call(Table, Monitor);
    // The behaviour {0, kMonitorError, false} means result 0, error 1777 and LeaveError off, so
    // the fixture sets the error after the 120 seen above and its value wins.
    EXPECT_EQ(GetLastError(), kMonitorError);
    if (hasResult) {
      EXPECT_EQ(result, FALSE);
    }
    // A null monitor handle is refused before anything is forwarded.
    size_t before = fixture::Count(op.Op);
    // The failing behaviour is still in force, so a forwarded call would leave 1777 here and not
    // ERROR_INVALID_HANDLE. The count confirms it.
    result = op.Call(Table, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    if (hasResult) {
      EXPECT_EQ(result, FALSE);
    }
    EXPECT_EQ(fixture::Count(op.Op), before);
    // A real monitor without the member: refused with 120.
    StartShim("shim_monitor_v1234", 1u << op.Op);
    // Table and Monitor are read again here, after the restart, and now belong to a real monitor
    // whose slot for this member is null.
    result = op.Call(Table, Monitor);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    if (hasResult) {
      EXPECT_EQ(result, FALSE);
    }
    // Compared with zero and not with an earlier count, as the log starts afresh with the
    // restarted shim.
    EXPECT_EQ(fixture::Count(op.Op), 0u);
  }
}

// One row per member that takes a port handle. Mandatory selects the last error expected after a
// quiet success, 6 or 120, and decides whether the missing-member part runs.
struct PortOp {
  const char* Name;
  fixture::Op Op;
  bool Mandatory;
  std::function<BOOL(MONITOR2*, HANDLE)> Call;
  std::vector<uintptr_t> Args;
};

// Real memory and not a Fake pointer, because the fixture's WritePort copies the bytes when its
// result is 1.
BYTE gWriteBuffer[5] = {1, 2, 3, 4, 5};
// Has static storage so that its address can stand in the expected Args before the call is made.
// The fixture writes the byte count here.
DWORD gWritten = 0;

std::vector<PortOp> PortOps() {
  // The same address is passed to WritePort and expected in the log, which shows that the data is
  // not copied on the way.
  uintptr_t buffer = reinterpret_cast<uintptr_t>(gWriteBuffer);
  return {
      {"StartDocPort", fixture::kStartDocPort, true,
       [](MONITOR2* t, HANDLE p) {
         return t->pfnStartDocPort(p, Fake<WCHAR>(0x61), 42, 1, Fake<BYTE>(0x62));
       },
       {0x61, 42, 1, 0x62}},
      {"WritePort", fixture::kWritePort, true,
       [](MONITOR2* t, HANDLE p) {
         return t->pfnWritePort(p, gWriteBuffer, sizeof(gWriteBuffer), &gWritten);
       },
       {buffer, sizeof(gWriteBuffer), reinterpret_cast<uintptr_t>(&gWritten)}},
      {"ReadPort", fixture::kReadPort, true,
       [](MONITOR2* t, HANDLE p) { return t->pfnReadPort(p, Fake<BYTE>(0x81), 9, Fake<DWORD>(0x82)); },
       {0x81, 9, 0x82}},
      {"EndDocPort", fixture::kEndDocPort, true,
       [](MONITOR2* t, HANDLE p) { return t->pfnEndDocPort(p); }, {}},
      {"GetPrinterDataFromPort", fixture::kGetPrinterData, false,
       [](MONITOR2* t, HANDLE p) {
         return t->pfnGetPrinterDataFromPort(p, 3, Fake<WCHAR>(0x91), Fake<WCHAR>(0x92), 4,
                                             Fake<WCHAR>(0x93), 5, Fake<DWORD>(0x94));
       },
       {3, 0x91, 0x92, 4, 0x93, 5, 0x94}},
      {"SetPortTimeOuts", fixture::kSetPortTimeOuts, false,
       [](MONITOR2* t, HANDLE p) { return t->pfnSetPortTimeOuts(p, Fake<COMMTIMEOUTS>(0xA1), 6); },
       {0xA1, 6}},
  };
}

TEST_F(ForwardingTest, PortOperationsForwardWithTheRealHandleAndRefuseForeignHandles) {
  for (const PortOp& op : PortOps()) {
    SCOPED_TRACE(op.Name);
    StartShim("shim_monitor_v1234");
    HANDLE port = OpenPort(u"LPT1:");
    HANDLE xcv = OpenXcv(u"LPT1:", SERVER_ACCESS_ADMINISTER);
    auto* record = static_cast<portshim::PortHandleRecord*>(port);
    ASSERT_NE(fixture::PortOf(record->RealHandle), nullptr);
    // Forwarded with the real handle; a member that leaves the last error
    // alone leaves 6 behind for the five untested members, 120 for others.
    SetLastError(0);
    EXPECT_EQ(op.Call(Table, port), TRUE);
    std::vector<fixture::Call> calls = fixture::Calls();
    EXPECT_EQ(calls.back().Operation, op.Op);
    EXPECT_EQ(calls.back().Handle, record->RealHandle);
    EXPECT_EQ(calls.back().Args, op.Args);
    EXPECT_EQ(GetLastError(), op.Mandatory ? ERROR_INVALID_HANDLE : ERROR_CALL_NOT_IMPLEMENTED);
    // The real failure and its error come back.
    fixture::SetBehaviour(op.Op, {0, kMonitorError, false});
    EXPECT_EQ(op.Call(Table, port), FALSE);
    EXPECT_EQ(GetLastError(), kMonitorError);
    // Null, wrong-kind and foreign handles: nothing forwarded.
    portshim::PortHandleRecord foreign{};
    foreign.RealHandle = record->RealHandle;
    foreign.Shim = Shim();
    foreign.Tag = 0x12345678;
    size_t before = fixture::Count(op.Op);
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), xcv, static_cast<HANDLE>(&foreign)}) {
      SetLastError(0);
      EXPECT_EQ(op.Call(Table, bad), FALSE);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(fixture::Count(op.Op), before);
    if (op.Mandatory) continue;
    // An optional member the real monitor lacks.
    StartShim("shim_monitor_v1234", 1u << op.Op);
    port = OpenPort(u"LPT1:");
    EXPECT_EQ(op.Call(Table, port), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(fixture::Count(op.Op), 0u);
  }
}

TEST_F(ForwardingTest, OpenPortWrapsOnlyAResultOfExactlyOne) {
  std::u16string name = u"COM7:";
  // Starts as a value that is no handle, so the record examined after the successful open must
  // have been stored by that call.
  HANDLE port = reinterpret_cast<HANDLE>(0x99);
  // Null name or place: refused, nothing forwarded.
  EXPECT_FALSE(Table->pfnOpenPort(Monitor, nullptr, &port));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(Table->pfnOpenPort(Monitor, name.data(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Checked once after both refusals, so neither of them may have reached the real monitor.
  EXPECT_EQ(fixture::Count(fixture::kOpenPort), 0u);
  // Success: a record of the shim carrying the real handle, registered.
  ASSERT_TRUE(Table->pfnOpenPort(Monitor, name.data(), &port));
  auto* record = static_cast<portshim::PortHandleRecord*>(port);
  EXPECT_EQ(record->Tag, portshim::kPortRecordTag);
  EXPECT_EQ(record->Shim, Shim());
  // PortOf knows only handles made by the fixture, so a non-null answer shows that the record
  // holds the real one.
  fixture::Port* real = fixture::PortOf(record->RealHandle);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->Name, name);
  EXPECT_EQ(Records(Shim()->ActiveHead), std::vector<void*>{port});
  EXPECT_EQ(std::u16string(Shim()->ActiveHead->Entry->Name), name);
  // A non-zero result other than 1 passes through with the real handle.
  fixture::SetBehaviour(fixture::kOpenPort, {2, 0, true});
  HANDLE other = nullptr;
  // Compared with 2 exactly, since a check for true would also accept a result turned into 1.
  EXPECT_EQ(Table->pfnOpenPort(Monitor, name.data(), &other), 2);
  // The fixture creates a port for any non-zero result. PortOf would give null for a record of the
  // shim, so this shows that the handle came back unwrapped.
  EXPECT_NE(fixture::PortOf(other), nullptr);
  // The list still holds just the first port: an unwrapped handle is not registered.
  EXPECT_EQ(Records(Shim()->ActiveHead), std::vector<void*>{port});
}

TEST_F(ForwardingTest, PortCloseReleasesOnlyWhenTheRealCloseSucceeds) {
  HANDLE port = OpenPort(u"LPT1:");
  // Read now, because the successful close below releases the record.
  HANDLE realHandle = static_cast<portshim::PortHandleRecord*>(port)->RealHandle;
  fixture::SetBehaviour(fixture::kClosePort, {0, ERROR_NOT_READY, false});
  EXPECT_FALSE(Table->pfnClosePort(port));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  // A failed close keeps the record listed, and the write that follows shows that the handle still
  // works.
  EXPECT_EQ(Records(Shim()->ActiveHead), std::vector<void*>{port});
  DWORD written = 0;
  EXPECT_TRUE(Table->pfnWritePort(port, gWriteBuffer, 2, &written));
  // Only the first two of the five bytes were offered, so the port holds 1 and 2.
  EXPECT_EQ(fixture::PortOf(realHandle)->Data, std::string("\x01\x02"));
  fixture::SetBehaviour(fixture::kClosePort, {1, 0, true});
  EXPECT_TRUE(Table->pfnClosePort(port));
  // The fixture keeps its port until Reset, so the flag can be read although the shim's record is
  // gone.
  EXPECT_TRUE(fixture::PortOf(realHandle)->Closed);
  EXPECT_EQ(Shim()->ActiveHead, nullptr);
  // Both lists are checked, so the record was dropped and not merely moved to the stale list.
  EXPECT_EQ(Shim()->StaleHead, nullptr);
}

TEST_F(ForwardingTest, XcvCloseAlwaysReleases) {
  // The first and last rows both expect 120 and differ in the result: a successful close leaves it
  // behind, while a missing member is refused with it.
  struct Case {
    const char* Name;
    fixture::Behaviour Close;
    uint32_t Missing;
    BOOL Result;
    DWORD Error;
  } cases[] = {
      {"real close succeeds", {1, 0, true}, 0, TRUE, ERROR_CALL_NOT_IMPLEMENTED},
      {"real close fails", {0, ERROR_NOT_READY, false}, 0, FALSE, ERROR_NOT_READY},
      {"no close member", {1, 0, true}, 1u << fixture::kXcvClosePort, FALSE,
       ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StartShim("shim_monitor_v1234", c.Missing);
    fixture::SetBehaviour(fixture::kXcvClosePort, c.Close);
    HANDLE xcv = OpenXcv(u",XcvMonitor Port", SERVER_ACCESS_ADMINISTER);
    // Serves twice: as the handle of the wrong kind below, and as the one record that must remain
    // at the end.
    HANDLE port = OpenPort(u"LPT1:");
    EXPECT_EQ(Table->pfnXcvClosePort(port), FALSE);  // wrong kind
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Table->pfnXcvClosePort(xcv), c.Result);
    EXPECT_EQ(GetLastError(), c.Error);
    // The same in each row: the Xcv record is gone even when the real close failed or was missing,
    // and the refused port is still listed.
    EXPECT_EQ(Records(Shim()->ActiveHead), std::vector<void*>{port});
  }
}

TEST_F(ForwardingTest, XcvDataPassesResultsAndRefusesWhatItCannotForward) {
  HANDLE xcv = OpenXcv(u",XcvPort LPT1:", SERVER_ACCESS_ADMINISTER);
  HANDLE port = OpenPort(u"LPT1:");
  auto* record = static_cast<portshim::XcvHandleRecord*>(xcv);
  BYTE input[4] = {1, 2, 3, 4};
  BYTE output[8] = {};
  DWORD needed = 0;
  // Held in a variable so that the call and the expected Args use the same address; two equal
  // literals need not share one.
  const char16_t* dataName = u"PortExists";
  // An error code as the result, with the last error left alone: the member reports through its
  // return value, which must arrive unchanged.
  fixture::SetBehaviour(fixture::kXcvDataPort, {ERROR_INSUFFICIENT_BUFFER, 0, true});
  EXPECT_EQ(Table->pfnXcvDataPort(xcv, dataName, input, 4, output, 8, &needed),
            ERROR_INSUFFICIENT_BUFFER);
  fixture::Call last = fixture::Calls().back();
  EXPECT_EQ(last.Handle, record->RealHandle);
  EXPECT_EQ(last.Name, u"PortExists");
  EXPECT_EQ(last.Args, (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(dataName),
                                               reinterpret_cast<uintptr_t>(input), 4,
                                               reinterpret_cast<uintptr_t>(output), 8,
                                               reinterpret_cast<uintptr_t>(&needed)}));
  // A port record, a null handle: the result 6, the last error untouched.
  for (HANDLE bad : {port, static_cast<HANDLE>(nullptr)}) {
    // A marker that differs from 6 and 120. If it survives, the refusal was reported through the
    // result alone.
    SetLastError(4242);
    EXPECT_EQ(Table->pfnXcvDataPort(bad, u"PortExists", input, 4, output, 8, &needed),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), 4242u);
  }
  // Without the member: the result 1 and the last error 120.
  StartShim("shim_monitor_v1234", 1u << fixture::kXcvDataPort);
  // A handle from the restarted shim is needed, since the earlier one belongs to the previous
  // start.
  xcv = OpenXcv(u",XcvPort LPT1:", SERVER_ACCESS_ADMINISTER);
  EXPECT_EQ(Table->pfnXcvDataPort(xcv, u"PortExists", input, 4, output, 8, &needed),
            ERROR_INVALID_FUNCTION);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(fixture::Count(fixture::kXcvDataPort), 0u);
}

TEST_F(ForwardingTest, XcvOpenWrapsOnlyAResultOfExactlyOne) {
  struct Case {
    const char* Name;
    uintptr_t Result;
    bool Wrapped;
  } cases[] = {{"success", 1, true}, {"failure", 0, false}, {"another non-zero", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StartShim("shim_monitor_v1234");
    fixture::SetBehaviour(fixture::kXcvOpenPort, {c.Result, 0, true});
    HANDLE xcv = nullptr;
    EXPECT_EQ(Table->pfnXcvOpenPort(Monitor, u",XcvMonitor", SERVER_ACCESS_ADMINISTER, &xcv),
              static_cast<BOOL>(c.Result));
    if (c.Result == 0) continue;  // the fixture hands out nothing then
    fixture::Port* real = fixture::PortOf(xcv);
    if (c.Wrapped) {
      EXPECT_EQ(real, nullptr);
      EXPECT_EQ(static_cast<portshim::XcvHandleRecord*>(xcv)->Tag, portshim::kXcvRecordTag);
      EXPECT_EQ(Records(Shim()->ActiveHead), std::vector<void*>{xcv});
      EXPECT_TRUE(Table->pfnXcvClosePort(xcv));
    } else {
      // The real handle comes back as the monitor gave it; nothing is kept.
      ASSERT_NE(real, nullptr);
      EXPECT_TRUE(real->Xcv);
      EXPECT_EQ(Shim()->ActiveHead, nullptr);
    }
  }
}

TEST_F(ForwardingTest, XcvOpenWithoutObjectNameIsKeptAndNamedNull) {
  HANDLE xcv = nullptr;
  ASSERT_TRUE(Table->pfnXcvOpenPort(Monitor, nullptr, SERVER_ACCESS_ENUMERATE, &xcv));
  // The real monitor must receive null itself and not an empty string put in its place.
  EXPECT_TRUE(fixture::Calls().back().NameWasNull);
  // An assertion, because the next lines read through ActiveHead.
  ASSERT_EQ(Records(Shim()->ActiveHead), std::vector<void*>{xcv});
  // The flag keeps a null name distinct from an empty one in the shim's own entry.
  EXPECT_TRUE(Shim()->ActiveHead->Entry->NameWasNull);
  EXPECT_EQ(Shim()->ActiveHead->Entry->Kind, portshim::kXcvKind);
  EXPECT_TRUE(Table->pfnXcvClosePort(xcv));
}

TEST_F(ForwardingTest, ShutdownForwardsOnceAndLeavesTheShimAsItIs) {
  HANDLE port = OpenPort(u"LPT1:");
  // Remembered before the call, to show that shutting down does not replace or clear the pointer.
  MONITOR2* real = Shim()->RealMonitor;
  Table->pfnShutdown(Monitor);
  EXPECT_EQ(fixture::Count(fixture::kShutdown), 1u);
  EXPECT_EQ(Shim()->RealMonitor, real);
  EXPECT_EQ(Records(Shim()->ActiveHead), std::vector<void*>{port});
  DWORD written = 0;
  // The fixture's Shutdown just logs the call, so a write after it can succeed and shows that the
  // open port is still forwarded.
  EXPECT_TRUE(Table->pfnWritePort(port, gWriteBuffer, 1, &written));
}

}  // namespace
