/*
 * Exercises TeamStore against a migrated database, driving its awaitables to completion with sync
 * so that results can be checked inline. The tests mix calls through the store with raw SQL on the
 * same pool, which seeds users, plants unreadable data or forces an insert to fail.
 * Single-threaded cases cover ordering, idempotence, foreign keys and cascades. The last two run
 * six threads against one store to check that the database itself settles races between creates
 * and between replacements.
 */
#include "auth/teams.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "auth/test_support.hpp"
#include "store/test_support.hpp"

namespace quillbeck::auth {
namespace {

using store::testing::exec_ok;
using store::testing::MigratedDb;
using store::testing::query_int;
using store::testing::sync;
using testing::t0;
using Ids = std::vector<std::int64_t>;

// GoogleTest builds a new fixture object for each test, so rows, triggers and clock changes do not
// carry over. The member order matters: the store takes the pool from db_ and keeps the address of
// clock_, so both must be constructed before it and destroyed after it.
class TeamStoreTest : public ::testing::Test {
 protected:
  // Memberships need existing users because of the foreign keys, so ids 1 and 2 are seeded here.
  // Their times are plain 'x', which is enough because these tests do not read users back.
  TeamStoreTest() : clock_(t0()), store_(*db_.pool, clock_) {
    store::testing::exec_ok(
        pool(),
        "INSERT INTO users (id, username, pw_hash, created_at, updated_at) VALUES "
        "(1, 'alice', '', 'x', 'x'), (2, 'bob', '', 'x', 'x')");
  }
  const store::Pool& pool() const { return *db_.pool; }
  // A failed create is recorded without ending the test, and -1 is returned in place of an id.
  std::int64_t team(const std::string& name) {
    auto t = sync(store_.create_team(name));
    EXPECT_TRUE(t) << t.error().to_string();
    return t ? t->id : -1;
  }

  store::testing::MigratedDb db_;
  core::ManualClock clock_;
  TeamStore store_;
};

TEST_F(TeamStoreTest, CreateAndListTeams) {
  // Moving the clock off its start shows that the time comes from the injected clock. The
  // milliseconds must also survive storage for the listed team to equal *ops below.
  clock_.advance(std::chrono::milliseconds(7));
  auto ops = sync(store_.create_team("Ops"));
  ASSERT_TRUE(ops) << ops.error().to_string();
  EXPECT_EQ(ops->name, "Ops");
  EXPECT_EQ(ops->created_at, t0() + std::chrono::milliseconds(7));
  EXPECT_EQ(ops->updated_at, ops->created_at);
  const auto research = team("  research ");  // stored exactly as given

  for (const std::string dup : {"ops", "OPS", "Ops"}) {
    auto d = sync(store_.create_team(dup));
    ASSERT_FALSE(d) << dup;
    EXPECT_EQ(d.error().kind, TeamCreateErrorKind::kDuplicate);
    EXPECT_EQ(d.error().to_string(), "team name already exists");
  }

  auto list = sync(store_.list_teams());
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], *ops);
  EXPECT_EQ((*list)[1].id, research);
  EXPECT_EQ((*list)[1].name, "  research ");

  EXPECT_TRUE(*sync(store_.team_exists(ops->id)));
  EXPECT_FALSE(*sync(store_.team_exists(999)));

  // Raw SQL plants a time that cannot be parsed in one row. The other team is still readable, yet
  // the whole listing must fail.
  store::testing::exec_ok(
      pool(), "UPDATE teams SET updated_at = 'never' WHERE id = " + std::to_string(research));
  auto bad = sync(store_.list_teams());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, store::DbErrorKind::kParse);
}

TEST_F(TeamStoreTest, MembershipsAddRemoveAndList) {
  const auto a = team("a");
  const auto b = team("b");
  // The memberships are added with b before a, so the expected {a, b} proves ordering by id and
  // not by insertion.
  ASSERT_TRUE(sync(store_.add_member(b, 1)));
  ASSERT_TRUE(sync(store_.add_member(a, 1)));
  ASSERT_TRUE(sync(store_.add_member(a, 1)));  // idempotent
  ASSERT_TRUE(sync(store_.add_member(a, 2)));
  EXPECT_EQ(*sync(store_.team_ids_for(1)), (Ids{a, b}));
  EXPECT_EQ(*sync(store_.members_of(a)), (Ids{1, 2}));
  EXPECT_EQ(*sync(store_.members_of(999)), Ids{});
  // Four adds succeeded but one was a repeat, which leaves three rows.
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT COUNT(*) FROM team_members"), 3);

  // Unknown team or user: refused by the foreign keys.
  EXPECT_FALSE(sync(store_.add_member(999, 1)));
  EXPECT_FALSE(sync(store_.add_member(a, 999)));

  EXPECT_TRUE(*sync(store_.remove_member(a, 2)));
  EXPECT_FALSE(*sync(store_.remove_member(a, 2)));
  EXPECT_EQ(*sync(store_.members_of(a)), (Ids{1}));
}

TEST_F(TeamStoreTest, SetMembershipsReplacesWithExistingTeamsOnly) {
  const auto a = team("a");
  const auto b = team("b");
  const auto c = team("c");
  ASSERT_TRUE(sync(store_.add_member(a, 1)));
  ASSERT_TRUE(sync(store_.add_member(b, 2)));

  struct Case {
    Ids given;
    Ids expected;
  };
  // The cases run in sequence on one user, so each replaces what the previous one left: {a}, {c},
  // {a, b}, {}, {}, {a, b, c}. The first drops a repeat and an unknown id together, and the third
  // shows that an empty list clears everything.
  for (const auto& tc : {Case{{c, c, 999}, {c}}, Case{{b, a}, {a, b}}, Case{{}, {}},
                         Case{{-1, 0, 999}, {}}, Case{{a, b, c}, {a, b, c}}}) {
    auto r = sync(store_.set_memberships(1, tc.given));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*sync(store_.team_ids_for(1)), tc.expected);
  }
  EXPECT_EQ(*sync(store_.team_ids_for(2)), (Ids{b}));  // other users untouched
}

TEST_F(TeamStoreTest, SetMembershipsIsAllOrNothing) {
  const auto a = team("a");
  ASSERT_TRUE(sync(store_.add_member(a, 1)));
  // An unknown user violates the foreign key on the insert: nothing changes.
  auto r = sync(store_.set_memberships(999, {a}));
  EXPECT_FALSE(r);
  // A failure after the delete rolls the delete back.
  store::testing::exec_ok(
      pool(),
      "CREATE TRIGGER fail_insert BEFORE INSERT ON team_members WHEN NEW.user_id = 1 "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The trigger sits on team_members, so creating a team still works.
  const auto b = team("b");
  auto r2 = sync(store_.set_memberships(1, {b}));
  ASSERT_FALSE(r2);
  // ABORT undoes just the failing insert and leaves the transaction open, so membership a is still
  // here because the store rolled the earlier delete back.
  EXPECT_EQ(*sync(store_.team_ids_for(1)), (Ids{a}));
}

TEST_F(TeamStoreTest, AgentAssignments) {
  const auto one = team("one");
  const auto two = team("two");
  EXPECT_TRUE(sync(store_.agent_assignments())->empty());
  ASSERT_TRUE(sync(store_.assign_agent("agent-1", one)));
  ASSERT_TRUE(sync(store_.assign_agent("agent-2", one)));
  ASSERT_TRUE(sync(store_.assign_agent("agent-1", two)));  // moves
  auto m = sync(store_.agent_assignments());
  ASSERT_TRUE(m);
  // The map has one entry for agent-1 although it was assigned twice, so the second call replaced
  // its team.
  EXPECT_EQ(*m, (std::map<std::string, std::int64_t>{{"agent-1", two}, {"agent-2", one}}));
  EXPECT_FALSE(sync(store_.assign_agent("agent-3", 999)));  // foreign key

  EXPECT_TRUE(*sync(store_.unassign_agent("agent-2")));
  EXPECT_FALSE(*sync(store_.unassign_agent("agent-2")));
  EXPECT_EQ(sync(store_.agent_assignments())->size(), 1u);
}

TEST_F(TeamStoreTest, DeletingATeamTakesItsMembershipsAndAssignments) {
  const auto a = team("a");
  const auto b = team("b");
  ASSERT_TRUE(sync(store_.add_member(a, 1)));
  ASSERT_TRUE(sync(store_.add_member(b, 1)));
  ASSERT_TRUE(sync(store_.assign_agent("x", a)));
  ASSERT_TRUE(sync(store_.assign_agent("y", b)));
  EXPECT_TRUE(*sync(store_.delete_team(a)));
  EXPECT_FALSE(*sync(store_.delete_team(a)));
  EXPECT_EQ(*sync(store_.team_ids_for(1)), (Ids{b}));
  EXPECT_EQ(*sync(store_.agent_assignments()), (std::map<std::string, std::int64_t>{{"y", b}}));
}

// Three threads use each spelling. Results of any other kind are left uncounted, so an error such
// as a busy database would make the totals fall short of one and five.
TEST_F(TeamStoreTest, ConcurrentCreatesOfOneNameMakeOneTeam) {
  std::atomic<int> made{0}, dup{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto r = sync(store_.create_team(i % 2 ? "Shared" : "shared"));
      if (r)
        ++made;
      else if (r.error().kind == TeamCreateErrorKind::kDuplicate)
        ++dup;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(dup.load(), 5);
}

// A replacement that was not atomic could leave a mixture such as {a, b, c} or a partial {a}.
// Either whole list is accepted because the last writer is not predictable.
TEST_F(TeamStoreTest, ConcurrentReplacementsLeaveOneWholeList) {
  const auto a = team("a");
  const auto b = team("b");
  const auto c = team("c");
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto r = sync(store_.set_memberships(1, i % 2 ? Ids{a, b} : Ids{c}));
      EXPECT_TRUE(r) << r.error().message;
    });
  }
  for (auto& t : threads) t.join();
  const auto got = *sync(store_.team_ids_for(1));
  EXPECT_TRUE(got == (Ids{a, b}) || got == (Ids{c})) << got.size();
}

}  // namespace
}  // namespace quillbeck::auth
