// The resolver of the active period and the lookup of call sites.
#include "tracker/call_sites.h"

#include "tracker/call_site_cache.h"
#include "tracker/module_names.h"
#include "tracker/report_lock.h"
#include "tracker/symbol_resolver.h"
#include "tracker/tracker_settings.h"

namespace {

// Created, used and deleted under the report lock.
SymbolResolver* Resolver = nullptr;

}  // namespace

// Under the report lock, so that two constructions racing on two threads
// create one resolver between them, and no record resolves while it opens.
void OpenCallSiteResolver() {
  ReportLockScope lock;
  if (Resolver != nullptr) return;
  Resolver = SymbolResolver::Create();
  if (Resolver == nullptr) return;
  if (!Resolver->OpenSymbolHandler()) {
    SymbolResolver::Destroy(Resolver);
    Resolver = nullptr;
    return;
  }
  if (ReadAppendSymbolServerPath() && SymbolProcess != nullptr) {
    Resolver->AppendSymbolPath(kBuiltInSymbolServer);
  }
}

void DiscardSymbolResolver() {
  ReportLockScope lock;
  SymbolResolver::Destroy(Resolver);
  Resolver = nullptr;
}

void ResolveCallSite(const void* owner, char* function, char* file, uint32_t* line) {
  ReportLockScope lock;
  if (Resolver == nullptr) return;
  const auto address = reinterpret_cast<uintptr_t>(owner);
  if (FindCachedCallSite(address, function, file, line)) return;
  Resolver->Resolve(address, function, kPathSize, file, kPathSize, line);
  CacheCallSite(address, function, file, *line);
}

CallSiteText NameCallSite(const void* owner, char* function, char* file) {
  ReportLockScope lock;
  if (Resolver == nullptr) return CallSiteText{function, file, 0};
  const auto address = reinterpret_cast<uintptr_t>(owner);
  // Most records of a report share a few call sites: the cached texts are
  // used where they lie, with no copy.
  if (const CachedCallSite* cached = LookUpCallSite(address)) {
    return CallSiteText{cached->Function, cached->File, cached->Line};
  }
  uint32_t line = 0;
  Resolver->Resolve(address, function, kPathSize, file, kPathSize, &line);
  CacheCallSite(address, function, file, line);
  return CallSiteText{function, file, line};
}
