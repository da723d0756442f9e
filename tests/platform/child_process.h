// Running a piece of a test in a forked child, for fresh process-wide state
// or for an expected fault: the shared test support's RunInChild.
#pragma once

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/child_process.h"

using test_support::ChildOutcome;
using test_support::RunInChild;

// A fresh directory under the system's temporary directory, left in place
// afterwards; test_support::TempDir is the one that removes itself.
inline std::string MakeTempDir() {
  char pattern[] = "/tmp/platform-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}
