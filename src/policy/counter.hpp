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
// Memory stays bounded whatever the request rate: once a window holds kWindowBuckets entries, a
// booking less than a span (bucket_width) after the first booking of the newest entry joins that
// entry, which then carries the instant of its newest booking. An entry leaves the window with its
// newest booking, so its older bookings leave up to one span late and never early: sums are exact
// or too high, and a cap errs only toward blocking. A window with fewer entries keeps each booking
// apart and is exact. Under steady load a window holds about kWindowBuckets entries; after a burst
// of single bookings it may briefly hold up to twice that (2 x 4096 x 16 bytes: 128 KiB).
//
// The newest entry, the instant of the oldest and the sum sit in the counter itself, so a read
// that drops nothing and a booking into the newest entry touch nothing else.
//
// Owned by the policy actor's task; not thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace quillbeck::policy {

using MonoTime = std::chrono::steady_clock::time_point;

// How many entries a window holds before bookings start to share entries, and how many spans of
// bucket_width() its longest reach is cut into: a window then holds about this many entries.
inline constexpr std::int64_t kWindowBuckets = 4096;

// The span of time one entry of a window may gather bookings over: a kWindowBuckets-th of the
// longest the window can reach, and at least 1 ms (so windows up to 4.096 s merge only bookings
// less than a millisecond apart).
constexpr std::chrono::nanoseconds bucket_width(std::chrono::nanoseconds longest_window) {
  const std::chrono::nanoseconds share = longest_window / kWindowBuckets;
  return share > std::chrono::milliseconds(1) ? share : std::chrono::milliseconds(1);
}

class SpendWindowCounter {
 public:
  // Drops, for good, every entry booked before now - window (an entry exactly at the cut-off
  // stays; a window reaching back past the clock's range drops nothing) and returns the sum of
  // the rest.
  std::int64_t sum_in_window(std::chrono::nanoseconds window, MonoTime now) {
    if (size() > 0 && window.count() >= 0) {
      const std::int64_t t = ns_of(now);
      // oldest < t - window, worked out without overflow.
      if (oldest_at_<t&& static_cast<std::uint64_t>(t) -
                     static_cast<std::uint64_t>(
                         oldest_at_)> static_cast<std::uint64_t>(window.count())) {
        drop_before(t, window.count());
      }
    }
    return saturated_sum();
  }
  // Books cents at now. They join the newest entry when it was booked at now, or when the window
  // holds at least kWindowBuckets entries and the newest entry's first booking lies less than
  // `span` before now; else they start an entry of their own. Instants must not decrease.
  void push(std::int64_t cents, MonoTime now, std::chrono::nanoseconds span = {}) {
    push(cents, now, [span] { return span; });
  }
  // The same with the span worked out by `span_of()` only when the booking falls after the newest
  // entry's instant: bookings that share an instant (a burst the actor judges at one clock
  // reading) cost no more than that.
  template <class SpanOf>
  void push(std::int64_t cents, MonoTime now, SpanOf&& span_of) {
    const std::int64_t at = ns_of(now);
    std::int64_t merged = 0;
    if (has_newest_ && newest_.at_ns == at &&
        !__builtin_add_overflow(newest_.cents, cents, &merged)) {
      newest_.cents = merged;
    } else if (has_newest_ && size() >= static_cast<std::size_t>(kWindowBuckets) &&
               static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(newest_start_) <
                   static_cast<std::uint64_t>(std::chrono::nanoseconds(span_of()).count()) &&
               !__builtin_add_overflow(newest_.cents, cents, &merged)) {
      newest_.cents = merged;
      newest_.at_ns = at;
      if (stored_ == 0) oldest_at_ = at;
    } else {
      push_entry(at, cents);
    }
    sum_ += cents;
  }

  // The entries held; bookings of one instant count once.
  std::size_t size() const { return stored_ + (has_newest_ ? 1 : 0); }

 private:
  struct Entry {
    std::int64_t at_ns;  // steady-clock nanoseconds of the entry's newest booking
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
  static std::int64_t ns_of(MonoTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  Block new_block() const;
  void push_entry(std::int64_t at, std::int64_t cents);
  void store(Entry e);
  void drop_before(std::int64_t now_ns, std::int64_t window_ns);
  std::int64_t saturated_sum() const;

  // The hot part: what a read that drops nothing and a booking into the newest entry use.
  __int128 sum_ = 0;
  std::int64_t oldest_at_ = 0;  // the oldest entry's instant, when there is one
  Entry newest_{};              // the newest entry, when has_newest_; not in the blocks
  std::int64_t newest_start_ = 0;  // the instant of the newest entry's first booking
  bool has_newest_ = false;

  // The older entries, oldest first, in blocks: a window that fills up is never copied whole
  // into fresh memory, and the block emptied last at the front is kept to be reused at the back,
  // so a window in steady state allocates nothing.
  std::size_t stored_ = 0;
  Entry* head_ = nullptr;  // the oldest stored entry
  Entry* head_end_ = nullptr;
  Entry* tail_ = nullptr;  // the next place to write
  Entry* tail_end_ = nullptr;
  std::deque<Block> blocks_;
  Block spare_;
};

}  // namespace quillbeck::policy
