// The live-list lock's critical section on real threads: a short hold by
// another thread is waited out by spinning, without a sleep in the kernel,
// while a section without a spin count sleeps; the spin count can be read
// back and changed; and the lock keeps the list consistent when many
// threads link and unlink at once.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "support/thread_state.h"
#include "tracker_test_support.h"

namespace {

// Voluntary context switches of the calling thread: each sleep in the
// kernel (a futex wait) counts one.
long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

int64_t CpuNanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// What one waiter did while this thread held the section.
struct Wait {
  bool spun;   // it used processor time inside Enter while the section was held
  bool slept;  // it marked the section slept on and went to sleep in the kernel
  long sleeps; // its voluntary context switches inside Enter
};

// This thread holds the section while another thread enters it, and keeps
// holding until the waiter has shown what it does: spent `spinProof` of its
// own processor time inside Enter (it spins), or marked the section as
// slept on and really gone to sleep in the kernel (its voluntary context
// switches, as the kernel counts them, went up). Nothing here waits for a
// length of time: on a busy machine where both threads share one
// processor the hold simply lasts until the waiter has run far enough, and
// a waiter that marked the section is never let go before its sleep, so
// it cannot find the section free on its way into the kernel and come back
// without having slept.
Wait HoldWhileAnotherEnters(CRITICAL_SECTION* section, std::chrono::nanoseconds spinProof) {
  std::atomic<bool> arrived{false};
  std::atomic<pid_t> waiterId{0};
  std::atomic<long> switchesBefore{-1};
  std::atomic<long> sleeps{-1};
  EnterCriticalSection(section);
  std::thread waiter([&] {
    waiterId = test_support::CurrentThreadId();
    const long before = VoluntarySwitches();
    switchesBefore = before;
    arrived = true;
    EnterCriticalSection(section);
    sleeps = VoluntarySwitches() - before;
    LeaveCriticalSection(section);
  });
  while (!arrived) std::this_thread::yield();
  clockid_t waiterClock;
  pthread_getcpuclockid(waiter.native_handle(), &waiterClock);
  const int64_t cpuAtArrival = CpuNanoseconds(waiterClock);
  Wait wait{false, false, 0};
  while (!wait.spun && !wait.slept) {
    wait.spun = CpuNanoseconds(waiterClock) - cpuAtArrival >= spinProof.count();
    wait.slept = __atomic_load_n(&section->LockWord, __ATOMIC_ACQUIRE) == 2 &&
                 test_support::VoluntarySwitchesOf(waiterId) > switchesBefore;
  }
  LeaveCriticalSection(section);
  waiter.join();
  wait.sleeps = sleeps;
  return wait;
}

struct SpinCase {
  const char* name;
  DWORD spinCount;
  bool sleeps;
};

// Ten million looks outlast the half millisecond of spinning the test asks
// to see; with none, the waiter sleeps at once.
const SpinCase kSpinCases[] = {
    {"LongSpinWaitsWithoutSleeping", 10000000, false},
    {"NoSpinSleeps", 0, true},
};

class CriticalSectionSpin : public ::testing::TestWithParam<SpinCase> {};

TEST_P(CriticalSectionSpin, ShortHoldByAnotherThread) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "spinning needs a second processor";
  const SpinCase& c = GetParam();
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, c.spinCount));
  const Wait wait = HoldWhileAnotherEnters(&section, std::chrono::microseconds(500));
  if (c.sleeps) {
    EXPECT_TRUE(wait.slept) << "spun without a spin count";
    EXPECT_GE(wait.sleeps, 1);
  } else {
    EXPECT_TRUE(wait.spun) << "slept with spins left";
    EXPECT_EQ(wait.sleeps, 0) << "slept with spins left";
  }
  DeleteCriticalSection(&section);
}

INSTANTIATE_TEST_SUITE_P(Counts, CriticalSectionSpin, ::testing::ValuesIn(kSpinCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The high bit of a spin count is ignored; the count set is the one that
// the next change answers.
TEST(CriticalSectionSpinCount, SetAnswersThePreviousCount) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: every count is 0";
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 0x80000000u | 400));
  EXPECT_EQ(SetCriticalSectionSpinCount(&section, 10), 400u);
  EXPECT_EQ(SetCriticalSectionSpinCount(&section, 0), 10u);
  DeleteCriticalSection(&section);
  InitializeCriticalSection(&section);
  EXPECT_EQ(SetCriticalSectionSpinCount(&section, 0), kDefaultCriticalSectionSpin);
  DeleteCriticalSection(&section);
}

// The owner enters again without waiting for itself, and others wait for
// its last leave, whatever the spin count.
TEST(CriticalSectionSpinCount, ReentryAndExclusionWithSpinning) {
  CRITICAL_SECTION section;
  InitializeCriticalSectionAndSpinCount(&section, 64);
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&section);
        EnterCriticalSection(&section);
        const long seen = counter;
        LeaveCriticalSection(&section);
        counter = seen + 1;
        LeaveCriticalSection(&section);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

// The inline take and leave that the tracker uses, mixed with the library's
// on one section: with no spinning every wait sleeps and every leave after
// one must wake it through the library, with spinning the waits are waited
// out; re-entries through either form count, and exclusion holds.
struct MixedFormsCase {
  const char* name;
  DWORD spinCount;
};

class CriticalSectionInlineForms : public ::testing::TestWithParam<MixedFormsCase> {};

TEST_P(CriticalSectionInlineForms, MixWithTheLibraryFormsOnOneSection) {
  CRITICAL_SECTION section;
  InitializeCriticalSectionAndSpinCount(&section, GetParam().spinCount);
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread starts with the other form than its neighbour, and
        // the forms change every round.
        const bool inlineOuter = ((i + t) & 1) == 0;
        if (inlineOuter) EnterCriticalSectionInline(&section); else EnterCriticalSection(&section);
        if (inlineOuter) EnterCriticalSection(&section); else EnterCriticalSectionInline(&section);
        const long seen = counter;
        if (inlineOuter) LeaveCriticalSectionInline(&section); else LeaveCriticalSection(&section);
        counter = seen + 1;
        if (inlineOuter) LeaveCriticalSection(&section); else LeaveCriticalSectionInline(&section);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  // Free again and owned by nobody: another thread takes it at once.
  bool taken = false;
  std::thread other([&] {
    taken = TryEnterCriticalSection(&section) != FALSE;
    if (taken) LeaveCriticalSectionInline(&section);
  });
  other.join();
  EXPECT_TRUE(taken);
  DeleteCriticalSection(&section);
}

const MixedFormsCase kMixedFormsCases[] = {{"Sleeping", 0}, {"Spinning", 64}};

INSTANTIATE_TEST_SUITE_P(Waits, CriticalSectionInlineForms, ::testing::ValuesIn(kMixedFormsCases),
                         [](const ::testing::TestParamInfo<MixedFormsCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
