#pragma once
// The daemon's small periodic tasks: the approval expirer, session pruning and the pruning of
// idle rate-limit buckets. Each runs on the shared runtime until its token is cancelled; a pass
// under way finishes first, since the token is looked at only between passes.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/cancel.hpp"
#include "core/time.hpp"
#include "policy/ratelimit.hpp"
#include "store/pool.hpp"

namespace quillbeck::daemon::periodic {

inline constexpr const char* kExpirerTarget = "quillbeck_daemon::expirer";
inline constexpr const char* kPrunerTarget = "quillbeck_daemon::wire";

inline constexpr std::chrono::seconds kExpirerInterval{30};
inline constexpr std::chrono::hours kSessionPruneInterval{1};
inline constexpr std::chrono::seconds kRateLimitPruneInterval{60};

// One expiry pass: stale pending approvals become "timeout", grants past their validity
// "expired"; each logged at INFO when rows changed, a database error at WARN "expirer: {e}".
// Blocking.
void expire_once(const store::Pool& pool, const core::Clock& clock);

// Every `interval` (the first pass one interval after the start, each pause counted from the end
// of the previous pass), one expiry pass, until `cancel` is cancelled.
boost::asio::awaitable<void> expirer_loop(store::Pool pool, std::chrono::milliseconds interval,
                                          core::CancellationToken cancel,
                                          const core::Clock& clock = core::SystemClock::instance());

// A pass at once and then every hour on a fixed schedule: deletes expired panel sessions and
// logs DEBUG "pruned {n} expired sessions" when rows went; database errors are left for the next
// pass without a log line.
boost::asio::awaitable<void> session_pruner(
    store::Pool pool, std::int64_t session_ttl_secs, core::CancellationToken cancel,
    std::chrono::milliseconds interval = kSessionPruneInterval);

// At once and then every minute: drops the limiter's idle buckets.
boost::asio::awaitable<void> ratelimit_pruner(
    std::shared_ptr<policy::RateLimiter> limiter, core::CancellationToken cancel,
    std::chrono::milliseconds interval = kRateLimitPruneInterval);

}  // namespace quillbeck::daemon::periodic
