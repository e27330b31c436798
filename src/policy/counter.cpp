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
    while (!entries_.empty() && entries_.front().at_ns < cutoff) {
      sum_ -= entries_.front().cents;
      entries_.pop_front();
    }
  }
  return saturate(sum_);
}

void SpendWindowCounter::push(std::int64_t cents, MonoTime now) {
  entries_.push_back({ns_of(now), cents});
  sum_ += cents;
}

}  // namespace quillbeck::policy
