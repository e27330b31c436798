#pragma once
// GatewayState: the running gateway. It holds the configuration snapshot of gateway.toml, one
// runtime per pool (a circuit breaker per member and the pool's round-robin counters), the
// response cache and the pooled HTTP client for upstream members. The proxy routes every request
// through it and reports every attempt back; the health probes, the file watcher and the panel
// share it.
//
// Thread-safety: every member may be called from any thread. The configuration is an immutable
// snapshot swapped whole; readers never wait for it. One short mutex (runtime lock) guards the
// pool runtimes; it is held only for a few comparisons per member, never across I/O, and no other
// lock is taken while it is held. The cache has its own lock and is consulted before the runtime
// lock is taken.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "core/snapshot_slot.hpp"
#include "gateway/breaker.hpp"
#include "gateway/cache.hpp"
#include "gateway/config.hpp"
#include "gateway/router.hpp"
#include "gateway/upstream.hpp"

namespace quillbeck::gateway {

// What the proxy knows of a request when it routes it (all borrowed).
struct RouteRequest {
  std::string_view provider;  // the route's wire: "anthropic" or "openai"
  std::string_view model;
  const TagMap* tags = nullptr;           // null: no tags
  std::string_view path;                  // upstream path without query, e.g. "/v1/messages"
  std::optional<std::string_view> agent;  // the Quillbeck-Agent header, absent when not sent
  bool stream = false;
  // The caller's credentials as sent (absent: empty); only their digest enters the cache key.
  std::string_view authorization;
  std::string_view x_api_key;
};

struct CacheHit {
  CachedResponse response;
};
struct Direct {};
using Targets = std::vector<Target>;
// Direct: no pool applies; Targets: the members to try in order (empty: none available, 503).
using RouteDecision = std::variant<Direct, CacheHit, Targets>;

struct MemberStatus {
  std::string base_url;
  std::uint32_t weight = 1;
  std::string state;  // "closed", "open", "half_open"
  friend bool operator==(const MemberStatus&, const MemberStatus&) = default;
};
struct PoolStatus {
  std::string name;
  std::string wire;
  std::vector<MemberStatus> members;
};
struct CacheStats {
  std::uint64_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  double hit_rate = 0.0;
};

struct GatewayOptions {
  MonoClock clock = steady_clock_source();  // breakers and the cache's time to live
  UpstreamOptions upstream;
};

class GatewayState {
 public:
  // Reads gateway.toml (a missing file is the empty configuration) and builds the state.
  [[nodiscard]] static core::Result<std::shared_ptr<GatewayState>, GatewayConfigError> load(
      const std::filesystem::path& path, asio_executor executor, GatewayOptions options = {});
  // The configuration must be valid.
  static std::shared_ptr<GatewayState> from_config(GatewayConfig config, asio_executor executor,
                                                   GatewayOptions options = {});

  GatewayState(GatewayConfig config, asio_executor executor, GatewayOptions options);

  // Picks the pool by the rules, answers from the cache for a caching pool (non-streamed
  // requests), else orders the available members. Never fails.
  RouteDecision route(const RouteRequest& request, std::string_view body);
  // One attempt's outcome on a member's breaker; unknown pools and members are ignored.
  void record(std::string_view pool, std::size_t member, bool failed);
  // Stores a 2xx answer of a non-streamed request when the rules, applied again now, send the
  // request to a caching pool.
  void maybe_store(const RouteRequest& request, std::string_view body,
                   const CachedResponse& response);

  // Validates the configuration and swaps it in, keeping the runtimes of pools by name and of
  // breakers and counters by member position. Invalid: nothing changes.
  [[nodiscard]] core::Result<void, GatewayConfigError> reload(GatewayConfig config);

  // Starts one probe task per pool with active health checks, with the pools, paths, intervals
  // and base addresses of this moment. Each probes its members one after another (so never two
  // probes of one member at once), a round at once and then every interval, until `stop` is
  // cancelled or the executor ends.
  static void spawn_health_probes(const std::shared_ptr<GatewayState>& state,
                                  core::CancellationToken stop = {});

  // The proxy's pool forwarding: tries the targets in order on the shared client, recording each
  // attempt on its member's breaker (see Upstream::forward).
  Task<PoolAnswer> forward(const Targets& targets, std::string_view path,
                           const bhttp::fields& agent_headers, std::string_view body,
                           std::optional<core::CancellationToken> cancel = std::nullopt,
                           std::optional<std::chrono::milliseconds> head_timeout = std::nullopt);

  GatewayConfig config() const { return config_.load()->config(); }
  std::shared_ptr<const RoutingTable> snapshot() const { return config_.load(); }
  std::vector<PoolStatus> pools_status() const;
  // Nothing unless some pool of the current configuration caches.
  std::optional<CacheStats> cache_stats() const;

  ResponseCache& cache() { return cache_; }
  Upstream& upstream() { return upstream_; }

 private:
  struct PoolRuntime {
    std::vector<CircuitBreaker> breakers;
    Swrr swrr;
    explicit PoolRuntime(const Pool& p);
  };
  using Runtimes = std::map<std::string, PoolRuntime, std::less<>>;

  std::optional<CacheKeyView> cache_key(const RouteRequest& r, std::string_view body,
                                        const Pool& pool) const;

  core::SnapshotSlot<RoutingTable> config_;
  asio_executor upstream_executor_;  // where the probe tasks run
  MonoClock clock_;
  // Points runtime_of_pool_ at the runtimes of `table`'s pools, by pool position. Under mu_.
  void index_runtimes_locked(const RoutingTable& table);

  mutable std::mutex mu_;  // the runtime lock: guards runtimes_, indexed_table_, runtime_of_pool_
  Runtimes runtimes_;
  // The configuration in config_ (set with it, under mu_) and its pools' runtimes by position,
  // so that routing finds a pool's runtime without comparing names.
  const RoutingTable* indexed_table_ = nullptr;
  std::vector<PoolRuntime*> runtime_of_pool_;
  ResponseCache cache_;
  Upstream upstream_;
};

}  // namespace quillbeck::gateway
