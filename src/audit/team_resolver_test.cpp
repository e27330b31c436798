/*
 * Checks the resolver's cache against a migrated database: when it reloads, what it serves after a
 * failed load, and that the coroutine lookup gives the right team. The first test moves time by
 * hand through an injected clock and changes the table between lookups, so each expected value
 * shows whether the map was reloaded.
 */
#include "audit/team_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "audit/log.hpp"
#include "store/test_support.hpp"

namespace quillbeck::audit {
namespace {

using namespace std::chrono_literals;
using store::testing::exec_ok;

TEST(AgentTeamResolverTest, RefreshesAfterItsIntervalAndKeepsTheMapOnFailure) {
  store::testing::MigratedDb db;
  ASSERT_TRUE(db.pool);
  const store::Pool& pool = *db.pool;
  store::testing::exec_ok(
      pool,
      "INSERT INTO teams (id, name, created_at, updated_at) VALUES (1, 'red', 't', 't'), "
      "(2, 'blue', 't', 't'); INSERT INTO agent_assignments VALUES ('a', 1)");
  // The resolver's clock reads this variable by reference, so adding to it ages the cache.
  auto now = std::chrono::steady_clock::time_point{};
  auto resolver = AgentTeamResolver::with_ttl(pool, 5s, [&] { return now; });
  auto copy = resolver;  // copies share the cache

  EXPECT_EQ(resolver.team_for_blocking("a"), 1);
  EXPECT_EQ(resolver.team_for_blocking("nobody"), std::nullopt);
  store::testing::exec_ok(pool, "UPDATE agent_assignments SET team_id = 2 WHERE agent_id = 'a'");
  now += 4999ms;
  EXPECT_EQ(copy.team_for_blocking("a"), 1);  // still the cached map
  // Now exactly 5 s old, which counts as stale, so the changed team is read.
  now += 1ms;
  EXPECT_EQ(copy.team_for_blocking("a"), 2);

  auto log = store::testing::capture_target(kWriterTarget);
  // The reload's SELECT fails while the table has another name.
  store::testing::exec_ok(pool, "ALTER TABLE agent_assignments RENAME TO moved_away");
  now += 5s;
  EXPECT_EQ(resolver.team_for_blocking("a"), 2);  // stale map kept
  EXPECT_EQ(log->count(spdlog::level::warn,
                       "agent_assignments refresh failed (keeping stale map): no such table"),
            1u);
  // Time has not moved, yet a second warning follows, as the failed load left the refresh time
  // alone.
  EXPECT_EQ(resolver.team_for_blocking("a"), 2);  // and the next lookup tries again
  EXPECT_EQ(log->count(spdlog::level::warn, "agent_assignments refresh failed"), 2u);
  store::testing::exec_ok(pool,
                          "ALTER TABLE moved_away RENAME TO agent_assignments; "
                          "DELETE FROM agent_assignments");
  // A successful load of an empty table is no failure: it replaces the stale map.
  EXPECT_EQ(resolver.team_for_blocking("a"), std::nullopt);
}

TEST(AgentTeamResolverTest, LookupFromACoroutine) {
  store::testing::MigratedDb db;
  ASSERT_TRUE(db.pool);
  store::testing::exec_ok(
      *db.pool,
      "INSERT INTO teams (id, name, created_at, updated_at) VALUES (3, 'red', 't', 't'); "
      "INSERT INTO agent_assignments VALUES ('a', 3)");
  AgentTeamResolver resolver(*db.pool);
  std::optional<std::int64_t> first, second;
  // The lambda's captures live until the end of this statement, so the coroutine must finish
  // inside sync().
  store::testing::sync([&]() -> boost::asio::awaitable<bool> {
    first = co_await resolver.team_for("a");   // loads on the blocking pool
    second = co_await resolver.team_for("a");  // served from the fresh cache
    co_return true;
  }());
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 3);
}

}  // namespace
}  // namespace quillbeck::audit
