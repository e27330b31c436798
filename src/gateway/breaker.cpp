/*
 * Decides whether a member may be tried, from recorded outcomes and the time passed in. Failures
 * open the breaker at the threshold, a query once the open period is over turns it half-open, and
 * the next outcome closes or reopens it.
 */
#include "gateway/breaker.hpp"

#include <algorithm>
#include <limits>

namespace quillbeck::gateway {

std::string_view as_str(CircuitState s) {
  switch (s) {
    case CircuitState::kClosed:
      return "closed";
    case CircuitState::kOpen:
      return "open";
    case CircuitState::kHalfOpen:
      return "half_open";
  }
  return "closed";
}

CircuitBreaker::CircuitBreaker(std::uint32_t fail_threshold, std::uint64_t open_secs)
    // Seconds beyond what the duration holds are as good as forever.
    : open_period_(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(
          open_secs, std::numeric_limits<std::int64_t>::max() / 1'000'000'000))),
      threshold_(std::max<std::uint32_t>(fail_threshold, 1)) {}

bool CircuitBreaker::is_available(MonoTime now) {
  if (state_ != CircuitState::kOpen) return true;
  auto elapsed = opened_at_ ? now - *opened_at_ : MonoTime::duration::zero();
  // With a 30 s period, a query 29 s after opening is refused and one at 30 s is let through.
  if (elapsed < open_period_) return false;
  state_ = CircuitState::kHalfOpen;
  return true;
}

void CircuitBreaker::open(MonoTime now) {
  state_ = CircuitState::kOpen;
  opened_at_ = now;
}

void CircuitBreaker::record(bool failed, MonoTime now) {
  if (!failed) {
    state_ = CircuitState::kClosed;
    failures_ = 0;
    opened_at_.reset();
    return;
  }
  switch (state_) {
    case CircuitState::kClosed:
      if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
      if (failures_ >= threshold_) open(now);
      break;
    case CircuitState::kOpen:
      // A failure while open leaves the count alone but restarts the period, which delays the next
      // try.
      opened_at_ = now;
      break;
    case CircuitState::kHalfOpen:
      open(now);
      failures_ = threshold_;
      break;
  }
}

}  // namespace quillbeck::gateway
