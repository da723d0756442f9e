// The live-list lock's critical section on real threads: a short hold by
// another thread is waited out by spinning, without a sleep in the kernel,
// while a section without a spin count sleeps; the spin count can be read
// back and changed; and the lock keeps the list consistent when many
// threads link and unlink at once.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "tracker_test_support.h"

namespace {

// Voluntary context switches of the calling thread: each sleep in the
// kernel (a futex wait) counts one.
long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Another thread holds the section for about `hold` while this one enters;
// answers how often this thread slept meanwhile, or -1 when this thread
// only came to enter after the hold had ended (a busy machine), which
// proves nothing either way.
long SleepsWhileWaiting(CRITICAL_SECTION* section, std::chrono::microseconds hold) {
  std::atomic<bool> held{false};
  std::atomic<int64_t> leftAt{0};
  std::thread owner([&] {
    EnterCriticalSection(section);
    held = true;
    const auto until = std::chrono::steady_clock::now() + hold;
    while (std::chrono::steady_clock::now() < until) {
    }
    leftAt = Now();
    LeaveCriticalSection(section);
  });
  while (!held) std::this_thread::yield();
  const long before = VoluntarySwitches();
  const int64_t startAt = Now();
  EnterCriticalSection(section);
  const long sleeps = VoluntarySwitches() - before;
  LeaveCriticalSection(section);
  owner.join();
  return startAt < leftAt.load() ? sleeps : -1;
}

struct SpinCase {
  const char* name;
  DWORD spinCount;
  bool sleeps;
};

// A hold of a millisecond: far shorter than a spin of ten million looks,
// far longer than none.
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
  // A few tries, for a machine so busy that a thread may miss the hold or
  // lose its processor: one try that shows the behaviour is enough.
  int shown = 0;
  int valid = 0;
  for (int attempt = 0; attempt < 20 && shown == 0; ++attempt) {
    const long sleeps = SleepsWhileWaiting(&section, std::chrono::microseconds(1000));
    if (sleeps < 0) continue;
    ++valid;
    shown += c.sleeps ? sleeps >= 1 : sleeps == 0;
  }
  EXPECT_GT(valid, 0) << "no try entered while the other thread held the section";
  EXPECT_EQ(shown, 1) << (c.sleeps ? "never slept" : "slept every time");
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

}  // namespace
