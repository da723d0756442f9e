// Walks over every live list: the exclusion a walker needs, and the blocks
// of all lists as one list in id order.
//
// A LiveWalk holds LiveListLock, the report lock and the registry lock (in
// this order), raises kWalking, forces a barrier on every thread and waits
// until no list is busy. From then on this thread has every list to
// itself: list operations of other threads wait for the walk's end, its
// own go on directly. It then finishes the releases that other threads
// left on pending chains, so a walk sees a block as live exactly until its
// release. Walks nest: only the outermost raises and lowers kWalking.
//
// Nothing inside a walk may wait for another thread's list operation; the
// walkers (the in-use dump, the teardown report, IsIdFree) only read the
// lists and write reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tracker/block_header.h"
#include "tracker/live_list.h"

class LiveWalk {
 public:
  LiveWalk();
  ~LiveWalk();
  LiveWalk(const LiveWalk&) = delete;
  LiveWalk& operator=(const LiveWalk&) = delete;
};

// True while this thread walks.
bool ThisThreadWalks();

// The live blocks of every list in id order: a k-way merge of the lists,
// each already in id order. Use it inside a LiveWalk (or under the report
// lock after teardown) and change no list while it runs. Its cursors take
// no memory for up to kStackCursors lists; with more, and no memory to be
// had for them, the lists come one after the other instead. Each list's
// cursor has a scout kLookahead blocks ahead of it, which asks for the
// headers' bytes while the blocks before them are reported: a list is a
// chain of headers far apart on the heap, and a report reads each one
// whole.
class LiveBlocksInIdOrder {
 public:
  LiveBlocksInIdOrder();
  ~LiveBlocksInIdOrder();
  LiveBlocksInIdOrder(const LiveBlocksInIdOrder&) = delete;
  LiveBlocksInIdOrder& operator=(const LiveBlocksInIdOrder&) = delete;

  // The next block, or null after the last.
  BlockHeader* Next();

 private:
  static constexpr std::size_t kStackCursors = 64;
  // Far enough that a header's bytes arrive before its record is made even
  // when the headers lie pages apart (an unload's records between freed
  // blocks): measured, 8 made the unload of 1,000,000 blocks 5% faster
  // than 4, and the report alone no slower.
  static constexpr unsigned kLookahead = 8;

  // A list's next block, and the block kLookahead further on (null past
  // the list's end).
  struct Cursor {
    BlockHeader* Block;
    BlockHeader* Scout;
  };
  static Cursor Start(BlockHeader* head);
  static void Step(Cursor& cursor);
  void SiftDown(std::size_t at);

  Cursor stack_[kStackCursors];
  Cursor* heap_ = stack_;  // a min-heap of the lists' next blocks by Id
  std::size_t count_ = 0;
  LiveList* unmerged_ = nullptr;  // the lists still to come, when not merging
};

// True when no list holds a block. Inside a walk or under the report lock
// after teardown.
bool AllListsEmpty();

// True when `id` is 0 or no live block carries it (a walk of its own).
bool IsIdFree(uint32_t id);
