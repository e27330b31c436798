// The kill-switch routes: the global switch through the engine, per-agent switches in the map,
// the role and team checks, scope errors, and the live events.
#include "panel/routes_test_support.hpp"

namespace quillbeck::panel::testing {
namespace {

using nlohmann::json;

class KillSwitchRoutes : public RoutesFixture {
 protected:
  // Every event published since the receiver was made, as JSON text.
  static std::vector<std::string> drain(events::PanelEventReceiver& rx) {
    std::vector<std::string> out;
    // Takes what is already queued and stops at the first empty result instead of waiting, so an
    // event has to be published before its request returns to be seen here.
    for (auto e = rx.try_recv(); e; e = rx.try_recv()) out.push_back(e->to_json_text());
    return out;
  }
};

// The receiver is made before the first request, so the final drain also proves that the refused
// POST sent nothing: two POSTs, one event.
TEST_F(KillSwitchRoutes, GlobalSwitchForAdminsOnly) {
  make_users();
  auto rx = events_.subscribe();
  auto denied = post_as(member_red_, "/api/kill_switch", R"({"scope":"global","on":true})");
  EXPECT_EQ(denied.status, 403u);
  EXPECT_EQ(denied.body, "forbidden: requires admin role");
  // Read after the refused POST, so `global` being false shows that the role check ran before the
  // switch was touched.
  EXPECT_EQ(get_as(admin_, "/api/kill_switch").body, R"({"agents":[],"global":false})");

  // The extra key "x" must not cause a refusal, and the missing reason has to show up as "" in the
  // event.
  auto on = post_as(admin_, "/api/kill_switch", R"({"scope":"global","on":true,"x":1})");
  EXPECT_EQ(on.status, 200u);
  EXPECT_EQ(on.body, R"({"on":true,"scope":"global"})");
  EXPECT_EQ(get_as(viewer_red_, "/api/kill_switch").body, R"({"agents":[],"global":true})");
  EXPECT_EQ(drain(rx),
            std::vector<std::string>{R"({"kind":"kill_switch_changed","on":true,"reason":""})"});
}

// The agent a-red is given to the red team; the requests then cover a viewer, another team, an
// agent without a team, the right team and an admin.
TEST_F(KillSwitchRoutes, AgentSwitchFollowsTeams) {
  make_users();
  ASSERT_TRUE(io_.run(teams_.assign_agent("a-red", red_)));
  auto rx = events_.subscribe();
  struct Case {
    std::string who, cookie, agent;
    unsigned status;
    std::string body;
  };
  // The rows run in order on the same state. The first three are refused and must leave no trace;
  // the last two stop a-red and fresh. An agent without a team is out of a member's reach, while
  // an admin may stop one that was never assigned.
  const std::vector<Case> cases = {
      {"viewer", viewer_red_, "a-red", 403, "forbidden: requires member or admin role"},
      {"other team", member_blue_, "a-red", 403, "forbidden: not a member of the resource's team"},
      {"unassigned", member_red_, "a-none", 403, "forbidden: not a member of the resource's team"},
      {"own team", member_red_, "a-red", 200, R"({"on":true,"scope":"agent:a-red"})"},
      {"admin, never seen", admin_, "fresh", 200, R"({"on":true,"scope":"agent:fresh"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto a = post_as(c.cookie, "/api/kill_switch",
                     R"({"scope":"agent:)" + c.agent + R"(","on":true,"reason":"why"})");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // A member of the blue team sees both stopped agents, so the list is not narrowed to the
  // reader's own team. A set is compared because the order of the list is not part of the check.
  auto listed = json::parse(get_as(member_blue_, "/api/kill_switch").body);
  std::set<std::string> stopped;
  for (const auto& r : listed["agents"]) {
    EXPECT_EQ(r["stopped"], true);
    stopped.insert(r["agent_id"]);
  }
  EXPECT_EQ(stopped, (std::set<std::string>{"a-red", "fresh"}));
  // A token asked for after the stop must already be cancelled, or an agent that starts late would
  // run on.
  EXPECT_TRUE(state_->kill_switches.token_for(*core::AgentId::parse("fresh")).is_cancelled());

  EXPECT_EQ(post_as(member_red_, "/api/kill_switch", R"({"scope":"agent:a-red","on":false})").body,
            R"({"on":false,"scope":"agent:a-red"})");
  // Releasing an agent that was never stopped is accepted like any other release, and it is
  // announced too.
  EXPECT_EQ(post_as(admin_, "/api/kill_switch", R"({"scope":"agent:never","on":false})").status,
            200u);
  EXPECT_EQ(get_as(admin_, "/api/kill_switch").body,
            R"({"agents":[{"agent_id":"fresh","stopped":true}],"global":false})");
  // Seven POSTs, four events: the three refusals sent none. The two releases gave no reason, which
  // leaves the space after the scope at the end of the text.
  EXPECT_EQ(drain(rx),
            (std::vector<std::string>{
                R"({"kind":"kill_switch_changed","on":true,"reason":"agent:a-red why"})",
                R"({"kind":"kill_switch_changed","on":true,"reason":"agent:fresh why"})",
                R"({"kind":"kill_switch_changed","on":false,"reason":"agent:a-red "})",
                R"({"kind":"kill_switch_changed","on":false,"reason":"agent:never "})"}));
}

TEST_F(KillSwitchRoutes, BadScopesAndBodies) {
  auto rx = events_.subscribe();
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The first two rows fail the scope match, by letter case and by the extra "s". The last two
  // pass the prefix test and fail in the id parser, so their error code differs.
  const std::vector<Case> cases = {
      {R"({"scope":"Global","on":true})", 400,
       R"({"detail":"unknown scope: Global","error":"invalid_scope"})"},
      {R"({"scope":"agents:a","on":true})", 400,
       R"({"detail":"unknown scope: agents:a","error":"invalid_scope"})"},
      {R"({"scope":"agent:","on":true})", 400,
       R"({"detail":"id must be non-empty","error":"invalid_agent_id"})"},
      {R"({"scope":"agent:a b","on":true})", 400,
       R"({"detail":"id contains invalid characters; allowed: a-z A-Z 0-9 _ -","error":"invalid_agent_id"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = post_json("/api/kill_switch", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // These bodies parse as JSON but have the wrong shape, with a missing key, a wrong type or an
  // array at the top, and give 422. The lone "{" further down is not JSON at all and gives 400.
  for (const char* body : {R"({"scope":"global"})", R"({"on":true})", R"({"scope":1,"on":true})",
                           R"({"scope":"global","on":"yes"})", R"([])"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post_json("/api/kill_switch", body).status, 422u);
  }
  EXPECT_EQ(post_json("/api/kill_switch", "{").status, 400u);
  // None of the refusals above may have reached a switch or the event channel.
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(state_->kill_switches.stopped_agents().empty());
}

}  // namespace
}  // namespace quillbeck::panel::testing
