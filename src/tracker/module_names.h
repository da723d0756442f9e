// Names of modules and of the process, as the report files need them. Every
// buffer comes from the run-time heap. The caches here (ProcessPath and the
// one-region owner cache) are touched only under the report lock.
#pragma once

#include <cstddef>

inline constexpr std::size_t kPathSize = 260;

// Full path of a loaded module (null: the executable) in a fresh malloc'd
// 260-byte buffer the caller frees; null when it cannot be had or was cut.
char* ModuleFileName(const void* module);
// The executable's path, cached on first use; owned by the cache.
const char* ProcessPath();
// The process id as decimal text in a fresh 260-byte buffer, or null.
char* ProcessIdText();
// The temporary directory (ending in the separator) in a fresh 260-byte
// buffer, or null.
char* TempDirectory();
// Path of the module that holds `address`, owned by the one-region cache
// (a copy of OwnName when it lies in no module); the cache's text for an
// address of 0.
const char* OwnerModuleName(const void* address);
// The same path with the part a record names (after its last separator,
// or the whole path when it has none) and that part's length, kept with
// the path so that records of one module find it and its length at once.
// Path and Name are null when OwnerModuleName gives null.
struct OwnerModuleText {
  const char* Path;
  const char* Name;
  std::size_t NameLength;
};
OwnerModuleText OwnerModule(const void* address);
// The same for any path (null gives nulls).
OwnerModuleText ModuleText(const char* path);
// Frees the cached ProcessPath and OwnerModulePath and forgets the cached
// region (collector teardown).
void ReleaseReportCaches();
// Full path of this library in a fresh 260-byte buffer, or null.
char* OwnModuleFileName();
// The part of `path` after its last separator, or null when it has none.
const char* FileNamePart(const char* path);

// This library's full path, filled by the collector's construction (empty
// when it could not be had).
inline constexpr std::size_t kOwnNameSize = 512;
extern char OwnName[kOwnNameSize];

// The path separator of file paths on this system.
inline constexpr char kPathSeparator = '/';
