/*
 * Runs the SQL behind panel sessions. Each public coroutine packs its arguments into a closure and
 * awaits it on the pool. Create, validate and list go through a private blocking method, while
 * delete and prune need one statement and call the shared runner directly. Times cross the
 * database as text: written with db_time, read back with parse_db_time, and compared with the
 * injected clock. Errors travel back as values, so each step is checked before its result is used.
 */
#include "auth/sessions.hpp"

#include <chrono>

#include "auth/store_support.hpp"

namespace quillbeck::auth {

using store::DbError;
using store::DbErrorKind;
using store::DbResult;

namespace {
// The comparison is strict: a session last seen exactly 60 s ago is not written again.
constexpr auto kRefreshAfter = std::chrono::seconds(60);
}  // namespace

core::Result<std::string, core::CryptoError> new_session_id() { return core::random_token_hex(32); }

SessionStore::SessionStore(store::Pool pool, std::int64_t lifetime_secs, const core::Clock& clock)
    : pool_(std::move(pool)), lifetime_secs_(lifetime_secs), clock_(&clock) {}

// A failing random generator is reported as a DbError of kind kSqlite with code 0, so callers
// handle one error type. Nothing has been written at that point.
store::DbResult<Session> SessionStore::create_blocking(std::int64_t user_id) const {
  auto id = new_session_id();
  if (!id)
    return core::Err(
        store::DbError{store::DbErrorKind::kSqlite, 0, "session id: " + id.error().message});
  // One clock reading feeds all three columns, so created_at equals last_seen_at, and the expiry
  // is exactly the lifetime later.
  const core::UtcTime now = clock_->now();
  const core::UtcTime expiry = core::plus_seconds(now, lifetime_secs_);
  const std::string now_text = detail::db_time(now);
  auto n = detail::execute(pool_,
                           "INSERT INTO sessions (id, user_id, created_at, expires_at, "
                           "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                           {*id, user_id, now_text, detail::db_time(expiry), now_text});
  if (!n) return core::Err(std::move(n).error());
  return Session{std::move(*id), user_id, expiry};
}

// Reads the row, decides on expiry, then refreshes if due. An absent id and an expired one both
// give an empty optional, so callers cannot tell them apart; an error means that the answer is
// unknown.
store::DbResult<std::optional<Session>> SessionStore::validate_blocking(
    const std::string& id) const {
  std::int64_t user_id = 0;
  std::string expires_text;
  std::string last_seen_text;
  {
    // The connection and statement are destroyed when this block ends, before execute acquires a
    // connection of its own, so one validation never holds two at once.
    auto conn = pool_.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    auto st =
        (*conn)->cached("SELECT user_id, expires_at, last_seen_at FROM sessions WHERE id = ?1");
    if (!st) return core::Err(std::move(st).error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) return std::optional<Session>();
    user_id = st->int64(0);
    expires_text = st->text(1);
    last_seen_text = st->text(2);
  }
  auto expires = detail::parse_db_time(expires_text, "session expires_at");
  if (!expires) return core::Err(std::move(expires).error());
  const core::UtcTime now = clock_->now();
  // The expiry instant itself counts as expired: with a lifetime of 3600 s, a session created at
  // 12:00:00 is gone at 13:00:00.
  if (now >= *expires) {
    // Best effort: a row left behind is removed by the next validation or by pruning.
    (void)detail::execute(pool_, "DELETE FROM sessions WHERE id = ?1", {id});
    return std::optional<Session>();
  }
  auto last_seen = detail::parse_db_time(last_seen_text, "session last_seen_at");
  if (!last_seen) return core::Err(std::move(last_seen).error());
  if (now - *last_seen > kRefreshAfter) {
    // Best effort: a failed refresh only means the next request tries again.
    (void)detail::execute(pool_, "UPDATE sessions SET last_seen_at = ?1 WHERE id = ?2",
                          {detail::db_time(now), id});
  }
  return std::optional<Session>(Session{id, user_id, *expires});
}

// Expired rows that are not yet pruned are listed too. An error part way through drops the rows
// already collected.
store::DbResult<std::vector<SessionInfo>> SessionStore::list_blocking() const {
  auto conn = pool_.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(
      "SELECT s.id, u.username, s.created_at, s.expires_at, s.last_seen_at "
      "FROM sessions s JOIN users u ON u.id = s.user_id ORDER BY s.created_at DESC");
  if (!st) return core::Err(std::move(st).error());
  std::vector<SessionInfo> out;
  while (true) {
    auto row = st->step();
    if (!row) return core::Err(std::move(row).error());
    if (!*row) break;
    auto created = detail::parse_db_time(st->text(2), "session created_at");
    if (!created) return core::Err(std::move(created).error());
    auto expires = detail::parse_db_time(st->text(3), "session expires_at");
    if (!expires) return core::Err(std::move(expires).error());
    auto seen = detail::parse_db_time(st->text(4), "session last_seen_at");
    if (!seen) return core::Err(std::move(seen).error());
    out.push_back(SessionInfo{st->text(0), st->text(1), *created, *expires, *seen});
  }
  return out;
}

boost::asio::awaitable<store::DbResult<Session>> SessionStore::create(std::int64_t user_id) const {
  // The closure carries its own copy of the store, but the coroutine reads pool_ through this, so
  // the store must still exist when the awaitable starts running.
  auto fn = [self = *this, user_id] { return self.create_blocking(user_id); };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<std::optional<Session>>> SessionStore::validate(
    std::string id) const {
  auto fn = [self = *this, id = std::move(id)] { return self.validate_blocking(id); };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<bool>> SessionStore::delete_session(std::string id) const {
  auto fn = [pool = pool_, id = std::move(id)]() -> store::DbResult<bool> {
    auto n = detail::execute(pool, "DELETE FROM sessions WHERE id = ?1", {id});
    if (!n) return core::Err(std::move(n).error());
    return *n > 0;
  };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<std::vector<SessionInfo>>> SessionStore::list() const {
  auto fn = [self = *this] { return self.list_blocking(); };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<std::int64_t>> SessionStore::prune_expired() const {
  auto fn = [pool = pool_, clock = clock_] {
    // This compares text, which follows time order because db_time has one form and '+' sorts
    // before '.' and the digits: "12:00:00+00:00" comes before "12:00:00.5+00:00".
    return detail::execute(pool, "DELETE FROM sessions WHERE expires_at <= ?1",
                           {detail::db_time(clock->now())});
  };
  co_return co_await pool_.run(std::move(fn));
}

}  // namespace quillbeck::auth
