#pragma once
// The circuit breaker of one pool member. Plain value; the gateway keeps every breaker under its
// runtime lock. The time is passed in by the caller (a monotonic clock), which keeps the
// transitions testable.
//
//   state      is_available                 success            failure
//   closed     yes                          failures = 0       failures + 1; open at threshold
//   open       once the open period is      closed             open period starts again
//              over, and then half-open
//   half-open  yes                          closed             open; failures = threshold
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillbeck::gateway {

using MonoTime = std::chrono::steady_clock::time_point;

enum class CircuitState { kClosed, kOpen, kHalfOpen };

// "closed", "open", "half_open".
std::string_view as_str(CircuitState s);

class CircuitBreaker {
 public:
  // A threshold of 0 counts as 1.
  CircuitBreaker(std::uint32_t fail_threshold, std::uint64_t open_secs);

  // True when the member may be tried; an open breaker whose open period is over becomes
  // half-open here.
  bool is_available(MonoTime now);
  void record(bool failed, MonoTime now);

  CircuitState state() const { return state_; }
  std::uint32_t failures() const { return failures_; }
  std::uint32_t threshold() const { return threshold_; }
  std::optional<MonoTime> opened_at() const { return opened_at_; }

 private:
  void open(MonoTime now);

  std::optional<MonoTime> opened_at_;
  std::chrono::seconds open_period_;
  std::uint32_t failures_ = 0;
  std::uint32_t threshold_;
  CircuitState state_ = CircuitState::kClosed;
};

}  // namespace quillbeck::gateway
