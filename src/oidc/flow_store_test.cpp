/*
 * Tests the store of pending sign-ins, the random secrets of a sign-in start, and the mapping of
 * scope texts and groups. Lifetimes are tested with a clock moved by hand, so nothing sleeps; the
 * concurrency test uses the real clock with a lifetime long enough not to matter. The mapping
 * tests are tables of inputs and expected results.
 */
#include "oidc/flow_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "oidc/mapping.hpp"
#include "oidc/provider.hpp"

namespace quillbeck::oidc {
namespace {

using namespace std::chrono_literals;

// The returned function keeps a pointer to this object, so the clock must outlive the store and
// stay where it is. The tests declare it before the store for that reason.
struct FakeMonotonic {
  std::chrono::steady_clock::time_point now{};
  OidcFlowStore::MonotonicNow fn() {
    return [this] { return now; };
  }
};

TEST(OidcFlowStoreTest, EntriesLiveLessThanTheirLifetime) {
  FakeMonotonic clock;
  OidcFlowStore store(60, clock.fn());
  store.insert("a", "verifier-a", "nonce-a");
  clock.now += 59s;
  auto a = store.take("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pkce_verifier, "verifier-a");
  EXPECT_EQ(a->nonce, "nonce-a");
  EXPECT_FALSE(store.take("a"));  // once only

  store.insert("b", "v", "n");
  clock.now += 60s;  // exactly the lifetime: expired
  EXPECT_FALSE(store.take("b"));

  // Expired entries go at the next insert or take, whichever state it names.
  store.insert("c", "v", "n");
  clock.now += 61s;
  // Moving the clock removes nothing by itself: "c" is expired but still counted. Inserting "d"
  // then purges "c", which leaves the size at 1 again.
  EXPECT_EQ(store.size(), 1u);
  store.insert("d", "v", "n");
  EXPECT_EQ(store.size(), 1u);

  // A clock that reads earlier than an entry's creation counts as age zero.
  clock.now -= 10s;
  EXPECT_TRUE(store.take("d"));
}

TEST(OidcFlowStoreTest, ReinsertReplacesAndZeroLifetimeKeepsNothing) {
  FakeMonotonic clock;
  OidcFlowStore store(60, clock.fn());
  store.insert("s", "v1", "n1");
  store.insert("s", "v2", "n2");
  EXPECT_EQ(store.take("s")->pkce_verifier, "v2");
  OidcFlowStore none(0, clock.fn());
  // The clock does not move here, so the entry's age is zero, which already reaches a lifetime of
  // zero.
  none.insert("s", "v", "n");
  EXPECT_FALSE(none.take("s"));
}

TEST(OidcFlowStoreTest, ConcurrentTakesOfOneStateHaveOneWinner) {
  OidcFlowStore store(3600);
  for (int round = 0; round < 50; ++round) {
    const std::string state = "s" + std::to_string(round);
    store.insert(state, "v", "n");
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Four threads race for one state; exactly one may receive the entry, as a sign-in must not
      // be completed twice. Repeating with a fresh state gives the race 50 chances to go wrong.
      threads.emplace_back([&] { winners += store.take(state).has_value() ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

TEST(FlowSecretsTest, LengthsAndTheS256Challenge) {
  // Computed independently: printf %s <verifier> | openssl dgst -sha256 -binary | base64url.
  EXPECT_EQ(pkce_challenge_s256("dBjftJeZ4CVP-mJ92K1Tk2FinkRj0yQqRUrCDu_dv-M"),
            "ffFkMVit124hqd7sW24BxmT0fB5iIS5qicBmtM7hizY");
  auto a = new_flow_secrets();
  auto b = new_flow_secrets();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->state.size(), 22u);
  EXPECT_EQ(a->nonce.size(), 22u);
  EXPECT_EQ(a->pkce_verifier.size(), 43u);
  // Checks that the challenge belongs to the verifier returned with it; the fixed pair above
  // covers the computation itself.
  EXPECT_EQ(a->pkce_challenge, pkce_challenge_s256(a->pkce_verifier));
  EXPECT_NE(a->state, b->state);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->pkce_verifier, b->pkce_verifier);
}

TEST(RequestedScopesTest, OpenidFirstThenThePiecesAsWritten) {
  using V = std::vector<std::string>;
  // "openid" is put in front when missing and moved there when written later. Matching is by exact
  // case, so "OpenID" stays as a separate piece, and repeated other pieces are kept.
  const std::vector<std::pair<std::string, V>> cases = {
      {"openid email profile groups", {"openid", "email", "profile", "groups"}},
      {"email   openid \tprofile", {"openid", "email", "profile"}},
      {"", {"openid"}},
      {"OpenID email", {"openid", "OpenID", "email"}},
      {"email email", {"openid", "email", "email"}},
      {"a\u3000b\u00a0c", {"openid", "a", "b", "c"}},  // Unicode white space splits too
      {"caf\u00e9", {"openid", "caf\u00e9"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(requested_scopes(text), want) << text;
}

TEST(GroupMappingTest, HighestRoleAndSortedUniqueTeams) {
  config::OidcCfg cfg;
  // "loud" maps to a role text in the wrong case, which must grant no more than the viewer
  // fallback.
  cfg.group_role_map = {{"b", "member"}, {"a", "admin"}, {"loud", "ADMIN"}, {"v", "viewer"}};
  cfg.group_team_map = {{"x", "Zeta"}, {"y", "Alpha"}, {"z", "Alpha"}, {"w", "alpha"}};
  using auth::Role;
  const std::vector<std::pair<std::vector<std::string>, Role>> roles = {
      {{"b", "a"}, Role::kAdmin},
      {{"b"}, Role::kMember},
      {{"loud"}, Role::kViewer},  // letter case counts in the mapped text
      {{"v", "nothing"}, Role::kViewer},
      {{"A"}, Role::kViewer},  // and in the group name
      {{}, Role::kViewer},
  };
  for (const auto& [groups, want] : roles) EXPECT_EQ(map_groups_to_role(groups, cfg), want);
  // "y" and "z" both give "Alpha", which appears once, while "alpha" is a different team. "q" has
  // no mapping and adds nothing. Upper case sorts before lower case.
  EXPECT_EQ(map_groups_to_team_names({"x", "y", "z", "w", "q"}, cfg),
            (std::vector<std::string>{"Alpha", "Zeta", "alpha"}));
  EXPECT_TRUE(map_groups_to_team_names({}, cfg).empty());
  // With no mappings configured, even a group named "a" yields only viewer.
  EXPECT_EQ(map_groups_to_role({"a"}, config::OidcCfg{}), Role::kViewer);
}

}  // namespace
}  // namespace quillbeck::oidc
