#include "policy/counter.hpp"

#include "core/saturating.hpp"

namespace quillbeck::policy {

namespace {

std::int64_t ns_of(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t saturate(__int128 v) {
  if (v > core::kI64Max) return core::kI64Max;
  if (v < core::kI64Min) return core::kI64Min;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t SpendWindowCounter::sum_in_window(std::chrono::nanoseconds window, MonoTime now) {
  // sat_sub stops at the lowest instant, which no entry lies before.
  const std::int64_t cutoff = core::sat_sub(ns_of(now), window.count());
  if (window.count() >= 0 && cutoff != core::kI64Min) {
    while (size_ > 0 && head_->at_ns < cutoff) {
      sum_ -= head_->cents;
      --size_;
      if (size_ == 0) {
        // The last entry was in the one block left: it is written from its start again.
        head_ = tail_ = entries_of(blocks_.back());
        head_end_ = tail_end_;
      } else if (++head_ == head_end_) {
        spare_ = std::move(blocks_.front());
        blocks_.pop_front();
        head_ = entries_of(blocks_.front());
        head_end_ = head_ + blocks_.front()->capacity;
      }
    }
  }
  return saturate(sum_);
}

SpendWindowCounter::Block SpendWindowCounter::new_block() const {
  constexpr std::size_t kMin = 64, kMax = 4096;
  std::size_t capacity = kMin;
  while (capacity < kMax && capacity * 8 < size_) capacity *= 2;
  Block b(
      static_cast<BlockHeader*>(::operator new(sizeof(BlockHeader) + capacity * sizeof(Entry))));
  b->capacity = capacity;
  return b;
}

void SpendWindowCounter::push(std::int64_t cents, MonoTime now) {
  const std::int64_t at = ns_of(now);
  if (size_ > 0) {
    Entry& newest = tail_[-1];
    std::int64_t merged = 0;
    if (newest.at_ns == at && !__builtin_add_overflow(newest.cents, cents, &merged)) {
      newest.cents = merged;
      sum_ += cents;
      return;
    }
  }
  if (tail_ == tail_end_) {
    blocks_.push_back(spare_ ? std::move(spare_) : new_block());
    tail_ = entries_of(blocks_.back());
    tail_end_ = tail_ + blocks_.back()->capacity;
    if (size_ == 0) {
      // The first block: the oldest entry is the one written now.
      head_ = tail_;
      head_end_ = tail_end_;
    }
  }
  *tail_++ = Entry{at, cents};
  ++size_;
  sum_ += cents;
}

}  // namespace quillbeck::policy
