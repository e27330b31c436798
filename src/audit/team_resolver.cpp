/*
 * Answers lookups from a map loaded whole from the table, under one mutex shared by all copies of
 * a resolver. The blocking lookup reloads the map when it is stale and then reads it; the
 * coroutine tries the cache first and hands anything else to the blocking lookup on the pool.
 */
#include "audit/team_resolver.hpp"

#include <mutex>
#include <unordered_map>

#include "audit/log.hpp"
#include "core/tag_map.hpp"

namespace quillbeck::audit {

struct AgentTeamResolver::Inner {
  MonoClock clock;
  std::mutex mu;  // guards map and last_refresh; held through a refresh
  std::unordered_map<std::string, std::int64_t, core::TransparentStringHash, std::equal_to<>> map;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;

  // Call with `mu` held. The limit is strict: with a ttl of 5 s, an age of 4,999 ms is fresh and
  // 5,000 ms is not.
  bool fresh(std::chrono::steady_clock::duration ttl) const {
    return last_refresh && clock() - *last_refresh < ttl;
  }
  std::optional<std::int64_t> lookup(std::string_view agent) const {
    auto it = map.find(agent);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

// Fills a map of its own, so an error halfway through the rows leaves the cached one whole.
store::DbResult<
    std::unordered_map<std::string, std::int64_t, core::TransparentStringHash, std::equal_to<>>>
load(store::Connection& conn) {
  auto st = conn.prepare("SELECT agent_id, team_id FROM agent_assignments");
  if (!st) return core::Err(std::move(st).error());
  std::unordered_map<std::string, std::int64_t, core::TransparentStringHash, std::equal_to<>> map;
  while (true) {
    auto row = st->step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) break;
    map.insert_or_assign(st->text(0), st->int64(1));
  }
  return map;
}

}  // namespace

AgentTeamResolver::AgentTeamResolver(store::Pool pool)
    : AgentTeamResolver(std::move(pool), std::chrono::seconds(5), {}) {}

AgentTeamResolver AgentTeamResolver::with_ttl(store::Pool pool,
                                              std::chrono::steady_clock::duration ttl,
                                              MonoClock clock) {
  return AgentTeamResolver(std::move(pool), ttl, std::move(clock));
}

AgentTeamResolver::AgentTeamResolver(store::Pool pool, std::chrono::steady_clock::duration ttl,
                                     MonoClock clock)
    : pool_(std::move(pool)), ttl_(ttl), inner_(std::make_shared<Inner>()) {
  inner_->clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
}

std::optional<std::int64_t> AgentTeamResolver::team_for_blocking(std::string_view agent_id,
                                                                 store::Connection* conn) const {
  std::lock_guard lock(inner_->mu);
  if (!inner_->fresh(ttl_)) {
    // A placeholder error; each branch below overwrites it.
    store::DbResult<decltype(inner_->map)> loaded = core::Err(store::DbError{});
    if (conn) {
      loaded = load(*conn);
    } else if (auto pooled = pool_.acquire()) {
      loaded = load(**pooled);
    } else {
      loaded = core::Err(std::move(pooled).error());
    }
    if (loaded) {
      // Replaced, not merged, so agents whose rows are gone drop out.
      inner_->map = std::move(*loaded);
      // Set only on success: after a failure the map stays stale and the next lookup loads again.
      inner_->last_refresh = inner_->clock();
    } else {
      core::logger(kWriterTarget)
          ->warn("agent_assignments refresh failed (keeping stale map): {}",
                 loaded.error().message);
    }
  }
  return inner_->lookup(agent_id);
}

boost::asio::awaitable<std::optional<std::int64_t>> AgentTeamResolver::team_for(
    std::string agent_id) const {
  {
    // Fast path without leaving the I/O thread; a lock held by a refresh is not waited on here.
    std::unique_lock lock(inner_->mu, std::try_to_lock);
    // The lock ends with this block, before the await below; held across it, it would block the
    // very job being awaited.
    if (lock.owns_lock() && inner_->fresh(ttl_)) co_return inner_->lookup(agent_id);
  }
  // The copy shares `inner_` and keeps it alive for the job. That job checks freshness again under
  // the lock, so callers queued behind a refresh do not repeat it.
  auto self = *this;
  auto slow = [self, agent_id = std::move(agent_id)] { return self.team_for_blocking(agent_id); };
  co_return co_await pool_.run(std::move(slow));
}

}  // namespace quillbeck::audit
