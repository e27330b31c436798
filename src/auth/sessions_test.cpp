/*
 * Exercises the session store against a migrated database and a clock that moves only when a test
 * moves it. Tests drive the coroutines to completion with sync, then read the table directly to
 * see what was really written. Expiry, refresh and pruning are checked at their exact boundaries,
 * which the manual clock makes repeatable. Corrupt times are planted with raw SQL, since the store
 * itself writes only well-formed ones.
 */
#include "auth/sessions.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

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

// Each test gets a fresh fixture holding two users and no sessions, with the clock at
// 2026-03-01T12:00:00 UTC.
class SessionStoreTest : public ::testing::Test {
 protected:
  // Sessions refer to users by foreign key, so ids 1 and 2 must exist before a test can create
  // any.
  SessionStoreTest() : clock_(t0()) {
    store::testing::exec_ok(
        pool(),
        "INSERT INTO users (id, username, pw_hash, created_at, updated_at) VALUES "
        "(1, 'alice', '', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'), "
        "(2, 'bob', '', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }
  const store::Pool& pool() const { return *db_.pool; }
  // Each call builds a new handle over the same database and clock. The ttl matters only to
  // create, because validate and prune go by the expiry stored in the row.
  SessionStore store(std::int64_t ttl = 86400) const { return SessionStore(pool(), ttl, clock_); }
  // Reads one column as raw text, bypassing the store's parsing. The column name is joined into
  // the SQL because a bound parameter can stand only for a value.
  std::string column(const std::string& col, const std::string& id) const {
    return store::testing::query_text(pool(),
                                      "SELECT " + col + " FROM sessions WHERE id = '" + id + "'")
        .value_or("<none>");
  }

  store::testing::MigratedDb db_;
  // Stores keep a pointer to this clock, so moving it affects handles made earlier as well as
  // later ones.
  core::ManualClock clock_;
};

// The odd nanosecond offset shows that all nine fraction digits survive in the stored text, and
// that the expiry keeps the same fraction.
TEST_F(SessionStoreTest, CreateStoresTheRowInTheStoredTimeForm) {
  clock_.advance(123456789ns);
  auto s = sync(store().create(1));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->id.size(), 64u);
  EXPECT_EQ(s->user_id, 1);
  EXPECT_EQ(s->expires_at, clock_.now() + 86400s);
  EXPECT_EQ(column("created_at", s->id), "2026-03-01T12:00:00.123456789+00:00");
  EXPECT_EQ(column("last_seen_at", s->id), "2026-03-01T12:00:00.123456789+00:00");
  EXPECT_EQ(column("expires_at", s->id), "2026-03-02T12:00:00.123456789+00:00");
  EXPECT_EQ(column("user_id", s->id), "1");
}

TEST_F(SessionStoreTest, CreateForAnUnknownUserFails) {
  auto s = sync(store().create(99));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("FOREIGN KEY"), std::string::npos) << s.error().message;
}

// The 60 s and 60 s + 1 ns cases pin the strict comparison from both sides. Even the longest wait,
// 3600 s, is well within the default lifetime of 86400 s, so every case validates a live session.
TEST_F(SessionStoreTest, ValidateRefreshesLastSeenOnlyAfterStrictlyMoreThanAMinute) {
  struct Case {
    std::chrono::nanoseconds after;
    bool refreshed;
  };
  for (const Case c : {Case{0s, false}, Case{30s, false}, Case{60s, false}, Case{60s + 1ns, true},
                       Case{61s, true}, Case{3600s, true}}) {
    // Going back to the start for each case gives each new session the same creation time, which
    // is why one fixed expiry string fits them all.
    clock_.set(t0());
    auto s = sync(store().create(1));
    ASSERT_TRUE(s);
    const std::string created = column("created_at", s->id);
    clock_.advance(c.after);
    auto v = sync(store().validate(s->id));
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_TRUE(v->has_value());
    EXPECT_EQ(**v, *s);  // same id, user and expiry
    EXPECT_EQ(column("last_seen_at", s->id),
              c.refreshed ? core::format_rfc3339(clock_.now()) : created)
        << c.after.count();
    EXPECT_EQ(column("expires_at", s->id), "2026-03-02T12:00:00+00:00");
  }
}

// If the interval were counted from creation, the second validation would see 91 s and write
// again, and the last check would fail.
TEST_F(SessionStoreTest, RefreshCountsFromTheLastRefreshNotFromCreation) {
  auto s = sync(store().create(1));
  ASSERT_TRUE(s);
  clock_.advance(61s);
  ASSERT_TRUE(sync(store().validate(s->id)));
  const std::string first = column("last_seen_at", s->id);
  clock_.advance(30s);  // 91 s after creation, 30 s after the refresh
  ASSERT_TRUE(sync(store().validate(s->id)));
  EXPECT_EQ(column("last_seen_at", s->id), first);
}

// Created at 12:00:00 with 3600 s to live and validated at 13:00:00 sharp. The row count shows
// that validate removed the row, so the second call takes the path for an id with no row.
TEST_F(SessionStoreTest, ExpiredAtExactlyNowIsDeletedAndGone) {
  auto s = sync(store(3600).create(1));
  ASSERT_TRUE(s);
  clock_.advance(3600s);
  auto v = sync(store(3600).validate(s->id));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM sessions"), 0);
  auto again = sync(store(3600).validate(s->id));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST_F(SessionStoreTest, UnknownIdIsNoneAndWritesNothing) {
  auto s = sync(store().create(1));
  ASSERT_TRUE(s);
  // The quote and the embedded NUL byte reach SQLite as a bound value, so they are compared as
  // data and match no row. The explicit length 3 keeps the NUL from ending the string early.
  for (const std::string& id : {std::string("nope"), std::string(), std::string(64, 'f'),
                                std::string("x' OR '1'='1"), std::string("a\0b", 3)}) {
    auto v = sync(store().validate(id));
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_FALSE(v->has_value()) << id;
  }
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(SessionStoreTest, LifetimeEdges) {
  // Negative: already expired. Huge: the expiry saturates instead of overflowing.
  auto neg = sync(store(-10).create(1));
  ASSERT_TRUE(neg);
  auto v = sync(store(-10).validate(neg->id));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());

  auto huge = sync(store(std::numeric_limits<std::int64_t>::max()).create(1));
  ASSERT_TRUE(huge) << huge.error().message;
  // A store with the default lifetime validates this session, since the stored expiry alone
  // decides.
  auto hv = sync(store().validate(huge->id));
  ASSERT_TRUE(hv) << hv.error().message;
  EXPECT_TRUE(hv->has_value());
}

// The expiry is parsed before it is compared, so unreadable text returns an error before the
// clean-up delete can run.
TEST_F(SessionStoreTest, CorruptStoredTimesAreErrorsAndTheRowStays) {
  auto s = sync(store().create(1));
  ASSERT_TRUE(s);
  store::testing::exec_ok(pool(),
                          "UPDATE sessions SET expires_at = 'tomorrow' WHERE id = '" + s->id + "'");
  auto v = sync(store().validate(s->id));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, store::DbErrorKind::kParse);
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM sessions"), 1);

  // A readable expiry in the future is restored so that validate gets past the expiry check and
  // reaches the corrupt last_seen_at.
  store::testing::exec_ok(pool(),
                          "UPDATE sessions SET expires_at = '2026-03-02T12:00:00+00:00', "
                          "last_seen_at = 'yesterday' WHERE id = '" +
                              s->id + "'");
  auto v2 = sync(store().validate(s->id));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().kind, store::DbErrorKind::kParse);
}

// At 12:00:00 the three expiries are 11:59:55, 12:00:00 and 12:00:01; the first two go and the
// third stays.
TEST_F(SessionStoreTest, PruneRemovesExpiredAtOrBeforeNow) {
  ASSERT_TRUE(sync(store(-5).create(1)));  // expired earlier
  ASSERT_TRUE(sync(store(0).create(1)));   // expires exactly now
  auto live = sync(store(1).create(2));    // one second left
  ASSERT_TRUE(live);
  auto n = sync(store().prune_expired());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(store::testing::query_text(pool(), "SELECT id FROM sessions"), live->id);
  auto again = sync(store().prune_expired());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

// Deleting an id that has already gone is a success with the value false, not an error.
TEST_F(SessionStoreTest, DeleteReportsWhetherARowWent) {
  auto s = sync(store().create(1));
  ASSERT_TRUE(s);
  auto d = sync(store().delete_session(s->id));
  ASSERT_TRUE(d);
  EXPECT_TRUE(*d);
  auto d2 = sync(store().delete_session(s->id));
  ASSERT_TRUE(d2);
  EXPECT_FALSE(*d2);
  auto v = sync(store().validate(s->id));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
}

TEST_F(SessionStoreTest, ListIsNewestFirstWithUserNamesAndFailsOnACorruptTime) {
  auto a = sync(store().create(1));
  clock_.advance(1s);
  // Created at t0 + 1 s with a lifetime of -1, so it expired at t0 and is still the newest row.
  auto b = sync(store(-1).create(2));  // expired but not pruned: still listed
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  auto l = sync(store().list());
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].id, b->id);
  EXPECT_EQ((*l)[0].username, "bob");
  EXPECT_EQ((*l)[0].created_at, t0() + 1s);
  EXPECT_EQ((*l)[0].last_seen_at, t0() + 1s);
  EXPECT_EQ((*l)[1].id, a->id);
  EXPECT_EQ((*l)[1].username, "alice");
  EXPECT_EQ((*l)[1].expires_at, t0() + 86400s);

  // Only one of the two rows is damaged, yet the whole list must fail rather than leave that row
  // out.
  store::testing::exec_ok(pool(),
                          "UPDATE sessions SET last_seen_at = 'soon' WHERE id = '" + a->id + "'");
  auto bad = sync(store().list());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, store::DbErrorKind::kParse);
}

// The schema removes the sessions along with their user; no store method takes part. Only the
// session of user 2 remains.
TEST_F(SessionStoreTest, DeletingTheUserRemovesItsSessions) {
  ASSERT_TRUE(sync(store().create(1)));
  ASSERT_TRUE(sync(store().create(1)));
  ASSERT_TRUE(sync(store().create(2)));
  store::testing::exec_ok(pool(), "DELETE FROM users WHERE id = 1");
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM sessions"), 1);
}

// The clock stands still at 120 s while the threads run, so whichever of them refresh the row
// write the same text. The final check needs at least one refresh to have succeeded.
TEST_F(SessionStoreTest, ConcurrentValidationsOfOneSession) {
  auto s = sync(store().create(1));
  ASSERT_TRUE(s);
  clock_.advance(120s);
  std::vector<std::thread> threads;
  std::atomic<int> live{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto v = sync(store().validate(s->id));
        // Threads only count successes here, and the assertion follows the joins: 8 threads times
        // 5 calls makes 40.
        if (v && v->has_value()) ++live;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(live.load(), 40);
  EXPECT_EQ(column("last_seen_at", s->id), core::format_rfc3339(t0() + 120s));
}

}  // namespace
}  // namespace quillbeck::auth
