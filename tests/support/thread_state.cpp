#include "support/thread_state.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>


namespace test_support {
namespace {

// A file of the thread's /proc directory; empty once the thread is gone
// (its files then fail to read with ESRCH, which a stream would throw for).
std::string ReadTaskFile(pid_t process, pid_t thread, const char* name) {
  const std::string path = "/proc/" + (process == 0 ? std::string("self") : std::to_string(process)) +
                           "/task/" + std::to_string(thread) + "/" + name;
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return got < 0 ? std::string() : text;
}

// One look at a thread for AllAsleep: gone, or its state letter and its
// voluntary switches so far, both from one read of its status file.
struct Look {
  bool Gone = false;
  char State = '?';
  long Switches = -1;
};

Look LookAt(pid_t process, pid_t thread) {
  Look look;
  const std::string status = ReadTaskFile(process, thread, "status");
  const char* state = std::strstr(status.c_str(), "\nState:");
  const char* switches = std::strstr(status.c_str(), "\nvoluntary_ctxt_switches:");
  if (state == nullptr || switches == nullptr) {
    look.Gone = true;
    return look;
  }
  state += std::strlen("\nState:");
  while (*state == ' ' || *state == '\t') ++state;
  look.State = *state;
  look.Switches = std::strtol(switches + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10);
  // A thread that has exited but is not yet reaped does nothing more.
  if (look.State == 'Z' || look.State == 'X') look.Gone = true;
  return look;
}

}  // namespace

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

ThreadView ViewThread(pid_t thread) {
  ThreadView view;
  const std::string stat = ReadTaskFile(0, thread, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return view;
  const char state = stat[close + 2];
  view.Sleeping = state == 'S' || state == 'D';
  // "running" while in user space, else the call's number and arguments.
  const std::string call = ReadTaskFile(0, thread, "syscall");
  char* end = nullptr;
  long number = std::strtol(call.c_str(), &end, 10);
  if (end != call.c_str()) view.SystemCall = number;
  return view;
}

long VoluntarySwitchesOf(pid_t thread) {
  const std::string status = ReadTaskFile(0, thread, "status");
  const char* field = std::strstr(status.c_str(), "\nvoluntary_ctxt_switches:");
  if (field == nullptr) return -1;
  return std::strtol(field + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10);
}

bool AllAsleep(const std::vector<pid_t>& threads) { return AllAsleepIn(0, threads); }

bool AllAsleepIn(pid_t process, const std::vector<pid_t>& threads) {
  std::vector<Look> first;
  for (pid_t thread : threads) {
    if (thread == 0) return false;
    first.push_back(LookAt(process, thread));
    if (!first.back().Gone && first.back().State != 'S') return false;
  }
  for (size_t i = 0; i < threads.size(); ++i) {
    const Look again = LookAt(process, threads[i]);
    if (again.Gone) continue;
    if (first[i].Gone || again.State != 'S' || again.Switches != first[i].Switches) return false;
  }
  return true;
}

bool ReturnsWithoutBlockingInOpen(const std::function<void()>& call, const std::function<void()>& unblock) {
  std::atomic<pid_t> id{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    id = CurrentThreadId();
    call();
    done = true;
  });
  bool blocked = false;
  while (!done) {
    const pid_t thread = id.load();
    if (thread != 0) {
      const ThreadView view = ViewThread(thread);
      // Freed as often as it blocks, so a call that opens again and again
      // still comes to its end.
      if (view.Sleeping && (view.SystemCall == SYS_openat || view.SystemCall == SYS_open)) {
        blocked = true;
        unblock();
      }
    }
    std::this_thread::yield();
  }
  worker.join();
  return !blocked;
}

}  // namespace test_support
