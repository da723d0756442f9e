// Per-thread texts over fiber-local storage; see thread_text.h.
#include "platform/thread_text.h"

#include <new>
#include <string>

#include "platform/fiber_storage.h"

namespace platform_internal {
namespace {

void ReleaseText(LPVOID text) { delete static_cast<std::string*>(text); }

}  // namespace

ThreadText::ThreadText() noexcept : index_(FlsAlloc(ReleaseText)) {}

// A call made after this (another thread at process exit) finds no index
// and answers with an empty text.
ThreadText::~ThreadText() {
  if (index_ == FLS_OUT_OF_INDEXES) return;
  const DWORD index = index_;
  index_ = FLS_OUT_OF_INDEXES;
  FlsFree(index);
}

void ThreadText::Set(std::string_view text) noexcept {
  if (index_ == FLS_OUT_OF_INDEXES) return;
  auto* held = static_cast<std::string*>(FlsGetValue(index_));
  if (held == nullptr) {
    if (text.empty()) return;
    held = new (std::nothrow) std::string;
    if (held == nullptr) return;
    if (!FlsSetValue(index_, held)) {
      delete held;
      return;
    }
  }
  try {
    held->assign(text);
  } catch (const std::bad_alloc&) {
    held->clear();
  }
}

const char* ThreadText::Get() const noexcept {
  if (index_ == FLS_OUT_OF_INDEXES) return "";
  const auto* held = static_cast<const std::string*>(FlsGetValue(index_));
  return held != nullptr ? held->c_str() : "";
}

}  // namespace platform_internal
