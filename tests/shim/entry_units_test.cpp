// Units of the shim: the bounded wide-string copy, the allocation helpers
// and the upgrade gate between forwarded calls and a replacement.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "failing_array_new.h"
#include "shim/allocation.h"
#include "shim/upgrade_gate.h"
#include "shim/wide_copy.h"
#include "support/thread_state.h"

namespace {

TEST(BoundedWideCopy, CopiesCutsOrRefusesAsTheStatusSays) {
  struct Case {
    const char* Name;
    size_t SourceChars;
    size_t Limit;
    HRESULT Status;
    size_t CopiedChars;  // characters before the NUL afterwards
  } cases[] = {
      {"255 characters into 256", 255, 256, S_OK, 255},
      {"256 characters into 256", 256, 256, STRSAFE_E_INSUFFICIENT_BUFFER, 255},
      {"300 characters into 256", 300, 256, STRSAFE_E_INSUFFICIENT_BUFFER, 255},
      {"empty source", 0, 256, S_OK, 0},
      {"one character into 1", 1, 1, STRSAFE_E_INSUFFICIENT_BUFFER, 0},
      {"limit 0", 10, 0, STRSAFE_E_INVALID_PARAMETER, SIZE_MAX},
      {"limit above the largest", 10, size_t(STRSAFE_MAX_CCH) + 1, STRSAFE_E_INVALID_PARAMETER,
       SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::u16string source(c.SourceChars, u'a');
    // The source is exactly as long as the limit allows reading: a copy
    // that read past its limit-th character would run into the guard.
    std::u16string destination(300, u'#');
    HRESULT status = portshim::BoundedWideCopy(destination.data(), c.Limit, source.c_str());
    EXPECT_EQ(status, c.Status);
    if (c.CopiedChars == SIZE_MAX) {
      EXPECT_EQ(destination, std::u16string(300, u'#'));  // nothing written
      continue;
    }
    EXPECT_EQ(std::u16string(destination.c_str()), source.substr(0, c.CopiedChars));
  }
}

TEST(BoundedWideCopy, NeverReadsPastTheLimit) {
  // An unterminated source exactly `limit` characters long: reading one more
  // would be outside the array (the sanitizer builds catch it).
  char16_t source[8] = {u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h'};
  char16_t destination[8];
  EXPECT_EQ(portshim::BoundedWideCopy(destination, 8, source), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(destination), u"abcdefg");
}

TEST(ShimAllocation, RefusesZeroAndOversizedRequestsWithoutAskingTheOperator) {
  struct Case {
    size_t Size;
    bool Reaches;
  } cases[] = {{0, false}, {portshim::kLargestAllocation + 1, false}, {SIZE_MAX, false},
               {1, true}, {4096, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    size_t before = testalloc::ArrayNewCalls();
    void* block = portshim::ShimAllocate(c.Size);
    EXPECT_EQ(testalloc::ArrayNewCalls() - before, c.Reaches ? 1u : 0u);
    EXPECT_EQ(block != nullptr, c.Reaches);
    portshim::ShimRelease(block);
  }
  // The bound itself reaches the operator, one byte more does not. The
  // operator is told to answer null, so nothing of that size is made.
  // The bound is a fixed figure of the allocation contract, written out
  // here rather than taken from the constant under test.
  struct Bound {
    size_t Size;
    size_t Calls;
  } bounds[] = {{0x7FFDEF00u, 1}, {0x7FFDEF01u, 0}};
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.Size);
    size_t before = testalloc::ArrayNewCalls();
    testalloc::FailArrayNewAt(0);
    EXPECT_EQ(portshim::ShimAllocate(b.Size), nullptr);
    testalloc::FailArrayNewAt(-1);
    EXPECT_EQ(testalloc::ArrayNewCalls() - before, b.Calls);
  }
  // The operator's null comes back as null; releasing null is ignored.
  testalloc::FailArrayNewAt(0);
  EXPECT_EQ(portshim::ShimAllocate(16), nullptr);
  portshim::ShimRelease(nullptr);
}

// A drain bound that only a hang outlasts: the tests that need a drain to
// end wait for the call inside to leave, never for this to pass.
constexpr DWORD kDrainUntilAHang = 120000;

// A thread that sits inside a forwarded call until told to leave, as a
// port write waiting on a device does.
class CallInside {
 public:
  CallInside()
      : Thread([this] {
          portshim::SharedGate gate;
          Inside.store(true);
          Inside.notify_all();
          Leave.wait(false);
        }) {
    Inside.wait(false);
  }
  ~CallInside() { LeaveAndEnd(); }
  void LeaveNow() {
    Leave.store(true);
    Leave.notify_all();
  }
  // Leaves and waits until the thread has ended, so its call is no longer
  // inside.
  void LeaveAndEnd() {
    LeaveNow();
    if (Thread.joinable()) Thread.join();
  }

 private:
  std::atomic<bool> Inside{false};
  std::atomic<bool> Leave{false};
  std::thread Thread;
};

int64_t ProcessorNanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

TEST(UpgradeGate, ReplacementWaitsForCallsInsideAndHoldsNewOnesOff) {
  CallInside call;
  std::atomic<int> stage{0};
  std::atomic<pid_t> replacementId{0};
  std::thread replacement([&] {
    replacementId = test_support::CurrentThreadId();
    portshim::ExclusiveGate gate(kDrainUntilAHang);
    EXPECT_TRUE(gate.Holds());
    EXPECT_FALSE(gate.TimedOut());
    EXPECT_TRUE(portshim::ThreadHoldsGate());
    stage.store(1);
    // A call made while the gate is held waits for its release: it goes
    // to sleep in the kernel without having passed.
    std::atomic<bool> passed{false};
    std::atomic<pid_t> laterId{0};
    std::thread later([&] {
      laterId = test_support::CurrentThreadId();
      portshim::SharedGate shared;
      passed.store(true);
    });
    while (!passed.load() && !test_support::AllAsleep({laterId.load()})) std::this_thread::yield();
    EXPECT_FALSE(passed.load());
    // The replacing thread's own calls pass.
    { portshim::SharedGate own; }
    gate.Release();
    later.join();
    EXPECT_TRUE(passed.load());
  });
  // Still draining while the call is inside: the replacement has raised
  // the gate and then spent processor time of its own waiting (or sleeps),
  // and holds nothing yet. Its processor time, not the clock, says it had
  // every chance to get past the drain: a drain that did not wait would
  // take a few microseconds of it. A drain that yields gets little time
  // while other work shares its processor, so the proof asked is small.
  constexpr int64_t kDrainProofNs = 200000;
  using portshim::gate_detail::gFlags;
  using portshim::gate_detail::kWriterWaiting;
  while ((gFlags.Word.load() & kWriterWaiting) == 0 && stage.load() == 0) std::this_thread::yield();
  clockid_t replacementClock;
  ASSERT_EQ(pthread_getcpuclockid(replacement.native_handle(), &replacementClock), 0);
  const int64_t raisedAt = ProcessorNanoseconds(replacementClock);
  while (stage.load() == 0 && ProcessorNanoseconds(replacementClock) - raisedAt < kDrainProofNs &&
         !test_support::AllAsleep({replacementId.load()})) {
    std::this_thread::yield();
  }
  EXPECT_EQ(stage.load(), 0);  // still draining: the call is inside
  call.LeaveNow();
  replacement.join();
  EXPECT_EQ(stage.load(), 1);
}

TEST(UpgradeGate, ADrainThatTimesOutLowersTheGateAgain) {
  CallInside call;
  auto start = std::chrono::steady_clock::now();
  portshim::ExclusiveGate gate(50);
  EXPECT_FALSE(gate.Holds());
  EXPECT_TRUE(gate.TimedOut());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(portshim::ThreadHoldsGate());
  // Calls pass again at once, on this thread and on others.
  { portshim::SharedGate shared; }
  std::thread other([] { portshim::SharedGate shared; });
  other.join();
  // And a later replacement holds the gate once the call has left.
  call.LeaveAndEnd();
  portshim::ExclusiveGate next(kDrainUntilAHang);
  EXPECT_TRUE(next.Holds());
  EXPECT_FALSE(next.TimedOut());
}

TEST(UpgradeGate, ACallInsideCannotWaitForItself) {
  EXPECT_FALSE(portshim::ThreadHoldsGate());
  {
    portshim::SharedGate outer;
    portshim::SharedGate nested;
    EXPECT_TRUE(portshim::ThreadHoldsGate());
    portshim::ExclusiveGate gate;
    EXPECT_FALSE(gate.Holds());
    EXPECT_FALSE(gate.TimedOut());
    nested.Release();
    nested.Release();  // a second release does nothing
    EXPECT_TRUE(portshim::ThreadHoldsGate());
  }
  EXPECT_FALSE(portshim::ThreadHoldsGate());
  EXPECT_EQ(portshim::kDrainTimeoutMs, 250u);
}

TEST(UpgradeGate, ThreadsThatEndLeaveNothingForAReplacementToWaitFor) {
  // Many threads make calls and end; a replacement afterwards finds only
  // the living ones (here none inside) and holds at once.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
      threads.emplace_back([] {
        for (int call = 0; call < 100; ++call) portshim::SharedGate gate;
      });
    }
    for (std::thread& t : threads) t.join();
  }
  portshim::ExclusiveGate gate(1000);
  EXPECT_TRUE(gate.Holds());
}

// Calls on many threads and replacements on this one: every replacement
// sees no call inside while it holds the gate.
void ExpectNoCallInsideWhileReplacementsHold() {
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        portshim::SharedGate gate;
        inside.fetch_add(1);
        inside.fetch_sub(1);
      }
    });
  }
  for (int replacement = 0; replacement < 200; ++replacement) {
    // A caller descheduled inside its call is waited for, however long.
    portshim::ExclusiveGate gate(kDrainUntilAHang);
    EXPECT_TRUE(gate.Holds());
    if (inside.load() != 0) violations.fetch_add(1);
  }
  stop.store(true);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(violations.load(), 0);
}

TEST(UpgradeGate, NoCallIsInsideWhileAReplacementHolds) { ExpectNoCallInsideWhileReplacementsHold(); }

// Where the kernel gives no process-wide barrier, readers fence themselves
// on their slow path; the gate's flags word says so. Set by hand here, as
// the setup would set it, the gate keeps calls out just the same.
TEST(UpgradeGate, ReadersThatFenceThemselvesAreKeptOutToo) {
  using namespace portshim::gate_detail;
  uint32_t before = gFlags.Word.fetch_or(kReadersFence);
  ExpectNoCallInsideWhileReplacementsHold();
  if ((before & kReadersFence) == 0) gFlags.Word.fetch_and(~kReadersFence);
}

}  // namespace
