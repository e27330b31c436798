#pragma once
// SpendWindowCounter: the estimates booked in one cap's window, each with the monotonic instant
// it was booked at, oldest first.
//
// A running sum is kept beside the entries, so reading a window costs time in proportion to the
// entries that leave it, not to the entries it holds. The sum is kept in 128 bits, so it stays
// exact however large the amounts; reads saturate it to 64 bits.
//
// Bookings made at the same instant share one entry (their amounts added, while the sum fits 64
// bits): entries of one instant always leave the window together, so every sum stays the same,
// and a burst of evaluations that the actor judges at one instant costs one entry per window.
//
// Owned by the policy actor's task; not thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace quillbeck::policy {

using MonoTime = std::chrono::steady_clock::time_point;

class SpendWindowCounter {
 public:
  // Drops, for good, every entry booked before now - window (an entry exactly at the cut-off
  // stays; a window reaching back past the clock's range drops nothing) and returns the sum of
  // the rest.
  std::int64_t sum_in_window(std::chrono::nanoseconds window, MonoTime now);
  // Appends (now, cents), or adds cents to the newest entry when that was booked at now.
  // Instants must not decrease.
  void push(std::int64_t cents, MonoTime now);

  // The entries held; bookings of one instant count once.
  std::size_t size() const { return size_; }

 private:
  struct Entry {
    std::int64_t at_ns;  // steady-clock nanoseconds
    std::int64_t cents;
  };
  // A block of entries: its capacity, then the entries. Blocks grow with the window (from 64
  // entries, 1 KiB, up to 4096, 64 KiB): a small window holds little memory, and a large one
  // asks the allocator for memory rarely.
  struct BlockHeader {
    std::size_t capacity;
  };
  struct BlockFree {
    void operator()(BlockHeader* b) const noexcept { ::operator delete(b); }
  };
  using Block = std::unique_ptr<BlockHeader, BlockFree>;
  static Entry* entries_of(const Block& b) { return reinterpret_cast<Entry*>(b.get() + 1); }
  Block new_block() const;

  // Entries oldest first, in blocks: a window that fills up is never copied whole into fresh
  // memory, and the block emptied last at the front is kept to be reused at the back, so a
  // window in steady state allocates nothing.
  std::deque<Block> blocks_;
  Block spare_;
  // The oldest entry and the end of its block; the next place to write and the end of its block.
  // Kept as pointers so that a read or a booking goes straight to the entry it needs.
  Entry* head_ = nullptr;
  Entry* head_end_ = nullptr;
  Entry* tail_ = nullptr;
  Entry* tail_end_ = nullptr;
  std::size_t size_ = 0;
  __int128 sum_ = 0;
};

}  // namespace quillbeck::policy
