#pragma once
// Panel sign-in sessions: rows of the `sessions` table.
//
// A session lives for a fixed lifetime from its creation; using it never extends it. `validate`
// moves `last_seen_at` forward at most once a minute (only when strictly more than 60 s have
// passed), so a busy panel does not write on every request. The store knows nothing of cookies:
// the panel signs the id (cookie::sign) and hands the verified id back to `validate`.
//
// SessionStore is a cheap handle (a pool clone, the lifetime and the clock); copies share the
// database. Every method runs its statements on the pool's blocking threads and resumes the
// awaiting coroutine on its own executor; safe to call from any thread. Database and parse errors
// are returned unchanged, except that the refreshing update and the clean-up delete inside
// `validate` ignore theirs (a busy or read-only database still lets live sessions validate).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/time.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::auth {

struct Session {
  std::string id;
  std::int64_t user_id = 0;
  core::UtcTime expires_at;
  friend bool operator==(const Session&, const Session&) = default;
};

struct SessionInfo {
  std::string id;
  std::string username;
  core::UtcTime created_at;
  core::UtcTime expires_at;
  core::UtcTime last_seen_at;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// 32 bytes from the CSPRNG as 64 lower-case hex digits; fails only when the generator does.
[[nodiscard]] core::Result<std::string, core::CryptoError> new_session_id();

class SessionStore {
 public:
  // `lifetime_secs` may be any value: expiry saturates at the ends of the time range, and a
  // negative lifetime makes sessions that are already expired. `clock` must outlive the store.
  SessionStore(store::Pool pool, std::int64_t lifetime_secs,
               const core::Clock& clock = core::SystemClock::instance());

  // Inserts a new session for `user_id` (an unknown user is refused by the foreign key).
  boost::asio::awaitable<store::DbResult<Session>> create(std::int64_t user_id) const;
  // The live session named `id`; none when there is none or it has expired (an expired row is
  // deleted on the way).
  boost::asio::awaitable<store::DbResult<std::optional<Session>>> validate(std::string id) const;
  // Deletes the session; true when a row went.
  boost::asio::awaitable<store::DbResult<bool>> delete_session(std::string id) const;
  // Every session with its user's name, newest first; one unreadable time fails the whole call.
  boost::asio::awaitable<store::DbResult<std::vector<SessionInfo>>> list() const;
  // Deletes every session whose expiry is at or before now; returns how many went.
  boost::asio::awaitable<store::DbResult<std::int64_t>> prune_expired() const;

  std::int64_t lifetime_secs() const noexcept { return lifetime_secs_; }

 private:
  store::DbResult<Session> create_blocking(std::int64_t user_id) const;
  store::DbResult<std::optional<Session>> validate_blocking(const std::string& id) const;
  store::DbResult<std::vector<SessionInfo>> list_blocking() const;

  store::Pool pool_;
  std::int64_t lifetime_secs_;
  const core::Clock* clock_;
};

}  // namespace quillbeck::auth
