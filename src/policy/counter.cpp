/*
 * Keeps the stored side of a spend window: a queue of entries in blocks, filled at tail_ and
 * drained at head_, with the newest entry held apart in newest_. push_entry moves the former
 * newest entry into the blocks, and drop_before removes expired ones from the front while keeping
 * sum_ and oldest_at_ in step. Both rely on entries lying in order of time.
 */
#include "policy/counter.hpp"

#include "core/saturating.hpp"

namespace quillbeck::policy {

std::int64_t SpendWindowCounter::saturated_sum() const {
  if (sum_ > core::kI64Max) return core::kI64Max;
  if (sum_ < core::kI64Min) return core::kI64Min;
  return static_cast<std::int64_t>(sum_);
}

void SpendWindowCounter::drop_before(std::int64_t now_ns, std::int64_t window_ns) {
  // sat_sub stops at the lowest instant, which no entry lies before.
  const std::int64_t cutoff = core::sat_sub(now_ns, window_ns);
  if (cutoff == core::kI64Min) return;
  while (stored_ > 0 && head_->at_ns < cutoff) {
    sum_ -= head_->cents;
    if (--stored_ == 0) {
      // The last stored entry was in the one block left: it is written from its start again.
      head_ = tail_ = entries_of(blocks_.back());
      head_end_ = tail_end_;
    } else if (++head_ == head_end_) {
      spare_ = std::move(blocks_.front());
      blocks_.pop_front();
      head_ = entries_of(blocks_.front());
      head_end_ = head_ + blocks_.front()->capacity;
    }
  }
  if (stored_ > 0) {
    oldest_at_ = head_->at_ns;
  } else if (has_newest_) {
    // Once the newest entry goes too, this instant is stale, but size() is then zero and
    // push_entry sets it afresh.
    oldest_at_ = newest_.at_ns;
    if (newest_.at_ns < cutoff) {
      sum_ -= newest_.cents;
      has_newest_ = false;
    }
  }
}

SpendWindowCounter::Block SpendWindowCounter::new_block() const {
  constexpr std::size_t kMin = 64, kMax = 4096;
  std::size_t capacity = kMin;
  while (capacity < kMax && capacity * 8 < stored_) capacity *= 2;
  Block b(
      static_cast<BlockHeader*>(::operator new(sizeof(BlockHeader) + capacity * sizeof(Entry))));
  b->capacity = capacity;
  return b;
}

void SpendWindowCounter::store(Entry e) {
  if (tail_ == tail_end_) {
    blocks_.push_back(spare_ ? std::move(spare_) : new_block());
    tail_ = entries_of(blocks_.back());
    tail_end_ = tail_ + blocks_.back()->capacity;
    // Only the first block is added with nothing stored, because drop_before rewinds an emptied
    // block instead of releasing it.
    if (stored_ == 0) {
      head_ = tail_;
      head_end_ = tail_end_;
    }
  }
  *tail_++ = e;
  ++stored_;
}

void SpendWindowCounter::push_entry(std::int64_t at, std::int64_t cents) {
  if (has_newest_) {
    store(newest_);
  } else if (stored_ == 0) {
    oldest_at_ = at;
  }
  newest_ = Entry{at, cents};
  newest_start_ = at;
  has_newest_ = true;
}

}  // namespace quillbeck::policy
