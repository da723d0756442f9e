// What the kernel says one thread of this process is doing, for tests that
// wait for a thread to reach a state instead of waiting for time to pass.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

namespace test_support {

// The calling thread's id, as /proc/self/task names it.
pid_t CurrentThreadId();

// Whether the thread sleeps in the kernel now (state S or D), and in which
// system call (its number; -1 when it runs or the call cannot be read).
struct ThreadView {
  bool Sleeping = false;
  long SystemCall = -1;
};
ThreadView ViewThread(pid_t thread);

// Voluntary context switches of a thread of this process so far: each
// sleep in the kernel counts one (as getrusage's ru_nvcsw does for the
// thread itself); -1 when it cannot be read.
long VoluntarySwitchesOf(pid_t thread);

// Whether every one of `threads` sleeps in the kernel (state S: a wait that
// only something else ends, never a disk wait) and slept all along while
// all of them were looked at twice: no count of voluntary switches moved
// between the looks, so at one moment between them every one slept at
// once. A thread that has ended counts as asleep: it can do nothing more;
// an id of 0 (a thread not yet started) never does. Whether something else
// can still wake them (a timed wait, another process) is the caller's to
// know: with nothing else, the answer true means they wait for good.
bool AllAsleep(const std::vector<pid_t>& threads);
// The same for threads of another process (0: this one), which may be
// read by this one (the same user, or root).
bool AllAsleepIn(pid_t process, const std::vector<pid_t>& threads);

// Runs `call` on a thread of its own and answers whether it came back by
// itself. Whenever the thread instead sleeps inside open(2) or openat(2)
// (a FIFO's open waiting for its other end), `unblock` runs (it opens the
// other end, say), the call is let finish, and the answer is false. No
// clock is read: the thread's own state is watched until one or the other.
bool ReturnsWithoutBlockingInOpen(const std::function<void()>& call, const std::function<void()>& unblock);

}  // namespace test_support
