// Port slots: who holds a port's handle for the document in progress.
#include "port_table.h"

namespace spooler_service {

// Gives each port to one holder at a time, under a key that makes LPT1 and lpt1 the same slot.
// Acquire and TakeIdle mark a slot busy, and Release frees it and wakes the waiters. Release may
// also erase the slot, so its pointer must not be used afterwards. Once Stop has run, Acquire
// grants nothing more.
std::string PortTable::Key(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

PortSlot* PortTable::Acquire(const std::string& name, std::chrono::milliseconds limit,
                             OrderWait& why) {
  std::unique_lock<std::mutex> hold(lock_);
  std::unique_ptr<PortSlot>& entry = slots_[Key(name)];
  if (!entry) {
    entry = std::make_unique<PortSlot>();
    entry->Name = name;
  }
  PortSlot* slot = entry.get();  // a slot with waiters is never removed
  // The wait lets go of the lock; this count keeps ForgetIfUnusedLocked from erasing the slot
  // while the thread sleeps.
  ++slot->Waiters;
  const bool free = released_.wait_for(hold, limit, [&] { return stopping_ || !slot->Busy; });
  --slot->Waiters;
  // The wait also ends as free when the table stops, so stopping_ is tested as well, and it wins
  // over a port that is free.
  if (stopping_ || !free) {
    why = stopping_ ? OrderWait::Stopping : OrderWait::TimedOut;
    // On a stop the slot may be new or already released, and the last waiter to leave erases it.
    // While a document holds it, this does nothing.
    ForgetIfUnusedLocked(slot);
    return nullptr;
  }
  slot->Busy = true;
  why = OrderWait::Granted;
  return slot;
}

void PortTable::ForgetIfUnusedLocked(PortSlot* slot) {
  // An open handle keeps the slot, so the next document finds the port open.
  if (slot->Busy || slot->Waiters != 0 || slot->Handle != nullptr) return;
  slots_.erase(Key(slot->Name));
}

void PortTable::Release(PortSlot* slot) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    slot->Busy = false;
    ForgetIfUnusedLocked(slot);
  }
  // One condition variable serves all ports. Waking a single thread could pick a waiter for
  // another port, and the right one would sleep on.
  released_.notify_all();
}

PortSlot* PortTable::TakeIdle(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = slots_.find(Key(name));
  if (found == slots_.end()) return nullptr;
  PortSlot* slot = found->second.get();
  if (slot->Busy) {
    slot->CloseWhenIdle = true;
    return nullptr;
  }
  slot->Busy = true;
  return slot;
}

void PortTable::BeginPrinting(PortSlot* slot, const DocumentInfo& document) {
  std::lock_guard<std::mutex> hold(lock_);
  slot->Document = document;
  // Reset under the same lock as Document, so a Snapshot cannot pair this document with the
  // previous one's count.
  slot->Written.store(0, std::memory_order_relaxed);
  slot->Printing = true;
}

void PortTable::EndPrinting(PortSlot* slot) {
  std::lock_guard<std::mutex> hold(lock_);
  slot->Printing = false;
  slot->Document = DocumentInfo{};
}

std::vector<PortView> PortTable::Snapshot() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<PortView> views;
  views.reserve(slots_.size());
  for (auto& [key, slot] : slots_) {
    PortView view;
    view.Name = slot->Name;
    // The holder of a busy slot writes its handle without the lock: a
    // busy slot counts as open once it prints (its StartDocPort took).
    view.Open = slot->Busy ? slot->Printing : slot->Handle != nullptr;
    view.Waiting = slot->Waiters;
    view.Printing = slot->Printing;
    if (slot->Printing) {
      view.Document = slot->Document;
      view.Written = slot->Written.load(std::memory_order_relaxed);
    }
    views.push_back(std::move(view));
  }
  return views;
}

void PortTable::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  released_.notify_all();
}

std::vector<PortSlot*> PortTable::All() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<PortSlot*> all;
  for (auto& [key, slot] : slots_) all.push_back(slot.get());
  return all;
}

}  // namespace spooler_service
