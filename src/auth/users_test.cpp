/*
 * Exercises UserStore against a migrated test database: creating accounts, looking them up,
 * password login, changes and guarded deletion. Most tests use a fixture with a manual clock, run
 * each store coroutine to its end through sync, and compare the result with what plain SQL reads
 * from the same pool. Rows that must hold odd roles, broken hashes or known times are inserted
 * directly, past the store's own create calls. The last test builds its own pools, to show that
 * password checking and database work do not wait for each other.
 */
#include "auth/users.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>
#include <vector>

#include "auth/password.hpp"
#include "auth/sessions.hpp"
#include "auth/test_support.hpp"
#include "store/test_support.hpp"

namespace quillbeck::auth {
namespace {

using store::testing::exec_ok;
using store::testing::MigratedDb;
using store::testing::query_int;
using store::testing::query_text;
using store::testing::sync;
using testing::t0;
using namespace std::chrono_literals;

// A cheap (cost 4) bcrypt hash, so that tests which only need a stored hash stay fast.
std::string cheap_hash(const std::string& password) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // bcrypt takes 16 bytes of salt. Fixed bytes make the setting, and so the hash of a given
  // password, the same on each run. Cost 4 means 2^4 = 16 key setup rounds, against 2^12 = 4096
  // for the cost 12 hashes that create stores.
  const char salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, salt, 16, setting.data(), setting.size()), nullptr);
  // The scratch area must be zeroed before its first use, which the braces do.
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting.data(), &data, sizeof data);
  // On success out points into the local data, so the hash is copied into the returned string
  // before data goes away. A null result becomes an empty string, because a std::string must not
  // be built from null.
  return out ? out : "";
}

// Members are built in declaration order and destroyed in reverse. store_ takes the pool and the
// clock in its constructor, so it must stay declared after db_ and clock_.
class UserStoreTest : public ::testing::Test {
 protected:
  UserStoreTest() : clock_(t0()), store_(*db_.pool, clock_) {}
  const store::Pool& pool() const { return *db_.pool; }

  // Inserts a row directly; returns its id.
  std::int64_t insert(const std::string& name, const std::string& pw_hash,
                      const std::string& role = "admin", int external = 0) {
    auto conn = pool().acquire();
    // The ASSERT macros return without a value, so a helper that returns an id has to use EXPECT.
    EXPECT_TRUE(conn);
    auto st = (*conn)->prepare(
        "INSERT INTO users (username, pw_hash, role, external, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, '2026-01-01T00:00:00+00:00', '2026-01-02T00:00:00.5+00:00')");
    EXPECT_TRUE(st);
    st->bind(1, name).bind(2, pw_hash).bind(3, role).bind(4, std::int64_t{external});
    EXPECT_TRUE(st->run());
    // SQLite keeps the last row id per connection, so it has to be read from the connection that
    // ran the insert, while that one is still held.
    return sqlite3_last_insert_rowid((*conn)->handle());
  }

  store::testing::MigratedDb db_;
  core::ManualClock clock_;
  UserStore store_;
};

// Text that is not exactly a known role gives the least role, viewer, rather than an error. The
// case with an explicit length of 6 keeps its trailing NUL, which shows that the whole string is
// compared and not just the part before the NUL.
TEST(RoleTest, ParseIsTotalAndCaseSensitive) {
  const std::vector<std::pair<std::string, Role>> cases = {
      {"admin", Role::kAdmin},
      {"member", Role::kMember},
      {"viewer", Role::kViewer},
      {"Admin", Role::kViewer},
      {"ADMIN", Role::kViewer},
      {"owner", Role::kViewer},
      {"", Role::kViewer},
      {"admin ", Role::kViewer},
      {std::string("admin\0", 6), Role::kViewer},
  };
  for (const auto& [text, role] : cases) EXPECT_EQ(parse_role(text), role) << text;
  // The text form of each role must parse back to that role, since roles are stored as text.
  for (Role r : {Role::kAdmin, Role::kMember, Role::kViewer}) EXPECT_EQ(parse_role(as_str(r)), r);
  EXPECT_EQ(as_str(Role::kMember), "member");
}

TEST_F(UserStoreTest, CreateHashesAndNamesAreUniqueWithoutRegardToCase) {
  // A part of a second makes the stored time show its fraction: t0 plus 250 ms is written with
  // .250 below.
  clock_.advance(250ms);
  auto u = sync(store_.create("alice", "s3cret-password", Role::kMember));
  ASSERT_TRUE(u) << u.error().to_string();
  EXPECT_EQ(u->username, "alice");
  EXPECT_EQ(u->role, Role::kMember);
  EXPECT_FALSE(u->external);
  EXPECT_EQ(u->created_at, t0() + 250ms);
  EXPECT_EQ(u->updated_at, u->created_at);
  EXPECT_EQ(store::testing::query_text(pool(), "SELECT created_at FROM users"),
            "2026-03-01T12:00:00.250+00:00");
  const auto stored = store::testing::query_text(pool(), "SELECT pw_hash FROM users").value_or("");
  // The first seven characters hold the bcrypt variant and the cost, here 12.
  EXPECT_EQ(stored.substr(0, 7), "$2b$12$");
  EXPECT_TRUE(password::verify("s3cret-password", stored));

  auto found = sync(store_.find_by_username("ALICE"));
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  // The first star opens the Result and the second the optional inside it. The whole user is
  // compared, so what create returned must equal what a later read builds from the row.
  EXPECT_EQ(**found, *u);
  auto by_id = sync(store_.find_by_id(u->id));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, *found);

  // A name that differs only in case is a duplicate for external users as well, although alice was
  // created with a password.
  for (const std::string dup : {"Alice", "ALICE", "alice"}) {
    auto d = sync(store_.create_external(dup, Role::kViewer));
    ASSERT_FALSE(d) << dup;
    EXPECT_EQ(d.error().kind, CreateErrorKind::kDuplicate);
    EXPECT_EQ(d.error().to_string(), "username already exists");
  }
  auto d = sync(store_.create("Alice", "other-password", Role::kAdmin));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "username already exists");
  // The four refused creations left no row behind.
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM users"), 1);
}

TEST_F(UserStoreTest, CreateExternalHasNoPassword) {
  auto u = sync(store_.create_external("sso@example.com", Role::kViewer));
  ASSERT_TRUE(u) << u.error().to_string();
  EXPECT_TRUE(u->external);
  EXPECT_EQ(store::testing::query_text(pool(), "SELECT pw_hash FROM users"), "");
  // The external flag, not just the lack of a password, marks the row; the login test relies on
  // that flag.
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT external FROM users"), 1);
  auto c = sync(store_.count());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 1);
}

TEST_F(UserStoreTest, NamesAreStoredAsGivenWhateverTheirBytes) {
  // Names are neither checked nor changed. The explicit length of 10 keeps the embedded NUL and
  // the six letters after it, and the name with quotes would break a statement that pasted it into
  // its SQL text.
  const std::vector<std::string> names = {"",
                                          std::string("nul\0inside", 10),
                                          "\xff\xfe not utf-8",
                                          std::string(10000, 'n'),
                                          "x' OR '1'='1",
                                          "h\xc3\xa9llo"};
  for (const auto& name : names) {
    auto u = sync(store_.create_external(name, Role::kViewer));
    ASSERT_TRUE(u) << u.error().to_string();
    auto f = sync(store_.find_by_username(name));
    ASSERT_TRUE(f);
    // Prints the size, because a name here can be 10000 bytes long or hold unprintable bytes.
    ASSERT_TRUE(f->has_value()) << name.size();
    EXPECT_EQ((*f)->username, name);
    EXPECT_EQ((*f)->id, u->id);
  }
  // The stored name that starts with these three letters goes on after a NUL, so a lookup that
  // stopped at the NUL would wrongly find it.
  auto none = sync(store_.find_by_username(std::string("nul", 3)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Only ASCII letters fold: É and é are different names.
  auto accented = sync(store_.create_external("H\xc3\x89LLO", Role::kViewer));
  EXPECT_TRUE(accented);
}

TEST_F(UserStoreTest, PasswordsThatCannotBeHashedFailCreate) {
  // The length of 9 keeps the NUL in the middle. The crypt functions take C strings and would hash
  // only the first four characters, so any password starting the same way would match; create
  // refuses it instead and inserts nothing.
  auto u = sync(store_.create("nul", std::string("pass\0word", 9), Role::kAdmin));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, CreateErrorKind::kOther);
  EXPECT_EQ(u.error().to_string(), "hash password: password contains a NUL byte");
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM users"), 0);
}

TEST_F(UserStoreTest, StoredRolesOtherThanAdminOrMemberReadAsViewer) {
  const auto owner = insert("o", "", "owner");
  const auto capital = insert("c", "", "Admin");
  const auto member = insert("m", "", "member");
  auto l = sync(store_.list());
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_EQ(l->size(), 3u);
  // The rows come back in the order they were inserted, which the indexes below depend on.
  EXPECT_EQ((*l)[0].id, owner);
  EXPECT_EQ((*l)[0].role, Role::kViewer);
  EXPECT_EQ((*l)[1].id, capital);
  EXPECT_EQ((*l)[1].role, Role::kViewer);
  EXPECT_EQ((*l)[2].id, member);
  EXPECT_EQ((*l)[2].role, Role::kMember);
  // 1767312000 is midnight UTC on 2 January 2026, the updated_at that insert writes, and its
  // fraction .5 must read as 500 ms, not 5 ms.
  EXPECT_EQ((*l)[2].updated_at, core::from_unix_seconds(1767312000) + 500ms);
}

TEST_F(UserStoreTest, VerifyLogin) {
  insert("alice", cheap_hash("right"), "member");
  insert("sso", cheap_hash("right"), "admin", 1);  // external, even with a usable hash
  insert("broken", "not-a-hash");
  insert("empty", "");

  struct Case {
    const char* name;
    const char* password;
    bool ok;
  };
  // Covers the ways to be refused next to three spellings of one name that are accepted. The
  // broken row is tried with its own stored text as the password, so a plain comparison of the two
  // would wrongly let it in.
  for (const Case c :
       {Case{"alice", "right", true}, Case{"ALICE", "right", true}, Case{"aLiCe", "right", true},
        Case{"alice", "wrong", false}, Case{"alice", "", false}, Case{"nobody", "right", false},
        Case{"", "", false}, Case{"sso", "right", false}, Case{"broken", "not-a-hash", false},
        Case{"empty", "", false}}) {
    auto r = sync(store_.verify_login(c.name, c.password));
    // A refused login is still a successful Result that holds no user. That is true for an unknown
    // name and for an unusable hash too, so the caller cannot tell these cases apart by the
    // result.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->has_value(), c.ok) << c.name << "/" << c.password;
    if (c.ok && r->has_value()) {
      EXPECT_EQ((*r)->username, "alice");  // the stored spelling
      EXPECT_EQ((*r)->role, Role::kMember);
    }
  }
}

TEST_F(UserStoreTest, VerifyLoginFailsOnACorruptTimeOnlyAfterAMatch) {
  insert("alice", cheap_hash("right"));
  store::testing::exec_ok(pool(), "UPDATE users SET created_at = 'long ago'");
  // A wrong password is refused without the bad time being noticed. The right one needs a full
  // User, and building it fails on created_at with a parse error.
  auto wrong = sync(store_.verify_login("alice", "wrong"));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->has_value());
  auto right = sync(store_.verify_login("alice", "right"));
  ASSERT_FALSE(right);
  EXPECT_EQ(right.error().kind, store::DbErrorKind::kParse);
  // Lookups have no password step in front, so they fail at once, and one unreadable row fails the
  // whole list.
  EXPECT_FALSE(sync(store_.find_by_username("alice")));
  EXPECT_FALSE(sync(store_.list()));
}

TEST_F(UserStoreTest, SetPasswordAndSetRole) {
  insert("alice", cheap_hash("old"));
  const auto sso = insert("sso", "", "viewer", 1);
  // Moves the clock so that the updated_at written by set_password, five seconds after t0, differs
  // from the time insert stored.
  clock_.advance(5s);

  auto p = sync(store_.set_password("ALICE", "new password"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(*p);
  EXPECT_FALSE(sync(store_.verify_login("alice", "old"))->has_value());
  EXPECT_TRUE(sync(store_.verify_login("alice", "new password"))->has_value());
  EXPECT_EQ(
      store::testing::query_text(pool(), "SELECT updated_at FROM users WHERE username = 'alice'"),
      "2026-03-01T12:00:05+00:00");

  // An external user's hash can be set, yet it still never signs in with a password.
  auto ps = sync(store_.set_password("sso", "pw for sso"));
  ASSERT_TRUE(ps);
  EXPECT_TRUE(*ps);
  EXPECT_FALSE(sync(store_.verify_login("sso", "pw for sso"))->has_value());

  auto r = sync(store_.set_role("Sso", Role::kMember));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ((*sync(store_.find_by_id(sso)))->role, Role::kMember);

  // An unknown name is reported as false inside a successful Result, not as an error.
  for (const std::string name : {"nobody", ""}) {
    auto nr = sync(store_.set_role(name, Role::kAdmin));
    ASSERT_TRUE(nr);
    EXPECT_FALSE(*nr);
    auto np = sync(store_.set_password(name, "whatever"));
    ASSERT_TRUE(np);
    EXPECT_FALSE(*np);
  }
  // The length of 3 keeps the NUL. Changing a password applies the same rule as creating a user.
  auto nul = sync(store_.set_password("alice", std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "hash password: password contains a NUL byte");
}

TEST_F(UserStoreTest, DeleteCheckedKeepsTheLastUser) {
  const auto alice = insert("alice", "");
  auto last = sync(store_.delete_checked("ALICE"));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, DeleteOutcome::kLastUser);
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM users"), 1);

  // Only one user is left at this point, yet an unknown name gives kNotFound, not kLastUser.
  auto missing = sync(store_.delete_checked("nobody"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, DeleteOutcome::kNotFound);

  insert("bob", "");
  // Gives alice a session and a team membership, so that the counts after her deletion show
  // whether the rows that refer to her went too.
  SessionStore sessions(pool(), 3600, clock_);
  ASSERT_TRUE(sync(sessions.create(alice)));
  store::testing::exec_ok(
      pool(), "INSERT INTO teams (id, name, created_at, updated_at) VALUES (1, 't', 'x', 'x')");
  store::testing::exec_ok(pool(), "INSERT INTO team_members (team_id, user_id) VALUES (1, " +
                                      std::to_string(alice) + ")");
  auto del = sync(store_.delete_checked("Alice"));
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, DeleteOutcome::kDeleted);
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM team_members"), 0);
  // With alice gone, bob has become the last user and is kept.
  EXPECT_EQ(*sync(store_.delete_checked("bob")), DeleteOutcome::kLastUser);
}

TEST_F(UserStoreTest, ConcurrentDeletionsNeverRemoveTheLastUser) {
  // A race may not show in a single run, so it is tried five times. The plain SQL delete empties
  // the table between rounds, which delete_checked would refuse to do.
  for (int round = 0; round < 5; ++round) {
    store::testing::exec_ok(pool(), "DELETE FROM users");
    const std::vector<std::string> names = {"u0", "u1", "u2", "u3"};
    for (const auto& n : names) insert(n, "");
    std::atomic<int> deleted{0};
    std::vector<std::thread> threads;
    for (const auto& n : names) {
      // Each thread deletes a different user, so all four calls compete for the right to leave one
      // behind. A failed ASSERT leaves only this lambda, and the other threads still run and get
      // joined.
      threads.emplace_back([&, n] {
        auto r = sync(store_.delete_checked(n));
        ASSERT_TRUE(r) << r.error().message;
        if (*r == DeleteOutcome::kDeleted) ++deleted;
      });
    }
    for (auto& t : threads) t.join();
    // Of four deletions exactly three succeed, and which user stays depends on timing. Checking
    // the count and then deleting as two separate steps could let two threads both see two users
    // and remove both.
    EXPECT_EQ(deleted.load(), 3);
    EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM users"), 1);
  }
}

TEST_F(UserStoreTest, FindOfAnUnknownUserIsNone) {
  // Not finding a user is a successful Result holding none, so callers must check both layers.
  auto a = sync(store_.find_by_id(42));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->has_value());
  auto b = sync(store_.find_by_username("ghost"));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_value());
  auto c = sync(store_.count());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 0);
}

TEST(UserStorePoolsTest, PasswordChecksNeverHoldUpTheDatabasePool) {
  boost::asio::io_context io;  // outlives both pools, whose threads post to it
  store::PoolOptions opts;
  opts.blocking = std::make_shared<store::BlockingPool>(1);  // one database thread
  MigratedDb db(opts);
  ASSERT_TRUE(db.pool);
  exec_ok(*db.pool,
          "INSERT INTO users (username, pw_hash, role, external, created_at, updated_at) VALUES "
          "('alice', '" + cheap_hash("pw") + "', 'admin', 0, '2026-01-01T00:00:00+00:00', "
          "'2026-01-01T00:00:00+00:00')");
  auto cpu = std::make_shared<store::BlockingPool>(1);
  UserStore users(*db.pool, core::SystemClock::instance(), cpu);

  // The password pool's only thread is busy until the gate opens.
  std::promise<void> gate;
  // A shared_future can be copied, so the posted task holds its own copy.
  auto opened = gate.get_future().share();
  // Must be posted before the login starts, so that the login's password check has to queue behind
  // it on the one thread.
  cpu->post([opened] { opened.wait(); });
  std::atomic<bool> answered{false};
  std::optional<User> user;
  // The coroutine uses locals by reference, which works because runner is joined before they go
  // out of scope.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await users.verify_login("alice", "pw");
        if (r) user = *r;
        // Set even when the login fails, so that the check on user below tells a failed login from
        // one that never finished.
        answered = true;
      },
      boost::asio::detached);
  // Started after co_spawn, because run() returns at once when the context has no work.
  std::thread runner([&] { io.run(); });

  // The login waits for the password pool while the database thread still answers.
  auto count = [&] { return query_int(*db.pool, "SELECT count(*) FROM users"); };
  // Runs on the only database thread. If the login kept that thread while waiting for its password
  // check, this call would never return, since the gate opens only afterwards.
  EXPECT_EQ(sync(db.pool->run(count)), 1);
  EXPECT_FALSE(answered.load());
  gate.set_value();
  // run() returns once the login has finished, and joining makes its write to user visible here,
  // so user needs no lock.
  runner.join();
  ASSERT_TRUE(answered.load());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "alice");
}

}  // namespace
}  // namespace quillbeck::auth
