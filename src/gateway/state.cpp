/*
 * Answers each request with a cached response, an ordered list of members or a direct route, and
 * learns from the outcomes. Routing reads an immutable table loaded without the lock, while
 * breakers and round-robin counters live in runtimes_, keyed by pool name and guarded by mu_. The
 * constructor and reload index the runtimes and publish the matching table under one lock, so a
 * holder of mu_ sees the two agree. Outcomes return through record, called by forward and by the
 * probe tasks, and maybe_store fills the cache that route reads.
 */
#include "gateway/state.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>

namespace quillbeck::gateway {
namespace {

// Lets a reference be bound when a request carries no tags.
const TagMap kNoTags;

}  // namespace

// One breaker and one round-robin counter per member; the position in the pool links the three.
GatewayState::PoolRuntime::PoolRuntime(const Pool& p) : swrr(p.member.size()) {
  breakers.reserve(p.member.size());
  for (std::size_t i = 0; i < p.member.size(); ++i) {
    breakers.emplace_back(p.health.fail_threshold, p.health.open_secs);
  }
}

// A configuration that fails to load returns its error before any state is built.
core::Result<std::shared_ptr<GatewayState>, GatewayConfigError> GatewayState::load(
    const std::filesystem::path& path, asio_executor executor, GatewayOptions options) {
  auto cfg = GatewayConfig::load_from_path(path);
  if (!cfg) return core::Err(std::move(cfg).error());
  return from_config(std::move(*cfg), std::move(executor), std::move(options));
}

std::shared_ptr<GatewayState> GatewayState::from_config(GatewayConfig config,
                                                        asio_executor executor,
                                                        GatewayOptions options) {
  return std::make_shared<GatewayState>(std::move(config), std::move(executor), std::move(options));
}

// The executor is copied for the probe tasks because it is moved into upstream_ afterwards. The
// cache gets the same clock that times the breakers.
GatewayState::GatewayState(GatewayConfig config, asio_executor executor, GatewayOptions options)
    : config_(nullptr),
      upstream_executor_(executor),
      clock_(options.clock),
      cache_(config.cache, options.clock),
      upstream_(std::move(executor), std::move(options.upstream)) {
  // Must come before the next statement, which moves the configuration away.
  for (const auto& p : config.pool) runtimes_.try_emplace(p.name, p);
  auto table = std::make_shared<const RoutingTable>(std::move(config));
  std::lock_guard lock(mu_);
  index_runtimes_locked(*table);
  config_.store(std::move(table));
}

// The caller holds mu_. The stored pointers lead into runtimes_, so this must run again after
// pools are added or removed and before the lock is released.
void GatewayState::index_runtimes_locked(const RoutingTable& table) {
  const auto& pools = table.config().pool;
  runtime_of_pool_.assign(pools.size(), nullptr);
  for (std::size_t i = 0; i < pools.size(); ++i) {
    auto it = runtimes_.find(pools[i].name);
    // A pool without a runtime keeps its null, which route turns into a direct route.
    if (it != runtimes_.end()) runtime_of_pool_[i] = &it->second;
  }
  // Kept as an identity: route compares it with its snapshot to learn whether the indices fit.
  indexed_table_ = &table;
}

RouteDecision GatewayState::route(const RouteRequest& r, std::string_view body) {
  const auto snap = config_.load();
  const TagMap& tags = r.tags != nullptr ? *r.tags : kNoTags;
  const Pool* pool = snap->resolve(r.provider, r.model, r.agent, tags);
  if (pool == nullptr) return Direct{};
  // Streamed requests skip the cache here, and maybe_store does not store them either.
  if (pool->cache && !r.stream) {
    // The credentials' digest is only computed when an entry matches all the rest.
    const CacheKeyView key{r.provider, r.path, r.model, body, {}};
    if (auto hit = cache_.get(key, r.authorization, r.x_api_key)) return CacheHit{std::move(*hit)};
  }

  // Read once, so that the availability checks below share one moment.
  const MonoTime now = clock_();
  std::shared_ptr<const RoutingTable> cur;  // set when a reload replaced `snap` meanwhile
  const Pool* chosen_pool = nullptr;
  boost::container::small_vector<std::size_t, 8> order;
  {
    std::lock_guard lock(mu_);
    PoolRuntime* runtime = nullptr;
    // A reload may fall between loading snap and taking the lock. Comparing addresses is enough:
    // snap keeps its table alive, so a newer one cannot have the same address.
    if (indexed_table_ == snap.get()) {
      // The usual case: the configuration routed on is still the current one.
      chosen_pool = pool;
      runtime = runtime_of_pool_[static_cast<std::size_t>(pool - snap->config().pool.data())];
    } else {
      // Found by name in the configuration that agrees with the runtimes while the lock is held;
      // `snap` keeps the name alive.
      cur = config_.load();
      chosen_pool = cur->config().find_pool(pool->name);
      auto rt = runtimes_.find(pool->name);
      if (rt != runtimes_.end()) runtime = &rt->second;
    }
    // A reload removed the pool in the meantime, so the request is treated as if no rule had
    // matched.
    if (chosen_pool == nullptr || runtime == nullptr) return Direct{};
    const std::size_t n = std::min(chosen_pool->member.size(), runtime->breakers.size());
    // Pools are small: these stay on the stack.
    boost::container::small_vector<std::uint32_t, 8> weights(n);
    boost::container::small_vector<std::size_t, 8> candidates;
    for (std::size_t i = 0; i < n; ++i) {
      weights[i] = chosen_pool->member[i].weight;
      if (runtime->breakers[i].is_available(now)) candidates.push_back(i);
    }
    auto picked = runtime->swrr.pick(candidates, weights);
    // An empty list differs from Direct: a pool was found, but none of its members is available
    // now.
    if (!picked) return Targets{};
    failover_order_into(*picked, candidates, weights, order);
  }

  // The strings are copied after the lock is released. chosen_pool stays valid because snap or cur
  // holds the table it points into.
  Targets targets;
  targets.reserve(order.size());
  for (std::size_t i : order) {
    if (i >= chosen_pool->member.size()) continue;
    const Member& m = chosen_pool->member[i];
    targets.push_back(
        Target{chosen_pool->name, i, m.base_url, {m.headers.begin(), m.headers.end()}});
  }
  return targets;
}

void GatewayState::record(std::string_view pool, std::size_t member, bool failed) {
  const MonoTime now = clock_();
  std::lock_guard lock(mu_);
  auto rt = runtimes_.find(pool);
  // A reload may have dropped the pool or shortened it since the request or probe began; such a
  // late result is ignored.
  if (rt == runtimes_.end() || member >= rt->second.breakers.size()) return;
  rt->second.breakers[member].record(failed, now);
}

void GatewayState::maybe_store(const RouteRequest& r, std::string_view body,
                               const CachedResponse& response) {
  // Only complete 2xx answers are kept.
  if (r.stream || response.status < 200 || response.status > 299) return;
  const auto snap = config_.load();
  const TagMap& tags = r.tags != nullptr ? *r.tags : kNoTags;
  // Resolved afresh on the current configuration, so an answer that arrives after a reload follows
  // the new cache setting.
  const Pool* pool = snap->resolve(r.provider, r.model, r.agent, tags);
  if (pool == nullptr || !pool->cache) return;
  // The key owns its strings because the entry outlives the request, whereas the lookup in route
  // uses views. The digest ties the entry to the credentials it was obtained with.
  CacheKey key{std::string(r.provider), std::string(r.path), std::string(r.model),
               std::string(body), credentials_digest(r.authorization, r.x_api_key)};
  cache_.store(std::move(key), response);
}

// Validation comes before any change, so a refused configuration leaves the running one untouched.
// The table is compiled before the lock is taken, so requests wait only for the update of the
// runtimes.
core::Result<void, GatewayConfigError> GatewayState::reload(GatewayConfig config) {
  if (auto v = config.validate(); !v) return core::Err(std::move(v).error());
  auto next = std::make_shared<const RoutingTable>(std::move(config));
  const GatewayConfig& cfg = next->config();
  std::lock_guard lock(mu_);
  // Pools are matched by name: one that is gone loses its runtime, and one that stays keeps its
  // counters and breaker states.
  std::erase_if(runtimes_, [&](const auto& kv) { return cfg.find_pool(kv.first) == nullptr; });
  for (const auto& p : cfg.pool) {
    auto it = runtimes_.find(p.name);
    if (it == runtimes_.end()) {
      runtimes_.try_emplace(p.name, p);
      continue;
    }
    PoolRuntime& rt = it->second;
    // Members are matched by position: going from 3 to 2 drops the last counter and breaker, and
    // going from 2 to 3 appends a zero counter and a new breaker.
    rt.swrr.resize(p.member.size());
    if (rt.breakers.size() > p.member.size()) {
      rt.breakers.erase(rt.breakers.begin() + static_cast<std::ptrdiff_t>(p.member.size()),
                        rt.breakers.end());
    }
    while (rt.breakers.size() < p.member.size()) {
      rt.breakers.emplace_back(p.health.fail_threshold, p.health.open_secs);
    }
  }
  index_runtimes_locked(*next);
  // Last, since the table is moved from here, and still under the lock, so that route cannot find
  // the new runtimes beside the old table.
  config_.store(std::move(next));
  return core::Ok{};
}

std::vector<PoolStatus> GatewayState::pools_status() const {
  std::vector<PoolStatus> out;
  std::lock_guard lock(mu_);
  // Loaded after the lock is taken, so that the table and the runtimes belong together.
  const auto table = config_.load();
  const GatewayConfig& snap = table->config();
  out.reserve(snap.pool.size());
  for (const auto& p : snap.pool) {
    PoolStatus ps{p.name, p.wire, {}};
    auto rt = runtimes_.find(p.name);
    for (std::size_t i = 0; i < p.member.size(); ++i) {
      // A member without a breaker is reported as closed.
      const bool known = rt != runtimes_.end() && i < rt->second.breakers.size();
      ps.members.push_back({p.member[i].base_url, p.member[i].weight,
                            std::string(known ? as_str(rt->second.breakers[i].state())
                                              : as_str(CircuitState::kClosed))});
    }
    out.push_back(std::move(ps));
  }
  return out;
}

std::optional<CacheStats> GatewayState::cache_stats() const {
  const auto table = config_.load();
  const GatewayConfig& snap = table->config();
  // Nothing is returned when no pool caches, which callers can tell from a cache that has not been
  // used yet.
  if (std::none_of(snap.pool.begin(), snap.pool.end(), [](const Pool& p) { return p.cache; })) {
    return std::nullopt;
  }
  CacheStats s;
  s.entries = cache_.entry_count();
  s.hits = cache_.hits();
  s.misses = cache_.misses();
  const std::uint64_t total = s.hits + s.misses;
  // Avoids 0 / 0 before the first lookup; 3 hits and 1 miss give 0.75.
  s.hit_rate = total == 0 ? 0.0 : static_cast<double>(s.hits) / static_cast<double>(total);
  return s;
}

// The references and views are used across suspensions, so the caller must keep what they refer to
// alive until the task ends.
Task<PoolAnswer> GatewayState::forward(const Targets& targets, std::string_view path,
                                       const bhttp::fields& agent_headers, std::string_view body,
                                       std::optional<core::CancellationToken> cancel,
                                       std::optional<std::chrono::milliseconds> head_timeout) {
  // Feeds each reported outcome to the breaker of the target's pool and position. It captures
  // this, so the state must outlive the task.
  const Upstream::Record rec = [this](const Target& t, bool failed) {
    record(t.pool, t.member, failed);
  };
  co_return co_await upstream_.forward(targets, path, agent_headers, body, std::move(cancel), rec,
                                       head_timeout);
}

}  // namespace quillbeck::gateway
