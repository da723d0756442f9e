// The collector's naming of call sites: the one SymbolResolver of an active
// period, and the lookup of a block's Owner through the call-site cache
// and the resolver. Everything here runs under the report lock.
#pragma once

#include <cstdint>

// Creates and opens the resolver unless one exists; a resolver whose
// handler cannot be opened is dropped at once. With the setting on, the
// built-in symbol-server entry is appended to its search path.
void OpenCallSiteResolver();
// Deletes the resolver and forgets it.
void DiscardSymbolResolver();
// Asks the resolver, when there is one, for the call site of `owner` (two
// 260-byte texts and a line); leaves them as given otherwise.
void ResolveCallSite(const void* owner, char* function, char* file, uint32_t* line);
