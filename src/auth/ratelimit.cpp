/*
 * Decides per address whether another sign-in attempt may start, from recent failures plus
 * attempts in flight. `begin` counts an attempt in flight and hands out an Attempt, whose `fail`
 * or `release` comes back once through `settle`. Old failures are pruned before an entry is
 * judged, and the map is touched only under the mutex.
 */
#include "auth/ratelimit.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace quillbeck::auth::ratelimit {
namespace {

// Clamps instead of overflowing: with a nanosecond clock the limit is about 9.2 billion seconds,
// and larger windows become D::max().
RateLimiter::Clock::duration window_of(std::uint64_t secs) {
  using D = RateLimiter::Clock::duration;
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
  if (secs >= kMaxSecs) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(secs)));
}

}  // namespace

void Attempt::fail() {
  if (limiter_ == nullptr) return;
  // Cleared before settling, so a second call or the destructor does nothing.
  RateLimiter* l = std::exchange(limiter_, nullptr);
  l->settle(addr_, true);
}

void Attempt::release() {
  if (limiter_ == nullptr) return;
  RateLimiter* l = std::exchange(limiter_, nullptr);
  l->settle(addr_, false);
}

RateLimiter::RateLimiter(std::uint64_t max_attempts, std::uint64_t window_secs, Now now)
    : max_attempts_(max_attempts), window_(window_of(window_secs)), now_(std::move(now)) {}

void RateLimiter::prune(Entry& e, Clock::time_point now) const {
  // Failures are appended in time order, so the aged-out ones are at the front. A time in the
  // future has age zero.
  while (!e.failures.empty()) {
    const auto t = e.failures.front();
    // `now` is read before the lock is taken, so another thread may already have appended a later
    // time.
    const auto age = now > t ? now - t : Clock::duration::zero();
    // With a 900 s window a failure counts at 899 s and is dropped at 900 s.
    if (age < window_) break;
    e.failures.pop_front();
  }
}

bool RateLimiter::allowed(const Entry& e) const {
  // With a maximum of 5, three failures and one attempt in flight give 4 < 5: allowed.
  return static_cast<std::uint64_t>(e.failures.size()) + e.in_flight < max_attempts_;
}

void RateLimiter::evict_if_empty(Map::iterator it) {
  if (it->second.failures.empty() && it->second.in_flight == 0) map_.erase(it);
}

void RateLimiter::maybe_sweep(Clock::time_point now) {
  if (map_.size() < sweep_at_) return;
  for (auto it = map_.begin(); it != map_.end();) {
    prune(it->second, now);
    // Fetched first, because erasing invalidates `it`.
    auto next = std::next(it);
    evict_if_empty(it);
    it = next;
  }
  // If 3000 entries survive, the next sweep waits for 6000; if 200 do, for 1024.
  sweep_at_ = std::max(kMinSweep, map_.size() * 2);
}

std::optional<Attempt> RateLimiter::begin(const boost::asio::ip::address& addr) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto [it, inserted] = map_.try_emplace(addr);
  prune(it->second, now);
  if (!allowed(it->second)) {
    evict_if_empty(it);
    return std::nullopt;
  }
  // Must precede the sweep, which would otherwise erase the new, still empty entry.
  ++it->second.in_flight;
  if (inserted) maybe_sweep(now);
  return Attempt(this, addr);
}

bool RateLimiter::check(const boost::asio::ip::address& addr) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = map_.find(addr);
  // An unknown address has a count of zero; no entry is created for it.
  if (it == map_.end()) return max_attempts_ > 0;
  prune(it->second, now);
  const bool ok = allowed(it->second);
  evict_if_empty(it);
  return ok;
}

void RateLimiter::record_failure(const boost::asio::ip::address& addr) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto [it, inserted] = map_.try_emplace(addr);
  prune(it->second, now);
  it->second.failures.push_back(now);
  if (inserted) maybe_sweep(now);
}

void RateLimiter::settle(const boost::asio::ip::address& addr, bool failed) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = map_.find(addr);
  if (it == map_.end()) return;  // cannot happen: an attempt in flight keeps its entry
  Entry& e = it->second;
  if (e.in_flight > 0) --e.in_flight;
  prune(e, now);
  if (failed) e.failures.push_back(now);
  evict_if_empty(it);
}

std::size_t RateLimiter::tracked() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace quillbeck::auth::ratelimit
