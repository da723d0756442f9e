// A text of the calling thread's own, for the layer's "last description"
// answers (the registry's diagnostic, the store directory it names).
//
// The text lives behind a fiber-local index, not in a thread_local
// std::string: registering such an object's destructor allocates at a
// thread's first use, and glibc ends the process when that allocation
// fails. Here every failure (no index, no memory for the text) leaves the
// text empty instead, and Get never fails. Each thread's text is released
// when the thread ends; the index is freed when this library is unloaded,
// and the texts of threads still running then are dropped unseen.
// Internal to the platform library; allocates through the run-time heap,
// never through the shim's operators.
#pragma once

#include <string_view>

#include "platform/win_types.h"

namespace platform_internal {

// Meant for objects of static storage duration: the index is taken when
// the library's objects are constructed and freed when they are destroyed.
class ThreadText {
 public:
  ThreadText() noexcept;
  ~ThreadText();
  ThreadText(const ThreadText&) = delete;
  ThreadText& operator=(const ThreadText&) = delete;

  // Never throws; on failure the thread's text is empty afterwards.
  void Set(std::string_view text) noexcept;
  // The thread's text, "" when it has none. Valid until the thread's next
  // Set on this object.
  const char* Get() const noexcept;

 private:
  DWORD index_;
};

}  // namespace platform_internal
