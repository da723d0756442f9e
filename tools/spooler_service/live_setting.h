// A setting that a configuration re-read (SIGHUP) may change while the
// connection threads read it.
//
// Live<T> holds a trivially copyable T in a relaxed atomic: every read sees
// one whole value, the old or the new, with no lock and no order against
// other settings (each is used on its own). Reads look like the plain
// value's (`settings.DocumentWait.count()`, `now + settings.DocumentWait`,
// a Live<milliseconds> where a milliseconds is expected); where a template
// must deduce the type (comparisons, duration_cast), read `.Get()`. Only the
// thread that re-reads the configuration calls Set.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>

namespace spooler_service {

template <typename T>
class Live {
 public:
  Live() : value_(T{}) {}
  // From anything a T is made from (seconds for a milliseconds setting).
  template <typename U>
    requires std::convertible_to<U, T>
  Live(U value) : value_(T(value)) {}  // NOLINT: set as the plain value
  Live(const Live& other) : value_(other.Get()) {}
  Live& operator=(const Live& other) {
    Set(other.Get());
    return *this;
  }
  template <typename U>
    requires std::convertible_to<U, T>
  Live& operator=(U value) {
    Set(T(value));
    return *this;
  }

  T Get() const { return value_.load(std::memory_order_relaxed); }
  operator T() const { return Get(); }  // NOLINT: read as the plain value
  void Set(T value) { value_.store(value, std::memory_order_relaxed); }

  // A duration's own reading, so callers keep writing `.count()`.
  auto count() const
    requires requires(T value) { value.count(); }
  {
    return Get().count();
  }

 private:
  std::atomic<T> value_;
};

using LiveDuration = Live<std::chrono::milliseconds>;

// A time point plus a live duration: the template operator of <chrono>
// cannot see through the conversion.
template <typename Clock, typename Duration>
auto operator+(std::chrono::time_point<Clock, Duration> at, const LiveDuration& span) {
  return at + span.Get();
}

}  // namespace spooler_service
