/*
 * Reads and writes panel users, keeping SQL on the database pool's threads and bcrypt on a
 * separate CPU pool. Public methods are coroutines that move their arguments into a closure, run
 * it through pool_.run and return its result; the closures call the blocking helpers, call
 * detail::execute or step a statement themselves. Creating a user, changing a password and
 * checking a login also wait for bcrypt, and hold no connection from this code while they do. A
 * store must outlive the awaitables it returns, since their bodies use its members when they run.
 */
#include "auth/users.hpp"

#include <utility>

#include "auth/password.hpp"
#include "auth/store_support.hpp"

namespace quillbeck::auth {

using store::DbError;
using store::DbErrorKind;
using store::DbResult;
using store::Statement;

namespace {

// The order is a contract with user_from, which reads these columns by position. Change the two
// together.
constexpr const char* kUserColumns = "id, username, role, external, created_at, updated_at";

// A User from the six columns of kUserColumns starting at `first`.
store::DbResult<User> user_from(const store::Statement& st, int first) {
  // Both times are parsed before the User is built, so an unreadable one yields an error and no
  // partial user. An unrecognised role is not an error: parse_role turns it into viewer.
  const std::int64_t id = st.int64(first);
  auto created = detail::parse_db_time(st.text(first + 4), "user created_at");
  if (!created) return core::Err(std::move(created).error());
  auto updated = detail::parse_db_time(st.text(first + 5), "user updated_at");
  if (!updated) return core::Err(std::move(updated).error());
  return User{id,
              st.text(first + 1),
              parse_role(st.text(first + 2)),
              st.int64(first + 3) != 0,
              *created,
              *updated};
}

// The kind is the one used for SQLite failures, so the message prefix is what marks a hashing
// failure.
store::DbError hash_error(const password::PasswordError& e) {
  return store::DbError{store::DbErrorKind::kSqlite, 0, "hash password: " + e.message};
}

// Runs a prepared single-row user select; none when there is no row.
store::DbResult<std::optional<User>> one_user(store::Statement& st) {
  // The result has two layers: an error means that the step or a time failed, while an empty
  // optional means that the query worked and matched nobody. One step is enough because ids and
  // names are unique.
  auto row = st.step();
  if (!row) return core::Err(std::move(row).error());
  if (!*row) return std::optional<User>();
  auto u = user_from(st, 0);
  if (!u) return core::Err(std::move(u).error());
  return std::optional<User>(std::move(*u));
}

}  // namespace

// Produces the text that is stored in the role column, and parse_role reverses it for the three
// roles. A value outside the enum also ends at the final return, so it is written as the least
// privileged role.
std::string_view as_str(Role r) noexcept {
  switch (r) {
    case Role::kAdmin:
      return "admin";
    case Role::kMember:
      return "member";
    case Role::kViewer:
      break;
  }
  return "viewer";
}

// For example, "Admin" with a capital letter gives viewer.
Role parse_role(std::string_view text) noexcept {
  if (text == "admin") return Role::kAdmin;
  if (text == "member") return Role::kMember;
  return Role::kViewer;
}

std::string CreateError::to_string() const {
  return kind == CreateErrorKind::kDuplicate ? "username already exists" : cause.message;
}

// The stored fields of a user that a login needs, read before the slow password check.
struct UserStore::LoginRow {
  // The times stay as text so that verify_login can parse them after the password has passed. The
  // members are filled by position in login_row_blocking, so their order matters.
  std::int64_t id = 0;
  std::string username, pw_hash, role, created, updated;
  bool external = false;
};

// The clock is kept by address, so it must outlive this store, its copies and any closure still
// queued with that pointer.
UserStore::UserStore(store::Pool pool, const core::Clock& clock,
                     std::shared_ptr<store::BlockingPool> cpu)
    : pool_(std::move(pool)), clock_(&clock), cpu_(std::move(cpu)) {
  // Copies of the store share this pool through the shared_ptr, so copying one into a closure
  // starts no new threads.
  if (!cpu_) cpu_ = std::make_shared<store::BlockingPool>(kPasswordThreads, "qb-password");
}

// Blocks while it waits for a connection and runs the query, so call it from a pool thread. The
// connection is declared before the statement, which makes the statement go away first on return.
store::DbResult<std::optional<User>> UserStore::find_by_id_blocking(std::int64_t id) const {
  auto conn = pool_.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?1");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, id);
  return one_user(*st);
}

store::DbResult<std::optional<User>> UserStore::find_by_name_blocking(
    const std::string& username) const {
  auto conn = pool_.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  // NOCASE folds ASCII letters alone: "ALICE" finds "alice", but accented letters must match
  // exactly.
  auto st = (*conn)->cached(std::string("SELECT ") + kUserColumns +
                            " FROM users WHERE username = ?1 COLLATE NOCASE");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, username);
  return one_user(*st);
}

core::Result<User, CreateError> UserStore::insert_blocking(const std::string& username,
                                                           const std::string& pw_hash, Role role,
                                                           bool external) const {
  // One clock reading serves both columns and the returned User, so a new user has equal
  // created_at and updated_at.
  const core::UtcTime now = clock_->now();
  const std::string now_text = detail::db_time(now);
  auto conn = pool_.acquire();
  if (!conn) return core::Err(CreateError{CreateErrorKind::kOther, std::move(conn).error()});
  auto st = (*conn)->cached(
      "INSERT INTO users (username, pw_hash, role, external, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
  if (!st) return core::Err(CreateError{CreateErrorKind::kOther, std::move(st).error()});
  // There are five bindings for six columns because ?5 appears twice in the statement.
  st->bind(1, username)
      .bind(2, pw_hash)
      .bind(3, as_str(role))
      .bind(4, std::int64_t{external ? 1 : 0})
      .bind(5, now_text);
  // The insert itself detects a taken name. Looking first would leave a gap in which another
  // caller could insert the same name.
  if (auto r = st->run(); !r) {
    const auto kind = detail::is_unique_violation(r.error()) ? CreateErrorKind::kDuplicate
                                                             : CreateErrorKind::kOther;
    return core::Err(CreateError{kind, std::move(r).error()});
  }
  // SQLite keeps the last row id per connection, so it must be read from the connection that did
  // the insert, while it is still held. After release, another caller's insert could change it.
  return User{sqlite3_last_insert_rowid((*conn)->handle()), username, role, external, now, now};
}

store::DbResult<std::optional<UserStore::LoginRow>> UserStore::login_row_blocking(
    const std::string& username) const {
  auto conn = pool_.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached(
      "SELECT id, username, pw_hash, role, external, created_at, updated_at FROM users "
      "WHERE username = ?1 COLLATE NOCASE");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, username);
  auto row = st->step();
  if (!row) return core::Err(std::move(row).error());
  if (!*row) return std::optional<LoginRow>();
  // The initialisers follow the order of LoginRow and not that of the select: external is column 4
  // but comes last here.
  return std::optional<LoginRow>(LoginRow{st->int64(0), st->text(1), st->text(2), st->text(3),
                                          st->text(5), st->text(6), st->int64(4) != 0});
}

store::DbResult<DeleteOutcome> UserStore::delete_checked_blocking(
    const std::string& username) const {
  // The count is part of the delete, so two concurrent deletions can never empty the table.
  auto n = detail::execute(pool_,
                           "DELETE FROM users WHERE username = ?1 COLLATE NOCASE "
                           "AND (SELECT COUNT(*) FROM users) > 1",
                           {username});
  if (!n) return core::Err(std::move(n).error());
  // Zero deleted rows can mean that the name is unknown or that it belongs to the last user. With
  // one user left, the count test 1 > 1 is false and nothing is removed. The lookup below tells
  // the two apart.
  if (*n > 0) return DeleteOutcome::kDeleted;
  auto conn = pool_.acquire();
  if (!conn) return core::Err(std::move(conn).error());
  auto st = (*conn)->cached("SELECT 1 FROM users WHERE username = ?1 COLLATE NOCASE");
  if (!st) return core::Err(std::move(st).error());
  st->bind(1, username);
  auto row = st->step();
  if (!row) return core::Err(std::move(row).error());
  return *row ? DeleteOutcome::kLastUser : DeleteOutcome::kNotFound;
}

boost::asio::awaitable<store::DbResult<std::int64_t>> UserStore::count() const {
  // Captures a copy of the pool instead of the store's address, so the closure does not depend on
  // the store while it runs.
  auto fn = [pool = pool_]() -> store::DbResult<std::int64_t> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    auto st = (*conn)->cached("SELECT COUNT(*) FROM users");
    if (!st) return core::Err(std::move(st).error());
    auto row = st->step();
    if (!row) return core::Err(std::move(row).error());
    return *row ? st->int64(0) : 0;
  };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<std::optional<User>>> UserStore::find_by_id(
    std::int64_t id) const {
  // The whole store is copied into the closure because the helper is a member function. The copy
  // shares the same pool, so it is cheap.
  auto fn = [self = *this, id] { return self.find_by_id_blocking(id); };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<std::optional<User>>> UserStore::find_by_username(
    std::string username) const {
  auto fn = [self = *this, name = std::move(username)] { return self.find_by_name_blocking(name); };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<std::vector<User>>> UserStore::list() const {
  // An error part way through discards the users collected so far, so callers get the full list or
  // none of it.
  auto fn = [pool = pool_]() -> store::DbResult<std::vector<User>> {
    auto conn = pool.acquire();
    if (!conn) return core::Err(std::move(conn).error());
    auto st =
        (*conn)->cached(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY id ASC");
    if (!st) return core::Err(std::move(st).error());
    std::vector<User> out;
    while (true) {
      auto row = st->step();
      if (!row) return core::Err(std::move(row).error());
      if (!*row) return out;
      auto u = user_from(*st, 0);
      if (!u) return core::Err(std::move(u).error());
      out.push_back(std::move(*u));
    }
  };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<core::Result<User, CreateError>> UserStore::create(std::string username,
                                                                          std::string password,
                                                                          Role role) const {
  // Hashing comes before a connection is acquired, so slow bcrypt work does not tie one up. As a
  // result, a duplicate name is reported after the cost of a hash has been paid.
  auto hashing = password::hash_async(*cpu_, std::move(password));
  auto h = co_await std::move(hashing);
  if (!h) co_return core::Err(CreateError{CreateErrorKind::kOther, hash_error(h.error())});
  auto fn = [self = *this, name = std::move(username), pw_hash = std::move(*h), role] {
    return self.insert_blocking(name, pw_hash, role, false);
  };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<core::Result<User, CreateError>> UserStore::create_external(
    std::string username, Role role) const {
  auto fn = [self = *this, name = std::move(username), role] {
    // No password is hashed, so this skips the CPU pool. The external flag is what sends such a
    // user down the refusing branch of verify_login.
    return self.insert_blocking(name, std::string(), role, true);
  };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<std::optional<User>>> UserStore::verify_login(
    std::string username, std::string password) const {
  auto read = [self = *this, name = std::move(username)] { return self.login_row_blocking(name); };
  auto row = co_await pool_.run(std::move(read));
  if (!row) co_return core::Err(std::move(row).error());
  // The empty check must come first, since the other two tests read through the optional.
  if (!*row || (*row)->external || !password::is_bcrypt_hash((*row)->pw_hash)) {
    // Spend the same time as a real check, so that the answer does not tell whether the name
    // exists.
    auto dummy = [pw = std::move(password)] {
      return password::verify(pw, password::dummy_hash());
    };
    (void)co_await cpu_->run(std::move(dummy));
    // The outcome of the dummy check is dropped, so even a match signs nobody in. The caller sees
    // the same empty result as for a wrong password.
    co_return std::optional<User>();
  }
  // Refers into row, which lives in the coroutine frame and so stays valid across the next
  // suspension.
  LoginRow& r = **row;
  auto check = password::verify_async(*cpu_, std::move(password), r.pw_hash);
  if (!co_await std::move(check)) co_return std::optional<User>();
  // Parsing waits until the password is accepted, so a wrong password gives the plain empty result
  // even when the stored times are unreadable.
  auto created_at = detail::parse_db_time(r.created, "user created_at");
  if (!created_at) co_return core::Err(std::move(created_at).error());
  auto updated_at = detail::parse_db_time(r.updated, "user updated_at");
  if (!updated_at) co_return core::Err(std::move(updated_at).error());
  // The external field can be a constant because external users have already returned above.
  co_return std::optional<User>(
      User{r.id, std::move(r.username), parse_role(r.role), false, *created_at, *updated_at});
}

boost::asio::awaitable<store::DbResult<bool>> UserStore::set_role(std::string username,
                                                                  Role role) const {
  auto fn = [pool = pool_, clock = clock_, name = std::move(username),
             role]() -> store::DbResult<bool> {
    // The time is taken when the closure runs and not when the call is made. SQLite counts matched
    // rows, so giving a user the role they already have still returns true and moves updated_at.
    auto n = detail::execute(pool,
                             "UPDATE users SET role = ?1, updated_at = ?2 "
                             "WHERE username = ?3 COLLATE NOCASE",
                             {as_str(role), detail::db_time(clock->now()), name});
    if (!n) return core::Err(std::move(n).error());
    return *n > 0;
  };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<bool>> UserStore::set_password(std::string username,
                                                                      std::string password) const {
  // The hash is computed before the name is looked up, so an unknown name costs a full hash and
  // then returns false. If hashing fails, the stored hash and updated_at are left alone.
  auto hashing = password::hash_async(*cpu_, std::move(password));
  auto h = co_await std::move(hashing);
  if (!h) co_return core::Err(hash_error(h.error()));
  auto fn = [pool = pool_, clock = clock_, name = std::move(username),
             pw_hash = std::move(*h)]() -> store::DbResult<bool> {
    auto n = detail::execute(pool,
                             "UPDATE users SET pw_hash = ?1, updated_at = ?2 "
                             "WHERE username = ?3 COLLATE NOCASE",
                             {pw_hash, detail::db_time(clock->now()), name});
    if (!n) return core::Err(std::move(n).error());
    return *n > 0;
  };
  co_return co_await pool_.run(std::move(fn));
}

boost::asio::awaitable<store::DbResult<DeleteOutcome>> UserStore::delete_checked(
    std::string username) const {
  // The delete and the follow-up lookup run in one closure, so the coroutine is not resumed
  // between them.
  auto fn = [self = *this, name = std::move(username)] {
    return self.delete_checked_blocking(name);
  };
  co_return co_await pool_.run(std::move(fn));
}

}  // namespace quillbeck::auth
