// The registry of live lists: one list for each thread that made a tracked
// call, made at its first call, handed over when the thread ends and
// adopted by the next new thread, so the number of lists follows the
// number of threads alive at once, not of threads ever started.
//
// A thread learns of its end through a fiber-local callback. The index is
// taken when the library is loaded and freed as the library's last
// exit-time step, after the collector's teardown and every release after
// it, so that no thread ending later calls into an unloaded library and no
// thread-local destructor stays registered. The lists themselves come from
// the run-time heap and are given back at that same step.
//
// The registry lock is a critical section that is never deleted. Walkers
// hold it for the whole walk, so a list operation that met a walk waits
// for its end by taking it.
#pragma once

#include <atomic>
#include <cstdint>

#include "tracker/live_list.h"

void EnterListRegistry();
void LeaveListRegistry();
// Returns once no walk is in progress.
void WaitForWalk();

// A thread that met a walk counts itself a waiter until it has done what
// it waited to do; a walker starts only when no waiter is left (before it
// takes the registry lock), so a walker that walks again at once cannot
// keep a woken thread out for good. Slow path only: locked instructions
// on a line of their own.
void JoinWalkWaiters();
void LeaveWalkWaiters();
void WaitUntilNoWalkWaiters();

// The registry's first list; follow NextList. Under the registry lock.
LiveList* FirstList();

// Threads that have no list of their own (none could be had) count
// themselves here while inside a list operation, with locked instructions.
std::atomic<uint64_t>& ListlessInside();
// Ids handed to such threads.
std::atomic<uint64_t>& UnlistedIdsHandedOut();

// Every id handed out so far: exact when no thread allocates meanwhile.
uint64_t IdsHandedOut();
