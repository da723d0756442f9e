// The resolver of the active period and the lookup of call sites.
#include "tracker/call_sites.h"

#include <cstring>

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
  const auto address = reinterpret_cast<uintptr_t>(owner);
  // Most records of a report share a few call sites: the cached texts are
  // used where they lie, with no copy, and with their lengths.
  if (const CachedCallSite* cached = Resolver != nullptr ? LookUpCallSite(address) : nullptr) {
    return CallSiteText{{cached->Function, cached->FunctionLength},
                        {cached->File, cached->FileLength},
                        cached->Line};
  }
  uint32_t line = 0;
  if (Resolver != nullptr) {
    Resolver->Resolve(address, function, kPathSize, file, kPathSize, &line);
    CacheCallSite(address, function, file, line);
  }
  return CallSiteText{{function, std::strlen(function)}, {file, std::strlen(file)}, line};
}
