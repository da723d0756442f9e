// SymbolResolver: names call sites through the debug-help symbol handler of
// the current process. It has no data members: every object stands for the
// one process-wide handler (SymbolProcess), and lookups share one record
// buffer (SymbolBuffer). Objects live on the run-time heap (malloc) and are
// deleted through the virtual destructor, which closes the handler.
//
// Every result is advisory: callers report no failure. All operations take
// the report lock (report_lock.h): the handler is not safe for concurrent
// use and the buffer is shared, so Resolve and the opening and closing of
// the handler are serialised. The operations without callers
// (AppendBuiltInSymbolServer, ReadSymbolPath, WriteSymbolPath) are provided.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

inline constexpr std::size_t kSymbolBufferSize = 4088;
inline constexpr std::size_t kSymbolTextSize = 260;
inline constexpr std::size_t kSymbolPathSize = 512;

extern HANDLE SymbolProcess;

class SymbolResolver {
 public:
  SymbolResolver() = default;
  virtual ~SymbolResolver();

  // Creates an object on the run-time heap (null when none can be had), and
  // deletes one made so (null is ignored).
  static SymbolResolver* Create();
  static void Destroy(SymbolResolver* resolver);

  // True only when this call opened the handler.
  bool OpenSymbolHandler();
  // Function, file and line of `address`; true for a complete answer. The
  // texts are written with at most 260 bytes each whatever the capacities.
  bool Resolve(uint64_t address, char* function, std::size_t functionCapacity, char* file,
               std::size_t fileCapacity, uint32_t* line);
  // Appends ";entry" to the search path; true when the path was changed.
  bool AppendSymbolPath(const char* entry);
  bool AppendBuiltInSymbolServer();
  // A malloc'd copy of the search path into *pathOut (left alone when set).
  bool ReadSymbolPath(char** pathOut);
  bool WriteSymbolPath(const char* path);
};

// The built-in symbol-server entry in the handler's srv* form.
extern const char kBuiltInSymbolServer[];
