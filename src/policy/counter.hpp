#pragma once
// SpendWindowCounter: the estimates booked in one cap's window, each with the monotonic instant
// it was booked at, oldest first.
//
// A running sum is kept beside the entries, so reading a window costs time in proportion to the
// entries that leave it, not to the entries it holds. The sum is kept in 128 bits, so it stays
// exact however large the amounts; reads saturate it to 64 bits.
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
  // Appends (now, cents). Instants must not decrease.
  void push(std::int64_t cents, MonoTime now);

  std::size_t size() const { return size_; }

 private:
  struct Entry {
    std::int64_t at_ns;  // steady-clock nanoseconds
    std::int64_t cents;
  };
  static constexpr std::size_t kBlock = 64;  // entries per block (1 KiB)
  struct Block {
    Entry e[kBlock];
  };

  // Entries oldest first, in blocks: a window that fills up is never copied whole into fresh
  // memory, and the block emptied last at the front is kept to be reused at the back, so a
  // window in steady state allocates nothing.
  std::deque<std::unique_ptr<Block>> blocks_;
  std::unique_ptr<Block> spare_;
  std::size_t head_ = 0;  // the oldest entry's place in blocks_.front()
  std::size_t tail_ = 0;  // entries written into blocks_.back()
  std::size_t size_ = 0;
  __int128 sum_ = 0;
};

}  // namespace quillbeck::policy
