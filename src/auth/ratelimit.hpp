#pragma once
// The login-attempt limiter: per client IP address, the recent failed sign-ins, and whether
// another attempt may start.
//
// An address is refused while its failures within the sliding window, plus its attempts still
// in flight, reach the maximum. Attempts in flight count so that concurrent guesses from one
// address can never exceed the maximum: a handler reserves an attempt with `begin` before it
// verifies anything and settles it afterwards (`Attempt::fail` records a failure, `release` or
// destruction leaves none). `check` and `record_failure` remain for callers that record a
// failure without a reservation; `check` counts attempts in flight too.
//
// Addresses are compared as addresses: an IPv4 address and its IPv4-mapped IPv6 form are
// different. Times come from a monotonic clock (injectable for tests). A success never clears
// an address's failures; only their age does.
//
// Thread-safe: one mutex guards the whole map and is held only to prune and count or append,
// never while anything is verified. Addresses with nothing left (no failure within the window,
// nothing in flight) are evicted, so the map holds only addresses with recent failures or
// attempts in flight.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace quillbeck::auth::ratelimit {

class RateLimiter;

// One reserved attempt. Move-only; settle it once with `fail` or `release` (destruction
// releases). The limiter must outlive it.
class Attempt {
 public:
  Attempt(Attempt&& o) noexcept : limiter_(o.limiter_), addr_(o.addr_) { o.limiter_ = nullptr; }
  Attempt& operator=(Attempt&&) = delete;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() { release(); }

  // The attempt failed: one failure is recorded at the current time.
  void fail();
  // The attempt succeeded or never reached a verification: nothing is recorded.
  void release();

 private:
  friend class RateLimiter;
  Attempt(RateLimiter* limiter, boost::asio::ip::address addr) : limiter_(limiter), addr_(addr) {}
  RateLimiter* limiter_;
  boost::asio::ip::address addr_;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `max_attempts` failures within `window_secs` block further attempts. A maximum of 0 refuses
  // everything; a window of 0 forgets every failure at once.
  RateLimiter(std::uint64_t max_attempts, std::uint64_t window_secs, Now now = Clock::now);

  // Reserves an attempt for `addr`, or none when the address is refused now.
  [[nodiscard]] std::optional<Attempt> begin(const boost::asio::ip::address& addr);

  // Whether another attempt is allowed now (failures within the window plus attempts in flight
  // below the maximum). Reserves nothing.
  bool check(const boost::asio::ip::address& addr);
  // Records one failed attempt at the current time.
  void record_failure(const boost::asio::ip::address& addr);

  // Addresses held now, for tests and diagnostics.
  std::size_t tracked() const;

 private:
  friend class Attempt;
  struct Entry {
    std::deque<Clock::time_point> failures;  // oldest first
    std::uint64_t in_flight = 0;
  };
  using Map = std::map<boost::asio::ip::address, Entry>;

  // Drops the failures that have aged out by `now`. Caller holds mu_.
  void prune(Entry& e, Clock::time_point now) const;
  bool allowed(const Entry& e) const;
  // Removes the entry when nothing is left in it. Caller holds mu_.
  void evict_if_empty(Map::iterator it);
  void settle(const boost::asio::ip::address& addr, bool failed);
  // Visits every entry now and then (amortised O(1) per call) so that addresses that never come
  // back do not stay forever. Caller holds mu_.
  void maybe_sweep(Clock::time_point now);

  const std::uint64_t max_attempts_;
  const Clock::duration window_;
  const Now now_;
  mutable std::mutex mu_;  // guards map_
  Map map_;
  std::size_t sweep_at_ = kMinSweep;

  static constexpr std::size_t kMinSweep = 1024;
};

}  // namespace quillbeck::auth::ratelimit
