// Acting as another user (nobody) for tests of what a hostile local user
// can plant, and probing FIFOs for a reader.
//
// Plants are made by a real process of user nobody (runuser), so their
// owner is what the kernel recorded, not what a chown claimed. They need
// root; CanActAsNobody says why not when they cannot be made.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace test_support {

inline constexpr uid_t kNobodyUid = 65534;

// Empty when commands can run as nobody here; otherwise why not (for a
// skip message).
std::string CanActAsNobody();

// Runs argv (a program looked for in PATH, with its arguments) as nobody.
ProcessResult RunAsNobody(const std::vector<std::string>& argv);

// Makes `directory` (a new one) a place where nobody may plant names: its
// parents up to the temporary directory become searchable by others, and
// it is made sticky and writable by all, as /tmp is. False on failure.
bool MakePlantingDirectory(const std::string& directory);

// What a non-blocking open of the FIFO for writing answers now: 0 when some
// process holds it open for reading, ENXIO when none does, else the open's
// errno. What it opens is closed again at once.
int FifoWriterOpenError(const std::string& path);

// Who makes a test's plants: nobody when the test can act as nobody, else
// this process itself (a weaker test; the reason is printed).
enum class Planter { Nobody, Self, Failed };

// Makes `directory` (a new one) the place for plants: open to nobody's
// (MakePlantingDirectory) when the test can act as nobody, else private to
// this process, saying why on standard output. Failed when it cannot be made.
Planter MakePlantsDirectory(const std::string& directory);

// Runs argv (looked for in PATH) as the planter: as nobody, or as this
// process.
ProcessResult RunAsPlanter(Planter planter, const std::vector<std::string>& argv);

}  // namespace test_support
