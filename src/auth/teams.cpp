/*
 * Keeps teams, their members and the assignment of agents to teams in the database. Each public
 * coroutine moves its arguments into a closure and awaits it on the pool, so the SQL runs away
 * from the caller's executor. Simple writes go through the shared runner, and two local helpers
 * cover id lists and "did a row change" answers. Replacing a user's memberships is the one
 * operation that needs several statements, so it runs in a transaction. Failures come back as
 * values, and only team creation wraps them in a type of its own.
 */
#include "auth/teams.hpp"

#include <utility>

#include "auth/store_support.hpp"

namespace quillbeck::auth {

using store::DbResult;
using store::Pool;

namespace {

// The query must take one integer as ?1 and return an integer in its first column. No matching
// rows gives an empty list, not an error, and a failure part way through discards the ids gathered
// so far.
store::DbResult<std::vector<std::int64_t>> id_list(const store::Pool& pool, const std::string& sql,
                                                   std::int64_t param) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(sql);
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, param);
  std::vector<std::int64_t> out;
  while (true) {
    auto row = st->step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) return out;
    out.push_back(st->int64(0));
  }
}

// Separates "nothing matched", which is a successful false, from a database error.
store::DbResult<bool> changed_any(const store::Pool& pool, const std::string& sql,
                                  std::initializer_list<detail::Param> params) {
  auto n = detail::execute(pool, sql, params);
  if (!n) return core::Err(std::move(n).error());
  return *n > 0;
}

// Replaces the whole set of teams for one user. An empty list therefore leaves the user in no
// team.
store::DbResult<void> set_memberships_blocking(const store::Pool& pool, std::int64_t user_id,
                                               const std::vector<std::int64_t>& team_ids) {
  auto conn = pool.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  // The delete and the inserts must use this one connection to belong to the transaction. Without
  // it, other connections could see the user with no teams between the two steps, and a failed
  // insert would lose the old memberships.
  auto tx = store::Transaction::begin(**conn);
  if (!tx) return core::Err(std::move(tx).error());
  {
    auto del = (*conn)->cached("DELETE FROM team_members WHERE user_id = ?1");
    if (!del) return core::Err(std::move(del).error());
    del->bind(1, user_id);
    if (auto r = del->run(); !r) return core::Err(std::move(r).error());
  }
  for (const std::int64_t team_id : team_ids) {
    // The EXISTS test skips ids with no team, and OR IGNORE skips pairs that are already present.
    // With only team 3 in the table, the ids {3, 99} add one row and still succeed.
    auto ins = (*conn)->cached(
        "INSERT OR IGNORE INTO team_members (team_id, user_id) "
        "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM teams WHERE id = ?3)");
    if (!ins) return core::Err(std::move(ins).error());
    ins->bind(1, team_id).bind(2, user_id).bind(3, team_id);
    if (auto r = ins->run(); !r) return core::Err(std::move(r).error());
  }
  return tx->commit();  // on any early return the guard rolls back
}

}  // namespace

// A duplicate gets a fixed message suitable for display, while any other kind passes on the
// database's own text.
std::string TeamCreateError::to_string() const {
  return kind == TeamCreateErrorKind::kDuplicate ? "team name already exists" : cause.message;
}

TeamStore::TeamStore(store::Pool pool, const core::Clock& clock)
    : pool_(std::move(pool)), clock_(&clock) {}

// Uniqueness is left to the insert itself. Looking for the name first would leave a gap in which
// another connection could add it.
boost::asio::awaitable<core::Result<Team, TeamCreateError>> TeamStore::create_team(
    std::string name) const {
  auto fn = [pool = pool_, clock = clock_,
             name = std::move(name)]() -> core::Result<Team, TeamCreateError> {
    const core::UtcTime now = clock->now();
    auto conn = pool.acquire();
    if (!conn)
      return core::Err(TeamCreateError{TeamCreateErrorKind::kOther, std::move(conn).error()});
    // ?2 appears twice, so a single bound time fills both created_at and updated_at.
    auto st =
        (*conn)->cached("INSERT INTO teams (name, created_at, updated_at) VALUES (?1, ?2, ?2)");
    if (!st) return core::Err(TeamCreateError{TeamCreateErrorKind::kOther, std::move(st).error()});
    st->bind(1, name).bind(2, detail::db_time(now));
    if (auto r = st->run(); !r) {
      // Only a unique or primary key conflict counts as a duplicate name. The original error is
      // kept as the cause in both cases.
      const auto kind = detail::is_unique_violation(r.error()) ? TeamCreateErrorKind::kDuplicate
                                                               : TeamCreateErrorKind::kOther;
      return core::Err(TeamCreateError{kind, std::move(r).error()});
    }
    // SQLite keeps the last row id per connection, so it must be read before this connection goes
    // back to the pool, where another insert could change it.
    return Team{sqlite3_last_insert_rowid((*conn)->handle()), name, now, now};
  };
  co_return co_await pool_.run(std::move(fn));
}

// Teams come in id order. One unreadable time fails the whole call instead of returning a partial
// list.
boost::asio::awaitable<store::DbResult<std::vector<Team>>> TeamStore::list_teams() const {
  auto fn = [pool = pool_]() -> store::DbResult<std::vector<Team>> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    auto st = (*conn)->cached("SELECT id, name, created_at, updated_at FROM teams ORDER BY id ASC");
    if (!st) return core::Err(std::move(st).error());
    std::vector<Team> out;
    while (true) {
      auto row = st->step();
      if (!row) return core::Err(std::move(row).error());
      if (!*row) return out;
      auto created = detail::parse_db_time(st->text(2), "team created_at");
      if (!created) return core::Err(std::move(created).error());
      auto updated = detail::parse_db_time(st->text(3), "team updated_at");
      if (!updated) return core::Err(std::move(updated).error());
      out.push_back(Team{st->int64(0), st->text(1), *created, *updated});
    }
  };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<bool>> TeamStore::team_exists(std::int64_t team_id) const {
  auto fn = [pool = pool_, team_id]() -> store::DbResult<bool> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    auto st = (*conn)->cached("SELECT COUNT(*) FROM teams WHERE id = ?1");
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, team_id);
    auto row = st->step();
    if (!row) return core::Err(std::move(row).error());
    // COUNT(*) yields one row even when nothing matches, so the count decides; testing *row first
    // keeps the column from being read without a row.
    return *row && st->int64(0) > 0;
  };
  co_return co_await pool_.run(std::move(fn));
}

// Returns false when there was no such team, so deleting twice is not an error.
boost::asio::awaitable<store::DbResult<bool>> TeamStore::delete_team(std::int64_t team_id) const {
  auto fn = [pool = pool_, team_id] {
    return changed_any(pool, "DELETE FROM teams WHERE id = ?1", {team_id});
  };
  co_return co_await pool_.run(std::move(fn));
}

// Sorted by team id, so the result does not depend on the order in which memberships were added.
// An unknown user and a user without teams both give an empty list.
boost::asio::awaitable<store::DbResult<std::vector<std::int64_t>>> TeamStore::team_ids_for(
    std::int64_t user_id) const {
  auto fn = [pool = pool_, user_id] {
    return id_list(pool, "SELECT team_id FROM team_members WHERE user_id = ?1 ORDER BY team_id ASC",
                   user_id);
  };
  co_return co_await pool_.run(std::move(fn));
}

// The same lookup from the other side: user ids in ascending order, and an empty list for an
// unknown team.
boost::asio::awaitable<store::DbResult<std::vector<std::int64_t>>> TeamStore::members_of(
    std::int64_t team_id) const {
  auto fn = [pool = pool_, team_id] {
    return id_list(pool, "SELECT user_id FROM team_members WHERE team_id = ?1 ORDER BY user_id ASC",
                   team_id);
  };
  co_return co_await pool_.run(std::move(fn));
}

// Adding an existing member succeeds and changes nothing. The changed-row count is dropped, so
// callers cannot tell a new membership from an old one.
boost::asio::awaitable<store::DbResult<void>> TeamStore::add_member(std::int64_t team_id,
                                                                    std::int64_t user_id) const {
  auto fn = [pool = pool_, team_id, user_id]() -> store::DbResult<void> {
    auto n = detail::execute(
        pool, "INSERT OR IGNORE INTO team_members (team_id, user_id) VALUES (?1, ?2)",
        {team_id, user_id});
    // OR IGNORE covers uniqueness conflicts but not foreign key failures, so those still arrive
    // here as errors.
    if (!n) return core::Err(std::move(n).error());
    return core::Ok{};
  };
  co_return co_await pool_.run(std::move(fn));
}

// Both ids must match, so the user's other teams are untouched. False means the user was not a
// member.
boost::asio::awaitable<store::DbResult<bool>> TeamStore::remove_member(std::int64_t team_id,
                                                                       std::int64_t user_id) const {
  auto fn = [pool = pool_, team_id, user_id] {
    return changed_any(pool, "DELETE FROM team_members WHERE team_id = ?1 AND user_id = ?2",
                       {team_id, user_id});
  };
  co_return co_await pool_.run(std::move(fn));
}

// The ids are moved into the closure, which then owns them until the blocking work has finished.
boost::asio::awaitable<store::DbResult<void>> TeamStore::set_memberships(
    std::int64_t user_id, std::vector<std::int64_t> team_ids) const {
  auto fn = [pool = pool_, user_id, ids = std::move(team_ids)] {
    return set_memberships_blocking(pool, user_id, ids);
  };
  co_return co_await pool_.run(std::move(fn));
}

// An agent belongs to at most one team. Assigning it to team 2 and then to team 5 leaves one row,
// pointing at 5.
boost::asio::awaitable<store::DbResult<void>> TeamStore::assign_agent(std::string agent_id,
                                                                      std::int64_t team_id) const {
  auto fn = [pool = pool_, agent = std::move(agent_id), team_id]() -> store::DbResult<void> {
    // ON CONFLICT(agent_id) requires a unique or primary key constraint on that column; SQLite
    // rejects the statement without one.
    auto n = detail::execute(pool,
                             "INSERT INTO agent_assignments (agent_id, team_id) VALUES (?1, ?2) "
                             "ON CONFLICT(agent_id) DO UPDATE SET team_id = excluded.team_id",
                             {agent, team_id});
    if (!n) return core::Err(std::move(n).error());
    return core::Ok{};
  };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<bool>> TeamStore::unassign_agent(
    std::string agent_id) const {
  auto fn = [pool = pool_, agent = std::move(agent_id)] {
    // The view in the parameter list points into the closure's own string, which outlives the
    // call.
    return changed_any(pool, "DELETE FROM agent_assignments WHERE agent_id = ?1", {agent});
  };
  co_return co_await pool_.run(std::move(fn));
}

// The map orders the entries by agent id, so the query needs no ORDER BY. Agents without a team
// have no entry.
boost::asio::awaitable<store::DbResult<std::map<std::string, std::int64_t>>>
TeamStore::agent_assignments() const {
  auto fn = [pool = pool_]() -> store::DbResult<std::map<std::string, std::int64_t>> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    auto st = (*conn)->cached("SELECT agent_id, team_id FROM agent_assignments");
    if (!st) return core::Err(std::move(st).error());
    std::map<std::string, std::int64_t> out;
    while (true) {
      auto row = st->step();
      if (!row) return core::Err(std::move(row).error());
      if (!*row) return out;
      out.emplace(st->text(0), st->int64(1));
    }
  };
  co_return co_await pool_.run(std::move(fn));
}

}  // namespace quillbeck::auth
