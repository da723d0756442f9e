// Running a piece of a test in a forked child, for fresh process-wide state
// or for an expected fault: the shared test support's RunInChild.
#pragma once

#include "support/child_process.h"

using test_support::ChildOutcome;
using test_support::RunInChild;
