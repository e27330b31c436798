/*
 * Runs account provisioning and team assignment against a real migrated database and checks both
 * the returned values and the rows left behind. Most cases go through provision(), which blocks on
 * the fixture's I/O threads until the coroutine ends. The race is provoked with parallel threads,
 * while the rarer vanished-row outcome is forced with a database trigger.
 */
#include "oidc/provision.hpp"

#include <gtest/gtest.h>

#include <future>

#include "oidc/test_support.hpp"

namespace quillbeck::oidc {
namespace {

using store::testing::exec_ok;
using store::testing::query_text;

class ProvisionTest : public testing::OidcFixture {
 protected:
  core::Result<ProvisionedUser, ProvisionError> provision(const std::string& name, auth::Role role,
                                                          std::vector<std::string> teams = {}) {
    return io_.run(provision_oidc_user(users_, name, role, std::move(teams)));
  }
};

TEST_F(ProvisionTest, CreatesThenFollowsTheRoleAndKeepsTheStoredName) {
  auto first = provision("Erin@Example.com", auth::Role::kMember, {"T"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->user.external);
  EXPECT_EQ(first->team_names, std::vector<std::string>{"T"});
  // Differs from the first call in letter case and role, so one call shows both that the row is
  // reused and that its role changes.
  auto again = provision("erin@example.COM", auth::Role::kAdmin);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->user.id, first->user.id);
  EXPECT_EQ(again->user.username, "Erin@Example.com");
  EXPECT_EQ(again->user.role, auth::Role::kAdmin);
  EXPECT_EQ(users_count(), 1);
}

TEST_F(ProvisionTest, PasswordAccountIsRefusedAndLeftAlone) {
  ASSERT_TRUE(io_.run(users_.create("root", "a-long-password", auth::Role::kViewer)));
  // The role asked for differs from the stored viewer, so a role written before the refusal would
  // show in the query below.
  auto r = provision("ROOT", auth::Role::kAdmin);
  ASSERT_FALSE(r);
  EXPECT_EQ(query_text(*db_.pool, "SELECT role FROM users"), "viewer");
}

TEST_F(ProvisionTest, ConcurrentFirstSignInsShareOneAccount) {
  for (int round = 0; round < 5; ++round) {
    const std::string name = "race" + std::to_string(round) + "@example.com";
    std::vector<std::future<core::Result<ProvisionedUser, ProvisionError>>> runs;
    for (int i = 0; i < 6; ++i) {
      // The lambda holds `name` by reference. Futures from std::async wait in their destructors,
      // and `runs` is destroyed before `name`, so even an ASSERT that leaves the loop early cannot
      // leave a thread with a dangling reference.
      runs.push_back(std::async(std::launch::async, [&] {
        return io_.run(provision_oidc_user(users_, name, auth::Role::kMember, {}));
      }));
    }
    std::int64_t id = -1;
    for (auto& f : runs) {
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().message;
      // -1 means no result seen yet; the first account id becomes the one the other five must
      // match.
      if (id < 0) id = r->user.id;
      EXPECT_EQ(r->user.id, id);
    }
  }
  // Five rounds of six sign-ins leave 5 rows, not 30.
  EXPECT_EQ(users_count(), 5);
}

TEST_F(ProvisionTest, DuplicateWithoutAWinnerIsAnError) {
  // The insert trips over a row its own trigger adds; the statement's failure takes that row
  // away again, so the name is taken at creation and free at the second lookup.
  exec_ok(*db_.pool,
          "CREATE TRIGGER ghost BEFORE INSERT ON users WHEN NEW.username = 'ghost' BEGIN "
          "INSERT INTO users (username, pw_hash, role, external, created_at, updated_at) VALUES "
          "('ghost', '', 'viewer', 1, 'x', 'x'); END");
  auto r = provision("ghost", auth::Role::kViewer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "user vanished after duplicate-username race");
  EXPECT_EQ(users_count(), 0);
}

TEST_F(ProvisionTest, TeamsAreMatchedByExactNameAndReplacedWhole) {
  exec_teams({"Dev", "Ops", "QA"});
  auto u = provision("t@example.com", auth::Role::kViewer);
  ASSERT_TRUE(u);
  const auto id = u->user.id;
  // Assigns, then returns the resulting team names sorted and comma-joined. GROUP_CONCAT over no
  // rows is NULL, which COALESCE turns into "", so "?" stands apart as a query that gave no value.
  // The query has no user filter and relies on this test having a single user.
  auto assign = [&](std::vector<std::string> names) {
    auto r = io_.run(assign_teams_from_groups(teams_, id, std::move(names)));
    EXPECT_TRUE(r);
    return query_text(*db_.pool,
                      "SELECT COALESCE(GROUP_CONCAT(name, ','), '') FROM (SELECT t.name FROM "
                      "team_members m JOIN teams t ON t.id = m.team_id ORDER BY t.name)")
        .value_or("?");
  };
  EXPECT_EQ(assign({"Dev", "QA"}), "Dev,QA");
  EXPECT_EQ(assign({"ops", "Ops", "Missing"}), "Ops");  // letter case counts; nothing created
  EXPECT_EQ(assign({}), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams"), 3);
}

}  // namespace
}  // namespace quillbeck::oidc
