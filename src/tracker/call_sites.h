// The collector's naming of call sites: the one SymbolResolver of an active
// period, and the lookup of a block's Owner through the call-site cache
// and the resolver. Everything here runs under the report lock.
#pragma once

#include <cstdint>

#include "tracker/record_writer.h"

// Creates and opens the resolver unless one exists; a resolver whose
// handler cannot be opened is dropped at once. With the setting on, the
// built-in symbol-server entry is appended to its search path.
void OpenCallSiteResolver();
// Deletes the resolver and forgets it.
void DiscardSymbolResolver();
// Asks the resolver, when there is one, for the call site of `owner` (two
// 260-byte texts and a line); leaves them as given otherwise.
void ResolveCallSite(const void* owner, char* function, char* file, uint32_t* line);
// The call site of `owner` for a record: the cached answer while a report
// runs, else what the resolver writes into `function` and `file` (two
// 260-byte texts the caller empties). The texts stay valid under the
// report lock until the next lookup.
CallSiteText NameCallSite(const void* owner, char* function, char* file);
