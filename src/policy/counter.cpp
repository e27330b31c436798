#include "policy/counter.hpp"

#include "core/saturating.hpp"

namespace quillbeck::policy {

namespace {

constexpr std::size_t kMinRing = 16;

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
    const std::size_t mask = ring_.size() - 1;
    while (size_ > 0 && ring_[head_].at_ns < cutoff) {
      sum_ -= ring_[head_].cents;
      head_ = (head_ + 1) & mask;
      --size_;
    }
    if (ring_.size() > kMinRing && size_ * 4 <= ring_.size()) resize(ring_.size() / 2);
  }
  return saturate(sum_);
}

void SpendWindowCounter::push(std::int64_t cents, MonoTime now) {
  if (size_ == ring_.size()) resize(ring_.empty() ? kMinRing : ring_.size() * 2);
  ring_[(head_ + size_) & (ring_.size() - 1)] = Entry{ns_of(now), cents};
  ++size_;
  sum_ += cents;
}

void SpendWindowCounter::resize(std::size_t capacity) {
  std::vector<Entry> next(capacity);
  const std::size_t mask = ring_.size() - 1;
  for (std::size_t i = 0; i < size_; ++i) next[i] = ring_[(head_ + i) & mask];
  ring_ = std::move(next);
  head_ = 0;
}

}  // namespace quillbeck::policy
