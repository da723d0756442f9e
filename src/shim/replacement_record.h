// The record a replacement keeps beside the running file, the lock under
// which it is kept, and the recovery that finishes what a killed
// replacement left.
//
// A replacement never renames anything over the running file until the new
// monitor has loaded and initialised from its staged copy: the running file
// is a whole file that once started, at every moment. What a kill can leave
// is only the staged copy, and the record names it. The record is created
// (exclusively), written and flushed before the staged copy exists, and
// each step of the swap appends a line to it:
//
//   portshim replacement record      written and flushed before staging
//   pid <pid>
//   staged <staged path>
//   initialising                     the gate is raised for the new
//                                    monitor's initialisation
//   refused                          it returned no table, or the drain
//                                    timed out
//   serving                          it runs; the rename follows
//   restoring                        the old file is started again
//
// The appended lines are written but not flushed: they tell the next start
// of this machine's own processes what a killed process was doing, which a
// write survives; only the record's existence must survive a power cut.
// The record goes once the staged copy is renamed over the running file or
// removed.
//
// The lock is an exclusive lock on "<running>.lock", held by a replacement
// from before its record is made until after it is removed, and by a
// recovery; the system drops it when its holder dies. So a record found by
// the lock's holder belongs to a process that no longer runs a replacement
// (a killed one), and the files of a live replacement are never touched.
#pragma once

#include "platform/win_types.h"
#include "shim/side_files.h"

namespace portshim {

enum class ReplacementPhase { Prepared, Initialising, Refused, Serving, Restoring };

// Holds "<running>.lock" exclusively from Take until destruction. Take
// waits while another replacement (in any process) holds it.
class ReplacementLock {
 public:
  ReplacementLock() = default;
  ~ReplacementLock();
  ReplacementLock(const ReplacementLock&) = delete;
  ReplacementLock& operator=(const ReplacementLock&) = delete;
  // ERROR_SUCCESS, or the error of creating, opening or locking the file.
  DWORD Take(const WCHAR* runningPath);

 private:
  HANDLE File = INVALID_HANDLE_VALUE;
};

class ReplacementRecord {
 public:
  ReplacementRecord() = default;
  // Closes the record's handle; the file stays unless Remove ran, for the
  // next start to find.
  ~ReplacementRecord();
  ReplacementRecord(const ReplacementRecord&) = delete;
  ReplacementRecord& operator=(const ReplacementRecord&) = delete;
  // Creates "<running>.intent" exclusively, naming this process and the
  // staged path, and flushes it. ERROR_SUCCESS or the failing step's error
  // (nothing is left behind then).
  DWORD Create(const WCHAR* runningPath, const WCHAR* stagedPath);
  // Appends the phase's line; a failed write is not an error of the
  // replacement (the next start then knows a little less).
  void Note(ReplacementPhase phase);
  // Deletes the record; false when it could not be deleted.
  bool Remove();
  bool Exists() const { return File != INVALID_HANDLE_VALUE; }

 private:
  HANDLE File = INVALID_HANDLE_VALUE;
  WCHAR Path[kSideNameChars] = {};
};

// With the lock held: finishes what a replacement cut short left beside
// `runningPath`, as its record says. A staged copy whose initialisation
// was running when its process ended is renamed to
// "<running>.crashed-<pid>-<n>" (the first free n); any other staged copy
// is removed; then the record. Says on the debugger what it did. The
// running file itself is never touched. ERROR_SUCCESS when nothing is left
// (or nothing was there), else the error of the step that failed, with the
// record kept for the next try.
DWORD RecoverUnfinishedReplacement(const WCHAR* runningPath);

// At a start: the same, under the lock, when a record is there. A running
// path that is empty (unknown) has nothing beside it.
void RecoverAtStart(const WCHAR* runningPath);

}  // namespace portshim
