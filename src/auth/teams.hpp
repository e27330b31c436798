#pragma once
// Teams, their members and the agents assigned to them: the tables `teams`, `team_members` and
// `agent_assignments`.
//
// A user belongs to any number of teams; an agent to at most one. Names are unique without regard
// to ASCII letter case and are stored as given (the panel trims and refuses empty names before
// calling). Deleting a team removes its memberships and assignments (the schema cascades).
// Uniqueness is enforced by the database, not by checks before the statements.
//
// TeamStore is a cheap handle (a pool clone and the clock); copies share the database. Every
// method is one statement on the pool's blocking threads, except `set_memberships`, which runs
// in one transaction; safe to call from any thread. Errors are returned unchanged.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::auth {

struct Team {
  std::int64_t id = 0;
  std::string name;
  core::UtcTime created_at;
  core::UtcTime updated_at;  // equal to created_at: teams are never renamed
  friend bool operator==(const Team&, const Team&) = default;
};

enum class TeamCreateErrorKind { kDuplicate, kOther };

struct TeamCreateError {
  TeamCreateErrorKind kind = TeamCreateErrorKind::kOther;
  store::DbError cause;
  // "team name already exists" for a duplicate; otherwise the underlying error's text.
  std::string to_string() const;
};

class TeamStore {
 public:
  explicit TeamStore(store::Pool pool, const core::Clock& clock = core::SystemClock::instance());

  boost::asio::awaitable<core::Result<Team, TeamCreateError>> create_team(std::string name) const;
  // Ascending id; one unreadable time fails the whole call.
  boost::asio::awaitable<store::DbResult<std::vector<Team>>> list_teams() const;
  boost::asio::awaitable<store::DbResult<bool>> team_exists(std::int64_t team_id) const;
  // True when a row went; the team's memberships and assignments go with it.
  boost::asio::awaitable<store::DbResult<bool>> delete_team(std::int64_t team_id) const;

  // Ascending.
  boost::asio::awaitable<store::DbResult<std::vector<std::int64_t>>> team_ids_for(
      std::int64_t user_id) const;
  boost::asio::awaitable<store::DbResult<std::vector<std::int64_t>>> members_of(
      std::int64_t team_id) const;
  // Idempotent; an unknown team or user is refused by the foreign keys.
  boost::asio::awaitable<store::DbResult<void>> add_member(std::int64_t team_id,
                                                           std::int64_t user_id) const;
  boost::asio::awaitable<store::DbResult<bool>> remove_member(std::int64_t team_id,
                                                              std::int64_t user_id) const;
  // The user's memberships become exactly the listed teams that exist (unknown ids skipped,
  // repeats counted once), all or nothing.
  boost::asio::awaitable<store::DbResult<void>> set_memberships(
      std::int64_t user_id, std::vector<std::int64_t> team_ids) const;

  // Inserts or moves the agent's one assignment (the team is not checked here).
  boost::asio::awaitable<store::DbResult<void>> assign_agent(std::string agent_id,
                                                             std::int64_t team_id) const;
  boost::asio::awaitable<store::DbResult<bool>> unassign_agent(std::string agent_id) const;
  boost::asio::awaitable<store::DbResult<std::map<std::string, std::int64_t>>> agent_assignments()
      const;

 private:
  store::Pool pool_;
  const core::Clock* clock_;
};

}  // namespace quillbeck::auth
