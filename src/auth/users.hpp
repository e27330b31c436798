#pragma once
// Panel users with their roles: the one reader and writer of the `users` table.
//
// User names are matched without regard to ASCII letter case everywhere (the column is COLLATE
// NOCASE and every lookup by name uses that collation); the name is otherwise stored exactly as
// given, any bytes included. The uniqueness of names and the rule that the last user cannot be
// deleted are enforced by the statements themselves, so concurrent callers need no lock.
//
// UserStore is a cheap handle (a pool clone, the clock and the password pool); copies share the
// database. Statements run on the pool's blocking threads and bcrypt on a small CPU pool of its
// own, so that logins never hold up the database work of the audit writer or grant draws; every
// method resumes the awaiting coroutine on its own executor. Safe to call from any thread. Database
// and parse errors are returned unchanged; a password that cannot be hashed (the random source
// failed, or a NUL byte within its first 72 bytes) comes back as an error whose message starts
// "hash password: ".
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "store/blocking_pool.hpp"
#include "store/db_error.hpp"
#include "store/pool.hpp"

namespace quillbeck::auth {

// Most to least privileged.
enum class Role { kAdmin, kMember, kViewer };

std::string_view as_str(Role r) noexcept;  // "admin", "member", "viewer"
// Total and case-sensitive: "admin" and "member" are themselves; every other text is viewer, so
// an unknown stored role never grants more than viewer.
Role parse_role(std::string_view text) noexcept;

struct User {
  std::int64_t id = 0;
  std::string username;  // as stored
  Role role = Role::kViewer;
  bool external = false;  // provisioned by OpenID Connect; never signs in with a password
  core::UtcTime created_at;
  core::UtcTime updated_at;
  friend bool operator==(const User&, const User&) = default;
};

enum class CreateErrorKind { kDuplicate, kOther };

struct CreateError {
  CreateErrorKind kind = CreateErrorKind::kOther;
  store::DbError cause;  // the underlying error (also for kDuplicate)
  // "username already exists" for a duplicate; otherwise the underlying error's text.
  std::string to_string() const;
};

enum class DeleteOutcome { kDeleted, kNotFound, kLastUser };

class UserStore {
 public:
  // `cpu` runs the bcrypt work; when null the store makes its own of kPasswordThreads threads.
  explicit UserStore(store::Pool pool, const core::Clock& clock = core::SystemClock::instance(),
                     std::shared_ptr<store::BlockingPool> cpu = nullptr);

  static constexpr std::size_t kPasswordThreads = 2;

  boost::asio::awaitable<store::DbResult<std::int64_t>> count() const;
  boost::asio::awaitable<store::DbResult<std::optional<User>>> find_by_id(std::int64_t id) const;
  boost::asio::awaitable<store::DbResult<std::optional<User>>> find_by_username(
      std::string username) const;
  // Every user, ascending id; one unreadable time fails the whole call.
  boost::asio::awaitable<store::DbResult<std::vector<User>>> list() const;

  // A password user: hashes `password` (bcrypt, cost 12) and inserts the row.
  boost::asio::awaitable<core::Result<User, CreateError>> create(std::string username,
                                                                 std::string password,
                                                                 Role role) const;
  // An OpenID Connect user: empty password hash, external set.
  boost::asio::awaitable<core::Result<User, CreateError>> create_external(std::string username,
                                                                          Role role) const;

  // The user when the name and password are right, none otherwise. Always costs one bcrypt
  // verification: an unknown name, an external user or a stored hash that can never verify is
  // checked against the dummy hash, so the time taken does not tell whether the name exists.
  boost::asio::awaitable<store::DbResult<std::optional<User>>> verify_login(
      std::string username, std::string password) const;

  // Whether a user was changed. `updated_at` becomes now.
  boost::asio::awaitable<store::DbResult<bool>> set_role(std::string username, Role role) const;
  boost::asio::awaitable<store::DbResult<bool>> set_password(std::string username,
                                                             std::string password) const;

  // Deletes the user only while at least one other user exists, in one statement; the user's
  // sessions and team memberships go with it.
  boost::asio::awaitable<store::DbResult<DeleteOutcome>> delete_checked(std::string username) const;

 private:
  store::DbResult<std::optional<User>> find_by_id_blocking(std::int64_t id) const;
  store::DbResult<std::optional<User>> find_by_name_blocking(const std::string& username) const;
  core::Result<User, CreateError> insert_blocking(const std::string& username,
                                                  const std::string& pw_hash, Role role,
                                                  bool external) const;
  struct LoginRow;
  store::DbResult<std::optional<LoginRow>> login_row_blocking(const std::string& username) const;
  store::DbResult<DeleteOutcome> delete_checked_blocking(const std::string& username) const;

  store::Pool pool_;
  const core::Clock* clock_;
  std::shared_ptr<store::BlockingPool> cpu_;
};

}  // namespace quillbeck::auth
