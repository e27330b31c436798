#pragma once
// AgentTeamResolver: which team an agent's spend is attributed to, from `agent_assignments`.
//
// A cached map from agent id to team id, reloaded when older than the refresh interval (5 s);
// a failed reload logs a warning and keeps the previous map (empty before the first load), and
// the next lookup tries again. Copies share one cache. Thread-safe: the lock is held through a
// refresh, so concurrent lookups wait for it; `team_for` never blocks an I/O thread on it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/pool.hpp"

namespace quillbeck::audit {

class AgentTeamResolver {
 public:
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

  // `new` of the resolver: a 5-second refresh interval.
  explicit AgentTeamResolver(store::Pool pool);
  // An empty map and no load yet; `clock` replaces the monotonic clock in tests.
  static AgentTeamResolver with_ttl(store::Pool pool, std::chrono::steady_clock::duration ttl,
                                    MonoClock clock = {});

  // The agent's team, or none. Never fails. From a coroutine on an I/O thread: a fresh cache is
  // read in place; a refresh runs on the blocking pool.
  boost::asio::awaitable<std::optional<std::int64_t>> team_for(std::string agent_id) const;

  // The same, blocking: for code already on the blocking pool. With `conn` the refresh reads on
  // that connection (the audit writer passes the one holding its transaction).
  std::optional<std::int64_t> team_for_blocking(std::string_view agent_id,
                                                store::Connection* conn = nullptr) const;

 private:
  struct Inner;
  AgentTeamResolver(store::Pool pool, std::chrono::steady_clock::duration ttl, MonoClock clock);

  store::Pool pool_;
  std::chrono::steady_clock::duration ttl_;
  std::shared_ptr<Inner> inner_;
};

}  // namespace quillbeck::audit
