/*
 * Runs the migrations against real databases and inspects the resulting tables, rows and
 * bookkeeping through SQL. Older databases are made by passing run_migrations a prefix of
 * kMigrations; the full list then runs over them, after the test has added rows, altered the
 * bookkeeping or planted a conflicting table. The expected counts, column lists and prefix lengths
 * follow the present list, so a new migration means updating them here. The last test needs no
 * database and checks the digest and the version order.
 */
#include "store/migrations.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "store/test_support.hpp"

namespace quillbeck::store {
namespace {

using testing::exec_ok;
using testing::query_int;
using testing::query_text;

std::vector<std::string> columns(const Pool& pool, const std::string& table) {
  auto conn = pool.acquire();
  EXPECT_TRUE(conn);
  auto st = (*conn)->prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  st->bind(1, table);
  std::vector<std::string> out;
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

TEST(MigrationsTest, FreshDatabaseGetsTheFullSchemaOnce) {
  testing::MigratedDb db;
  ASSERT_TRUE(db.pool);
  const Pool& pool = *db.pool;
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM _quillbeck_migrations WHERE success = 1"), 10);
  EXPECT_EQ(query_int(pool, "SELECT min(version) FROM _quillbeck_migrations"), 20260430100000);
  // 48 is the length of a SHA-384 digest. A time of at least 0 shows that the update after the
  // commit replaced the initial -1.
  EXPECT_EQ(query_int(pool,
                      "SELECT count(*) FROM _quillbeck_migrations WHERE length(checksum) = 48 "
                      "AND execution_time >= 0"),
            10);
  // Kept for comparison with the state after a second run at the end of the test.
  const auto installed =
      query_text(pool, "SELECT group_concat(installed_on) FROM _quillbeck_migrations");

  // The shape after all ten migrations. Columns added by ALTER TABLE come last, so spend_events
  // ends with the four peer columns, ttft_ms and team_id, and users with role and external.
  const std::map<std::string, std::vector<std::string>> want = {
      {"spend_events",
       {"id",
        "ts",
        "agent_id",
        "provider",
        "model",
        "source",
        "input_tokens",
        "output_tokens",
        "estimated_cost_cents",
        "actual_cost_cents",
        "decision",
        "binding_caps",
        "tags",
        "request_id",
        "upstream_status",
        "duration_ms",
        "outcome",
        "schema_version",
        "peer_pid",
        "peer_uid",
        "peer_exe",
        "peer_app",
        "ttft_ms",
        "team_id"}},
      {"approvals",
       {"id", "created_at", "resolved_at", "expires_at", "agent_id", "requested_action",
        "estimated_cost_cents", "justification", "scope_predicate", "ttl_seconds", "status",
        "resolver_user_id", "consumed_by_event_id", "remaining_cents", "valid_for_seconds"}},
      {"approval_consumptions",
       {"id", "approval_id", "request_id", "amount_cents", "consumed_at", "source"}},
      {"alert_deadletter",
       {"id", "ts", "alert_kind", "severity", "transport", "attempts", "payload_json", "last_error",
        "resolved_ts"}},
      {"anomaly_baselines",
       {"agent_id", "kind", "bucket", "ewma_mean", "ewma_var", "sample_count", "updated_at"}},
      {"anomaly_detections",
       {"id", "ts", "agent_id", "kind", "severity", "observed_cents", "baseline_mean_cents",
        "z_score", "message", "request_id", "window_start"}},
      {"users", {"id", "username", "pw_hash", "created_at", "updated_at", "role", "external"}},
      {"sessions", {"id", "user_id", "created_at", "expires_at", "last_seen_at"}},
      {"teams", {"id", "name", "created_at", "updated_at"}},
      {"team_members", {"team_id", "user_id"}},
      {"agent_assignments", {"agent_id", "team_id"}},
      {"alert_deliveries",
       {"id", "created_at", "channel_id", "event_kind", "event_ref", "status", "attempts",
        "last_attempt_at", "error"}},
      {"stripe_wallets",
       {"id", "created_at", "agent_id", "scope_predicate", "spend_limit_cents",
        "stripe_customer_id", "enabled"}},
  };
  for (const auto& [table, cols] : want) EXPECT_EQ(columns(pool, table), cols) << table;
  // Catches tables that are not in the map, such as an approvals_new left over from the rebuild.
  // SQLite's own tables are left out because AUTOINCREMENT creates sqlite_sequence.
  EXPECT_EQ(query_int(pool,
                      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name "
                      "NOT LIKE 'sqlite_%' AND name <> '_quillbeck_migrations'"),
            static_cast<std::int64_t>(want.size()));
  // Three later migrations add columns to spend_events in place, so it must still have the storage
  // form it was created with.
  EXPECT_EQ(query_int(pool,
                      "SELECT count(*) FROM pragma_table_list WHERE name = 'spend_events' "
                      "AND wr = 1"),
            1);  // WITHOUT ROWID

  struct Index {
    const char* name;
    bool partial;
  };
  // Includes the indexes on approvals and sessions that vanish when those tables are dropped and
  // have to be created again. An index missing from this list would go unnoticed, as only the
  // named ones are looked up.
  for (auto [name, partial] :
       {Index{"idx_spend_events_ts", false}, Index{"idx_spend_events_agent_ts", false},
        Index{"idx_spend_events_decision_ts", true}, Index{"idx_spend_events_provider_ts", false},
        Index{"idx_spend_events_peer_app_ts", true}, Index{"idx_spend_events_team_ts", false},
        Index{"idx_approvals_status_created", false}, Index{"idx_approvals_expires", true},
        Index{"idx_approvals_status_expires", false}, Index{"idx_consumptions_approval", false},
        Index{"alert_deadletter_unresolved_idx", true}, Index{"idx_anomaly_detections_ts", false},
        Index{"idx_anomaly_detections_agent", false}, Index{"idx_sessions_user", false},
        Index{"idx_sessions_expires", false}, Index{"idx_team_members_user", false},
        Index{"idx_alert_deliveries_status", false}}) {
    auto sql = query_text(pool, std::string("SELECT sql FROM sqlite_master WHERE type = 'index' "
                                            "AND name = '") +
                                    name + "'");
    ASSERT_TRUE(sql) << name;
    // sqlite_master keeps the text of the CREATE INDEX statement, so a WHERE in it marks a partial
    // index.
    EXPECT_EQ(sql->find("WHERE") != std::string::npos, partial) << *sql;
  }

  // A second start applies nothing.
  ASSERT_TRUE(migrations::run_migrations(pool));
  // A migration applied again would have to add a row, which would lengthen the joined text.
  EXPECT_EQ(query_text(pool, "SELECT group_concat(installed_on) FROM _quillbeck_migrations"),
            installed);
}

// Covers the migrations that must carry rows over: the rebuild of approvals and the columns added
// to users.
TEST(MigrationsTest, OlderDatabaseIsUpgradedKeepingItsRows) {
  testing::TempDir dir;
  auto pool = open_pool(dir.db());
  ASSERT_TRUE(pool);
  // The first four end with "auth", which drops users. Stopping after it lets the user inserted
  // below survive, while approvals still has its old form.
  ASSERT_TRUE(migrations::run_migrations(*pool, std::span(migrations::kMigrations).first(4)));
  EXPECT_EQ(query_int(*pool, "SELECT count(*) FROM _quillbeck_migrations"), 4);
  exec_ok(*pool,
          "INSERT INTO approvals (id, created_at, expires_at, agent_id, requested_action, "
          "estimated_cost_cents, scope_predicate, status) VALUES ('qba_old', "
          "'2026-05-01T00:00:00+00:00', '2026-05-01T00:05:00+00:00', 'a', 'x', 500, '{}', "
          "'granted')");
  exec_ok(*pool,
          "INSERT INTO users (username, pw_hash, created_at, updated_at) VALUES "
          "('old', 'h', 't', 't')");

  ASSERT_TRUE(migrations::run_migrations(*pool));
  EXPECT_EQ(query_int(*pool, "SELECT count(*) FROM _quillbeck_migrations"), 10);
  // nullopt stands for SQL NULL. The rebuild does not derive a remaining amount from the estimate
  // of 500; it leaves the column unset.
  EXPECT_EQ(query_text(*pool, "SELECT remaining_cents FROM approvals WHERE id = 'qba_old'"),
            std::nullopt);
  // The copy leaves this column out, so the old row takes the default of the rebuilt table.
  EXPECT_EQ(query_int(*pool, "SELECT valid_for_seconds FROM approvals WHERE id = 'qba_old'"), 3600);
  EXPECT_EQ(query_text(*pool, "SELECT status FROM approvals WHERE id = 'qba_old'"), "granted");
  // Both values are column defaults that reach a row stored before the columns existed.
  EXPECT_EQ(query_text(*pool, "SELECT role FROM users WHERE username = 'old'"), "admin");
  EXPECT_EQ(query_int(*pool, "SELECT external FROM users WHERE username = 'old'"), 0);
}

// Each case breaks one bookkeeping rule and expects the matching check in run_migrations to refuse
// the database.
TEST(MigrationsTest, MismatchingBookkeepingFailsStartUp) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* expect;
  };
  // Each case gets past the checks that come before its own. The altered checksum keeps the right
  // length and success = 1; the unknown version is also marked successful; the failed row keeps
  // its valid checksum, so only its success flag can stop the run.
  for (auto c : {Case{"changed checksum",
                      "UPDATE _quillbeck_migrations SET checksum = zeroblob(48) "
                      "WHERE version = 20260507180000",
                      "has been modified"},
                 Case{"unknown version",
                      "INSERT INTO _quillbeck_migrations VALUES (20990101000000, 'future', 't', 1, "
                      "zeroblob(48), 0)",
                      "missing in the resolved migrations"},
                 Case{"failed migration",
                      "UPDATE _quillbeck_migrations SET success = 0 WHERE version = 20260507180000",
                      "partially applied"}}) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so one alteration cannot affect the next.
    testing::TempDir dir;
    auto pool = open_pool(dir.db());
    ASSERT_TRUE(pool);
    // Stops just before "auth". The users table already exists at this point but without pw_hash,
    // which is why the last check looks for that column and not just for the table.
    ASSERT_TRUE(migrations::run_migrations(*pool, std::span(migrations::kMigrations).first(3)));
    exec_ok(*pool, c.tamper);
    auto r = migrations::run_migrations(*pool);
    ASSERT_FALSE(r);
    // The kind separates a bookkeeping mismatch from an error raised by a database call.
    EXPECT_EQ(r.error().kind, DbErrorKind::kMigration);
    EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << r.error().message;
    // Nothing further was applied.
    EXPECT_EQ(query_int(*pool,
                        "SELECT count(*) FROM sqlite_master WHERE name = 'users' AND "
                        "sql LIKE '%pw_hash%'"),
              0);
  }
}

TEST(MigrationsTest, FailingMigrationIsRolledBackAndEarlierOnesStay) {
  testing::TempDir dir;
  auto pool = open_pool(dir.db());
  ASSERT_TRUE(pool);
  // Leaves "teams" as the next migration to run.
  ASSERT_TRUE(migrations::run_migrations(*pool, std::span(migrations::kMigrations).first(8)));
  // The migration creates teams without IF NOT EXISTS, so an existing table of that name makes it
  // fail.
  exec_ok(*pool, "CREATE TABLE teams (x)");  // makes migration 9 fail half-way
  auto r = migrations::run_migrations(*pool);
  ASSERT_FALSE(r);
  // The version gets into the message through the context that run_migrations adds.
  EXPECT_NE(r.error().message.find("20260620130000"), std::string::npos) << r.error().message;
  // Still 8: the failed migration left no row, and the tenth was not tried after it.
  EXPECT_EQ(query_int(*pool, "SELECT count(*) FROM _quillbeck_migrations"), 8);
  EXPECT_EQ(query_int(*pool, "SELECT count(*) FROM sqlite_master WHERE name = 'team_members'"), 0);
}

// Checks what the declared constraints do to real rows. The steps build on each other's data, so
// their order matters.
TEST(MigrationsTest, SchemaConstraints) {
  testing::MigratedDb db;
  ASSERT_TRUE(db.pool);
  const Pool& pool = *db.pool;
  // team_members rows are (team_id, user_id): alice is in both teams, bob only in team 1. Each
  // team has one agent.
  exec_ok(pool,
          "INSERT INTO users (id, username, pw_hash, created_at, updated_at) VALUES "
          "(1, 'alice', 'h', 't', 't'), (2, 'bob', 'h', 't', 't');"
          "INSERT INTO teams (id, name, created_at, updated_at) VALUES (1, 'red', 't', 't'), "
          "(2, 'blue', 't', 't');"
          "INSERT INTO sessions VALUES ('s1', 1, 't', 't', 't'), ('s2', 2, 't', 't', 't');"
          "INSERT INTO team_members VALUES (1, 1), (2, 1), (1, 2);"
          "INSERT INTO agent_assignments VALUES ('a1', 1), ('a2', 2);");

  // Cascades.
  exec_ok(pool, "DELETE FROM users WHERE id = 1");
  // Session s1 went with alice; bob's s2 remains.
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM sessions"), 1);
  // Alice's two memberships are gone, leaving (1, 2) for bob.
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM team_members"), 1);
  exec_ok(pool, "DELETE FROM teams WHERE id = 1");
  // Bob's membership was in team 1, so deleting the team removes the last row.
  EXPECT_EQ(query_int(pool, "SELECT count(*) FROM team_members"), 0);
  // a1 was assigned to the deleted team; a2 belongs to team 2 and stays.
  EXPECT_EQ(query_text(pool, "SELECT group_concat(agent_id) FROM agent_assignments"), "a2");

  // Statements run on the connection directly here because some are expected to fail.
  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  struct Case {
    const char* sql;
    bool ok;
  };
  // bob is still stored, so 'BOB' collides with him. No team 999 exists, yet the event is
  // accepted, and that row is the one the final check of this test reads.
  for (auto c : {
           Case{"INSERT INTO users (username, pw_hash, created_at, updated_at) VALUES "
                "('BOB', 'h', 't', 't')",
                false},  // unique regardless of ASCII case
           Case{"INSERT INTO approval_consumptions VALUES ('qbc_1', 'qba_none', NULL, 1, 't', "
                "'proxy')",
                false},  // unknown approval
           Case{"INSERT INTO spend_events (id, ts, agent_id, provider, source, "
                "estimated_cost_cents, decision, outcome, team_id) VALUES ('r', 't', 'a', 'p', "
                "'proxy', 0, 'allowed', 'success', 999)",
                true},  // no foreign key on team_id
       }) {
    EXPECT_EQ(static_cast<bool>((*conn)->exec(c.sql)), c.ok) << c.sql;
  }

  // users.id is reused after the highest row is deleted; alert_deadletter.id never is.
  exec_ok(pool, "DELETE FROM users WHERE id = 2");
  // users is empty by now, so the new row gets id 1, which alice once had. Without AUTOINCREMENT
  // SQLite takes the highest id present plus one.
  exec_ok(pool,
          "INSERT INTO users (username, pw_hash, created_at, updated_at) VALUES "
          "('carol', 'h', 't', 't')");
  EXPECT_EQ(query_int(pool, "SELECT id FROM users WHERE username = 'carol'"), 1);
  const char* dead =
      "INSERT INTO alert_deadletter (ts, alert_kind, severity, transport, attempts, "
      "payload_json, last_error) VALUES ('t', 'k', 's', 'slack', 1, '{}', 'e')";
  // The first two inserts get ids 1 and 2. After 2 is deleted the third gets 3, because SQLite
  // remembers the highest id ever used; counting from the rows present would give 2 again.
  exec_ok(pool, dead);
  exec_ok(pool, dead);
  exec_ok(pool, "DELETE FROM alert_deadletter WHERE id = 2");
  exec_ok(pool, dead);
  EXPECT_EQ(query_int(pool, "SELECT max(id) FROM alert_deadletter"), 3);
  // The accepted event named none of these three columns, so their defaults '[]', '{}' and 1 join
  // to this text.
  EXPECT_EQ(query_text(pool, "SELECT binding_caps || tags || schema_version FROM spend_events"),
            "[]{}1");
}

TEST(MigrationsTest, ChecksumIsSha384OfTheText) {
  // The digest has the same length for any input, an empty one included.
  EXPECT_EQ(migrations::checksum("").size(), 48u);
  // One trailing space is enough to change the checksum, so even a whitespace edit to an applied
  // text makes the next start fail.
  EXPECT_NE(migrations::checksum(migrations::kMigrations[0].sql),
            migrations::checksum(std::string(migrations::kMigrations[0].sql) + " "));
  // Strictly ascending also rules out duplicates, which the map in run_migrations would drop
  // without an error.
  for (std::size_t i = 1; i < migrations::kMigrations.size(); ++i) {
    EXPECT_LT(migrations::kMigrations[i - 1].version, migrations::kMigrations[i].version);
  }
}

}  // namespace
}  // namespace quillbeck::store
