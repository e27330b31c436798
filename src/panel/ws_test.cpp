// The live-event WebSocket with the npm `ws` client: the handshake with and without a session,
// refusals before the upgrade, the visibility rule, frame contents in order, and the cut of a
// connection that stops reading.
#include "panel/ws.hpp"

#include <gtest/gtest.h>

#include "panel/test_child.hpp"
#include "panel/test_support.hpp"

namespace quillbeck::panel {
namespace {

using events::PanelEvent;

// Each test serves its own panel on loopback and talks to it through Node child processes, which
// report what happened as lines such as "open", "status=401" or "msg " followed by the frame text.
// While no user exists, a loopback client is let in without a cookie; once one is added, a session
// is needed.
class WsTest : public testing::PanelFixture {
 protected:
  void SetUp() override {
    port_ = serve();
    // A fatal failure in SetUp keeps the test body from running, so no client is started against
    // port 0.
    ASSERT_NE(port_, 0);
  }
  // headers_json is a JSON object of extra handshake headers. The mode picks the client's
  // behaviour: "read" reports frames, "noise" sends data first and then reports "sent", and
  // "stall" stops reading.
  std::unique_ptr<testing::NodeChild> open(const std::string& headers_json,
                                           const std::string& mode = "read") {
    return std::make_unique<testing::NodeChild>(
        "panel/ws_client.mjs",
        std::vector<std::string>{"ws://127.0.0.1:" + std::to_string(port_) + "/api/events",
                                 headers_json, mode});
  }
  // Waits for the server side to hold `n` subscribers.
  bool subscribers(std::size_t n) {
    // The client can report "open" before open_stream has subscribed, and an event sent in that
    // gap would be lost. Tests therefore wait for the count before sending. Waiting for 0 shows
    // that the server has ended a connection.
    return store::testing::eventually([&] { return events_.receiver_count() == n; });
  }
  unsigned short port_ = 0;
};

TEST_F(WsTest, NoUsersLoopbackSeesEveryEventInOrder) {
  auto c = open("{}");
  ASSERT_EQ(c->line(), "open");
  ASSERT_TRUE(subscribers(1));
  events_.send(PanelEvent::SpendObserved{"agent-x", 12});
  events_.send(PanelEvent::KillSwitchChanged{true, "panel"});
  events_.send(PanelEvent::AnomalyDetected{"agent-y", "event_cost", "warning"});
  // The whole line is compared, so key order and the compact form are checked as well as the
  // values.
  EXPECT_EQ(c->line(), R"(msg {"kind":"spend_observed","agent_id":"agent-x","cost_cents":12})");
  EXPECT_EQ(c->line(), R"(msg {"kind":"kill_switch_changed","on":true,"reason":"panel"})");
  EXPECT_EQ(
      c->line(),
      R"(msg {"kind":"anomaly_detected","agent_id":"agent-y","anomaly_kind":"event_cost","severity":"warning"})");
}

TEST_F(WsTest, NothingTheBrowserSendsIsReadOrAnswered) {
  auto c = open("{}", "noise");
  ASSERT_EQ(c->line(), "open");
  // Waiting for "sent" puts the client's data ahead of the event, so a reply to it would have a
  // chance to show up first.
  ASSERT_EQ(c->line(), "sent");
  ASSERT_TRUE(subscribers(1));
  events_.send(PanelEvent::ApprovalCreated{"qba_after_noise"});
  // No pong and no Close came first: the next line is the event.
  EXPECT_EQ(c->line(), R"(msg {"kind":"approval_created","approval_id":"qba_after_noise"})");
}

TEST_F(WsTest, RefusalsBeforeTheUpgrade) {
  // Adding the first user ends the cookie-free loopback access, which is why the bare client below
  // gets 401.
  const auto root = add_user("root", auth::Role::kAdmin);
  EXPECT_EQ(open("{}")->line(), "status=401");
  EXPECT_EQ(open(R"({"Cookie":"quillbeck_session=forged.00"})")->line(), "status=401");
  // A properly signed cookie leaves the Origin header as the only reason for the 403 answers
  // below.
  const std::string cookie = cookie_for(root);
  EXPECT_EQ(open(R"({"Cookie":")" + cookie + R"(","Origin":"http://evil.example"})")->line(),
            "status=403");
  // Browsers send the literal text null for an opaque origin, such as that of a sandboxed frame.
  EXPECT_EQ(open(R"({"Cookie":")" + cookie + R"(","Origin":"null"})")->line(), "status=403");
  // Held in a variable so that the client stays connected while subscribers are counted. A count
  // of exactly 1 also shows that the refused attempts left no subscription.
  auto same = open(R"({"Cookie":")" + cookie + R"(","Origin":"http://127.0.0.1:)" +
                   std::to_string(port_) + R"("})");
  EXPECT_EQ(same->line(), "open");
  EXPECT_EQ(subscribers(1), true);
}

TEST_F(WsTest, MalformedUpgradesAnswerTheExtractorTexts) {
  struct Row {
    testing::Headers headers;
    unsigned status;
    std::string body;
  };
  // Each row satisfies the checks that the rows above it fail, then fails the next one:
  // Connection, Upgrade, version, and finally the key. This fixes the order of the checks as well
  // as their texts.
  const std::vector<Row> rows = {
      {{{"connection", "keep-alive"}, {"upgrade", "websocket"}},
       400,
       "Connection header did not include 'upgrade'"},
      {{{"connection", "Upgrade"}, {"upgrade", "h2c"}},
       400,
       "`Upgrade` header did not include 'websocket'"},
      {{{"connection", "upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "8"}},
       400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {{{"connection", "upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"}},
       400,
       "`Sec-WebSocket-Key` header missing"},
  };
  for (const auto& r : rows) {
    // An in-process call is enough, because these requests are refused before a socket is needed.
    auto a = call(testing::verb::get, "/api/events", r.headers);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.body, r.body);
  }
  EXPECT_EQ(events_.receiver_count(), 0u);
}

TEST_F(WsTest, MembersSeeTheirTeamsAgentsAndEveryEventWithoutAgent) {
  // The ids 1 and 2 used below are written out, so these must be the first teams created in the
  // fresh database, in this order.
  ASSERT_TRUE(io_.run(teams_.create_team("two")));    // id 1
  ASSERT_TRUE(io_.run(teams_.create_team("three")));  // id 2
  // The three users cover the three kinds of scope: mia belongs to team 1, lou to no team, and ada
  // is an unrestricted admin.
  const auto member = add_user("mia", auth::Role::kMember);
  const auto lonely = add_user("lou", auth::Role::kViewer);
  const auto admin = add_user("ada", auth::Role::kAdmin);
  ASSERT_TRUE(io_.run(teams_.add_member(1, member)));
  ASSERT_TRUE(io_.run(teams_.assign_agent("mine", 1)));
  ASSERT_TRUE(io_.run(teams_.assign_agent("theirs", 2)));
  auto headers = [&](std::int64_t id) { return R"({"Cookie":")" + cookie_for(id) + R"("})"; };
  auto m = open(headers(member));
  auto v = open(headers(lonely));
  auto a = open(headers(admin));
  ASSERT_EQ(m->line(), "open");
  ASSERT_EQ(v->line(), "open");
  ASSERT_EQ(a->line(), "open");
  ASSERT_TRUE(subscribers(3));
  // Assigned after the connections opened: unseen until a reconnect.
  ASSERT_TRUE(io_.run(teams_.assign_agent("late", 1)));

  // Each spend event has its own cost, 1 to 4, so that a received frame can be matched to the
  // event that caused it.
  events_.send(PanelEvent::SpendObserved{"theirs", 1});
  events_.send(PanelEvent::SpendObserved{"unassigned", 2});
  events_.send(PanelEvent::SpendObserved{"late", 3});
  events_.send(PanelEvent::SpendObserved{"mine", 4});
  events_.send(PanelEvent::ApprovalCreated{"qba_1"});
  events_.send(PanelEvent::KillSwitchChanged{false, "x"});

  // Frames arrive in order, so cost 4 coming first proves that 1, 2 and 3 were withheld: "theirs"
  // is in team 2, "unassigned" has no team, and "late" is missing from the assignments fixed at
  // the upgrade.
  EXPECT_EQ(m->line(), R"(msg {"kind":"spend_observed","agent_id":"mine","cost_cents":4})");
  EXPECT_EQ(m->line(), R"(msg {"kind":"approval_created","approval_id":"qba_1"})");
  EXPECT_EQ(m->line(), R"(msg {"kind":"kill_switch_changed","on":false,"reason":"x"})");
  // Without a team lou sees none of the four spend events, only those that name no agent.
  EXPECT_EQ(v->line(), R"(msg {"kind":"approval_created","approval_id":"qba_1"})");
  EXPECT_EQ(v->line(), R"(msg {"kind":"kill_switch_changed","on":false,"reason":"x"})");
  // The admin gets all four in sending order, including the agents that are unassigned or were
  // assigned late.
  for (int i = 1; i <= 4; ++i) {
    auto l = a->line();
    ASSERT_TRUE(l);
    EXPECT_NE(l->find("\"cost_cents\":" + std::to_string(i)), std::string::npos) << *l;
  }
}

TEST_F(WsTest, AClientThatStopsReadingIsCutOnceItFallsBehind) {
  auto stalled = open("{}", "stall");
  ASSERT_EQ(stalled->line(), "open");
  ASSERT_TRUE(subscribers(1));
  // Large events fill the socket buffers quickly, so the stalled connection's send waits and
  // the broadcast runs more than its capacity ahead of it.
  const std::string agent(32 * 1024, 'a');
  // Each frame carries 32768 bytes of agent name, about 98 million bytes over 3000 events. To stay
  // within 1024 events of the end, the connection would have to send some 1976 frames, nearly 65
  // million bytes, to a client that is not reading.
  for (int i = 0; i < 3000; ++i) events_.send(PanelEvent::SpendObserved{agent, i});
  // The stalled client object is still alive here, so the count drops because the server ended the
  // connection and released its receiver.
  EXPECT_TRUE(subscribers(0)) << "the stalled connection was not ended";
  // A new connection gets the feed again.
  auto reader = open("{}");
  ASSERT_EQ(reader->line(), "open");
  ASSERT_TRUE(subscribers(1));
  events_.send(PanelEvent::ApprovalCreated{"qba_last"});
  // The first frame is the new event: a fresh subscription does not replay what was sent before
  // it.
  EXPECT_EQ(reader->line(), R"(msg {"kind":"approval_created","approval_id":"qba_last"})");
}

TEST(WsOriginTest, SameOrigin) {
  EXPECT_TRUE(ws::same_origin(std::nullopt, "x"));
  EXPECT_TRUE(ws::same_origin("http://127.0.0.1:4747", "127.0.0.1:4747"));
  // Host names compare without regard to case, and an https origin without a port means 443. The
  // next line has the explicit port on the other side.
  EXPECT_TRUE(ws::same_origin("https://Panel.Example", "panel.example:443"));
  EXPECT_TRUE(ws::same_origin("https://panel.example:443", "panel.example"));
  EXPECT_FALSE(ws::same_origin("http://127.0.0.1:4748", "127.0.0.1:4747"));
  EXPECT_FALSE(ws::same_origin("null", "127.0.0.1:4747"));
  // An origin has no path, so a value with one is refused even though its host and port match.
  EXPECT_FALSE(ws::same_origin("http://127.0.0.1:4747/x", "127.0.0.1:4747"));
  EXPECT_FALSE(ws::same_origin("http://a", ""));
  // The panel opened under another loopback name is the same panel; another port is not.
  EXPECT_TRUE(ws::same_origin("http://localhost:4747", "127.0.0.1:4747"));
  // The IPv6 loopback address counts as a loopback name too.
  EXPECT_TRUE(ws::same_origin("http://[::1]:4747", "localhost:4747"));
  EXPECT_FALSE(ws::same_origin("http://localhost:3000", "127.0.0.1:4747"));
  // Loopback names stand for each other only when both sides are loopback; an equal port does not
  // make localhost match another host.
  EXPECT_FALSE(ws::same_origin("http://localhost:4747", "panel.example:4747"));
}

}  // namespace
}  // namespace quillbeck::panel
