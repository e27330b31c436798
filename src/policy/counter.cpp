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
    while (size_ > 0) {
      const Entry& oldest = blocks_.front()->e[head_];
      if (oldest.at_ns >= cutoff) break;
      sum_ -= oldest.cents;
      --size_;
      if (size_ == 0) {
        head_ = tail_ = 0;  // the last block is written from its start again
        if (blocks_.size() > 1) {
          spare_ = std::move(blocks_.front());
          blocks_.pop_front();
        }
      } else if (++head_ == kBlock) {
        spare_ = std::move(blocks_.front());
        blocks_.pop_front();
        head_ = 0;
      }
    }
  }
  return saturate(sum_);
}

void SpendWindowCounter::push(std::int64_t cents, MonoTime now) {
  if (blocks_.empty() || tail_ == kBlock) {
    blocks_.push_back(spare_ ? std::move(spare_) : std::make_unique_for_overwrite<Block>());
    tail_ = 0;
  }
  blocks_.back()->e[tail_++] = Entry{ns_of(now), cents};
  ++size_;
  sum_ += cents;
}

}  // namespace quillbeck::policy
