// Destruction of list entries and nodes, and release of handle records.
#include "shim/handle_records.h"

#include <atomic>

#include "shim/allocation.h"

namespace portshim {

// The name copy lies in the entry's own block and goes with it.
HandleEntry::~HandleEntry() = default;

void HandleEntry::operator delete(void* block) { ShimRelease(block); }

// Deleting a node deletes its entry and the entry's name, never the record.
HandleNode::~HandleNode() { delete Entry; }

void HandleNode::operator delete(void* block) { ShimRelease(block); }

HANDLE LoadRealHandle(XcvHandleRecord* record) {
  return std::atomic_ref<HANDLE>(record->RealHandle).load(std::memory_order_acquire);
}

HANDLE SpendRealHandle(XcvHandleRecord* record) {
  return std::atomic_ref<HANDLE>(record->RealHandle).exchange(nullptr, std::memory_order_acq_rel);
}

HANDLE PeekRealHandle(void* record) {
  if (record == nullptr) return nullptr;
  auto* port = static_cast<PortHandleRecord*>(record);
  if (port->Tag == kPortRecordTag) {
    return std::atomic_ref<HANDLE>(port->RealHandle).load(std::memory_order_acquire);
  }
  auto* xcv = static_cast<XcvHandleRecord*>(record);
  if (xcv->Tag == kXcvRecordTag) return LoadRealHandle(xcv);
  return nullptr;
}

HANDLE TakeRealHandle(void* record) {
  if (record == nullptr) return nullptr;
  auto* port = static_cast<PortHandleRecord*>(record);
  if (port->Tag == kPortRecordTag) {
    return std::atomic_ref<HANDLE>(port->RealHandle).exchange(nullptr, std::memory_order_acq_rel);
  }
  auto* xcv = static_cast<XcvHandleRecord*>(record);
  if (xcv->Tag == kXcvRecordTag) return SpendRealHandle(xcv);
  return nullptr;
}

RecordLinks* LinksOf(void* record) {
  if (record == nullptr) return nullptr;
  auto* port = static_cast<PortHandleRecord*>(record);
  if (port->Tag == kPortRecordTag) return &port->Links;
  auto* xcv = static_cast<XcvHandleRecord*>(record);
  if (xcv->Tag == kXcvRecordTag) return &xcv->Links;
  return nullptr;
}

void PrimeRemapCache(void* record, uint32_t generation) {
  auto* port = static_cast<PortHandleRecord*>(record);
  if (port->Tag == kPortRecordTag) {
    std::atomic_ref<void*>(port->RemapAnswer).store(record, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(port->RemapGeneration).store(generation, std::memory_order_release);
    return;
  }
  auto* xcv = static_cast<XcvHandleRecord*>(record);
  if (xcv->Tag != kXcvRecordTag) return;
  std::atomic_ref<void*>(xcv->RemapAnswer).store(record, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(xcv->RemapGeneration).store(generation, std::memory_order_release);
}

void ReleaseRecord(void* record, uint32_t kind) {
  if (record == nullptr) return;
  // Cleared first so that a spooler that uses a closed handle meets a
  // record without a tag, not a live-looking one.
  if (kind == kPortKind) {
    auto* port = static_cast<PortHandleRecord*>(record);
    port->RealHandle = nullptr;
    port->Shim = nullptr;
    port->Tag = 0;
    port->RemapGeneration = 0;
    port->RemapAnswer = nullptr;
    port->Links = {};
  } else {
    auto* xcv = static_cast<XcvHandleRecord*>(record);
    xcv->RealHandle = nullptr;
    xcv->Shim = nullptr;
    xcv->Monitor = nullptr;
    xcv->Tag = 0;
    xcv->GrantedAccess = 0;
    xcv->RemapGeneration = 0;
    xcv->RemapAnswer = nullptr;
    xcv->Links = {};
  }
  ShimRelease(record);
}

}  // namespace portshim
