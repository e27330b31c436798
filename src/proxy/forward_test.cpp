/*
 * Drives forward_and_complete end to end: a local upstream gives a scripted answer, a front server
 * builds a ForwardContext for each request and forwards it, and the test compares what the agent
 * got with the audit row and the live spend event. A test registers its upstream routes first,
 * then sets the base address or gateway in deps_, then starts the front with a callback that edits
 * the context, and then calls. Rows pile up across the calls of one test, so later calls wait for
 * row 2, 3 and so on. Code running on the upstream side shares locals with the test body through
 * signals and by setting them before the call. PoolForward adds a gateway pool for failover,
 * breaker and cache tests.
 */
#include "proxy/forward.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/test_log_capture.hpp"
#include "gateway/state.hpp"
#include "proxy/forward_test_util.hpp"
#include "proxy/intake.hpp"
#include "proxy/spend_row.hpp"

namespace quillbeck::proxy {
namespace {

using namespace testing;
using core::Outcome;

// An upstream route that answers JSON and remembers the request's headers and body.
struct Echo {
  std::mutex mu;  // guards headers and body
  bhttp::fields headers;
  std::string body;
  // The returned handler keeps a pointer to this Echo, so the Echo has to outlive the requests its
  // route serves; the status and answer are copied into it. The two extra headers it sets let
  // tests check which upstream headers stay behind at the proxy.
  http::Handler handler(unsigned status, std::string answer) {
    return [this, status, answer](http::Request& req) -> Task<http::Response> {
      (void)co_await req.read_body();
      {
        // The request is stored before the answer is returned, so a test that already has its
        // answer finds the values in place. The inner scope drops the lock before the answer is
        // built.
        std::lock_guard lock(mu);
        headers = req.headers();
        body = req.take_body();
      }
      auto r = json_answer(status, answer);
      (void)r.set("x-upstream-only", "1");
      (void)r.set("set-cookie", "s=1");
      co_return r;
    };
  }
  // Gives the values of one header in arrival order, matching the name without regard to case. An
  // empty result means the header was not sent, and two entries mean it was sent twice, which the
  // failover test relies on.
  std::vector<std::string> values(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& f : headers) {
      if (http::beast::iequals(f.name_string(), name)) out.emplace_back(f.value());
    }
    return out;
  }
};

using Forward = ForwardHarness;

// The gateway's view of the cached-pool tests' request (agent a1, tag team=t).
gateway::RouteRequest cached_pool_request(const gateway::TagMap& tags) {
  gateway::RouteRequest rr;
  rr.provider = "openai";
  rr.model = "gpt-test";
  // Only a pointer to the tags is kept, so the caller's map must outlive the returned request;
  // both callers hold it in a local declared before the request.
  rr.tags = &tags;
  rr.path = "/v1/chat/completions";
  rr.agent = "a1";
  return rr;
}

// Follows one successful whole answer on the direct path through everything it leaves behind: the
// filtered answer, the filtered upstream request, the row and the live event.
TEST_F(Forward, DirectCompletionMetersRecordsAndAnswersWithTheContentType) {
  Echo echo;
  http::Router r;
  r.post("/v1/messages", echo.handler(200, R"({"usage":{"input_tokens":10,"output_tokens":5}})"));
  deps_.anthropic_base = start_upstream(std::move(r));
  start_front([](ForwardContext& c) {
    c.provider = "anthropic";
    c.path = "/v1/messages";
    c.model = "claude-test";
    c.cost_outlier = true;
  });
  // Subscribed before the call so the event cannot be published ahead of the subscription.
  auto live = events_.subscribe();
  bhttp::fields h;
  h.set("x-api-key", "sk-test");
  h.set("accept-encoding", "gzip");
  // The last letter is the two bytes c3 a9, outside visible ASCII, so the whole header is left out
  // of the upstream request. The tab in the next value does not disqualify it.
  h.set("x-odd", "caf\xc3\xa9");
  h.set("x-plain", "ok\tvalue");
  auto a = call(R"({"model":"claude-test"})", h);

  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"usage":{"input_tokens":10,"output_tokens":5}})");
  EXPECT_EQ(a.headers[bhttp::field::content_type], "application/json");
  EXPECT_EQ(a.headers["x-quillbeck-anomaly"], "cost_outlier");
  // Looking up an absent field yields an empty string, so these two lines assert that upstream
  // headers outside the passed set do not reach the agent.
  EXPECT_EQ(a.headers["x-upstream-only"], "");
  EXPECT_EQ(a.headers["set-cookie"], "");

  // Credentials travel; compression is never asked for; values that are not visible ASCII stay.
  EXPECT_EQ(echo.values("x-api-key"), std::vector<std::string>{"sk-test"});
  EXPECT_TRUE(echo.values("accept-encoding").empty());
  EXPECT_TRUE(echo.values("x-odd").empty());
  EXPECT_EQ(echo.values("x-plain"), std::vector<std::string>{"ok\tvalue"});
  EXPECT_EQ(echo.body, R"({"model":"claude-test"})");

  auto row = rows_.wait();
  // An answered request is recorded under the id from its context, unlike an unreachable one,
  // whose row gets an id of its own.
  EXPECT_EQ(row.request_id.as_str(), last_request_id());
  EXPECT_EQ(row.agent_id.as_str(), "a1");
  EXPECT_EQ(row.provider, "anthropic");
  EXPECT_EQ(row.model, "claude-test");
  EXPECT_EQ(row.input_tokens, 10);
  EXPECT_EQ(row.output_tokens, 5);
  EXPECT_EQ(row.estimated_cost_cents, 7);
  // The 15 cents are what 10 input and 5 output tokens cost at the test's prices; the estimate of
  // 7 stays beside them in the row and is not overwritten.
  EXPECT_EQ(row.actual_cost_cents, 15);
  EXPECT_EQ(row.decision, "allowed");
  EXPECT_EQ(row.outcome, Outcome::kSuccess);
  EXPECT_EQ(row.upstream_status, 200);
  EXPECT_TRUE(row.duration_ms.has_value());
  // Time to first token is left unset here because this answer was read whole and not streamed.
  EXPECT_FALSE(row.ttft_ms.has_value());
  EXPECT_EQ(row.tags.at("team"), "t");
  // try_recv does not wait, so this also requires the event to be out by the time the answer and
  // the row have arrived.
  auto ev = live.try_recv();
  ASSERT_TRUE(ev);
  ASSERT_NE(ev->get_if<events::PanelEvent::SpendObserved>(), nullptr);
  EXPECT_EQ(*ev->get_if<events::PanelEvent::SpendObserved>(),
            (events::PanelEvent::SpendObserved{"a1", 15}));
}

// Tabulates how status, reported usage, price and approval combine into the row's tokens, cost,
// decision and outcome, and into the cents of the live event.
TEST_F(Forward, CompletionRowsByStatusUsageAndPrice) {
  http::Router r;
  r.post("/ok-usage", [](http::Request&) -> Task<http::Response> {
    co_return json_answer(200, R"({"usage":{"input_tokens":2,"output_tokens":3}})");
  });
  r.post("/ok-bare", [](http::Request&) -> Task<http::Response> {
    co_return json_answer(201, "plain text");
  });
  r.post("/fail", [](http::Request&) -> Task<http::Response> {
    co_return json_answer(500, R"({"usage":{"prompt_tokens":2,"completion_tokens":3}})");
  });
  r.post("/limited", [](http::Request&) -> Task<http::Response> {
    co_return json_answer(429, R"({"error":"slow down"})");
  });
  deps_.openai_base = start_upstream(std::move(r));
  struct Case {
    const char* path;
    const char* model;
    bool approved;
    unsigned status;
    // An empty optional means the row must leave that field unset, which differs from a recorded
    // zero.
    std::optional<std::int64_t> in, out, actual;
    const char* decision;
    Outcome outcome;
    // The cents in the live event: the actual cost when there is one, else the estimate of 7.
    std::int64_t live_cents;
  };
  // For a priced model 2 + 3 tokens cost 5 cents, and a 2xx without usage costs a recorded 0. An
  // unpriced model keeps its tokens but has no actual cost, so the event falls back to 7. A 500
  // with usage also keeps tokens without a cost, and its approved request stays
  // "approval_required" because the override applies to 2xx answers.
  const Case cases[] = {
      {"/ok-usage", "gpt-test", false, 200, 2, 3, 5, "allowed", Outcome::kSuccess, 5},
      {"/ok-bare", "gpt-test", false, 201, {}, {}, 0, "allowed", Outcome::kSuccess, 0},
      {"/ok-usage", "unpriced-model", false, 200, 2, 3, {}, "allowed", Outcome::kSuccess, 7},
      {"/ok-usage", "gpt-test", true, 200, 2, 3, 5, "approval_granted", Outcome::kApprovalGranted,
       5},
      {"/fail", "gpt-test", true, 500, 2, 3, {}, "approval_required", Outcome::kUpstreamError, 7},
      {"/limited", "gpt-test", false, 429, {}, {}, {}, "allowed", Outcome::kUpstreamError, 7},
  };
  // One front serves every case: the callback reads this pointer for each request, so the loop
  // must set it before calling, and call() returns before the pointer moves on.
  const Case* current = nullptr;
  start_front([&current](ForwardContext& c) {
    c.path = current->path;
    c.model = current->model;
    if (current->approved) {
      c.decision = core::PolicyDecision(core::PolicyDecision::RequireApproval{
          {core::CapId::parse("daily").value()}, {}, {}});
      // The policy decision and the override are set together, as the row needs both: the decision
      // supplies the binding cap "daily" and the label used on failure, the override supplies the
      // label and outcome used on success.
      c.outcome_override = OutcomeOverride{"approval_granted", Outcome::kApprovalGranted};
    }
  });
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.model);
    current = &c;
    // A new subscription for each case, so the event read below belongs to this call and not to an
    // earlier one.
    auto live = events_.subscribe();
    auto a = call();
    EXPECT_EQ(a.status, c.status);
    // Rows accumulate over the loop, so the n-th call is matched with the n-th row.
    auto row = rows_.wait(++n);
    EXPECT_EQ(row.input_tokens, c.in);
    EXPECT_EQ(row.output_tokens, c.out);
    EXPECT_EQ(row.actual_cost_cents, c.actual);
    EXPECT_EQ(row.decision, c.decision);
    EXPECT_EQ(row.outcome, c.outcome);
    EXPECT_EQ(row.upstream_status, static_cast<std::int32_t>(c.status));
    if (c.approved) {
      ASSERT_EQ(row.binding_caps.size(), 1u);
      EXPECT_EQ(row.binding_caps[0].as_str(), "daily");
    }
    auto ev = live.try_recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->get_if<events::PanelEvent::SpendObserved>()->cost_cents, c.live_cents);
  }
}

// When no connection can be made there is no upstream status to pass on: the agent gets 502 with
// the failing step named in the body, and the row carries the estimate but no actual cost.
TEST_F(Forward, DirectUnreachableAnswers502AndRecordsARowOfItsOwn) {
  auto warn = core::testing::capture_target(kAuditEmitTarget);
  deps_.openai_base = "http://127.0.0.1:1";  // nothing listens on port 1
  start_front();
  auto live = events_.subscribe();
  auto a = call();
  EXPECT_EQ(a.status, 502u);
  EXPECT_NE(a.body.find(R"("type":"upstream_unreachable")"), std::string::npos);
  EXPECT_NE(a.body.find("connect"), std::string::npos) << a.body;
  auto row = rows_.wait();
  EXPECT_NE(row.request_id.as_str(), last_request_id());
  EXPECT_EQ(row.decision, "allowed");
  EXPECT_EQ(row.outcome, Outcome::kUpstreamUnreachable);
  EXPECT_FALSE(row.upstream_status.has_value());
  EXPECT_FALSE(row.actual_cost_cents.has_value());
  EXPECT_EQ(row.estimated_cost_cents, 7);
  EXPECT_FALSE(live.try_recv()) << "no live event for an unreachable upstream";

  // With the audit sink refusing rows, the agent's answer must stay the same 502; the lost row
  // shows up as a WARN line.
  rows_.refuse(true);
  EXPECT_EQ(call().status, 502u);
  EXPECT_TRUE(warn->wait_for([](const core::testing::LogLine& l) {
    return l.level == spdlog::level::warn &&
           l.message == "audit channel full; upstream_unreachable row dropped";
  }));
}

// The connection succeeds here but no valid answer head arrives, and that is recorded as
// unreachable, not as an upstream error, because there is no status to report.
TEST_F(Forward, GarbageFromTheUpstreamIsUnreachable) {
  http::testing::RawPeer peer([](http::testing::RawPeer::Socket& s) {
    (void)http::testing::RawPeer::read_request(s);
    http::testing::RawPeer::send(s, "this is not HTTP\r\n\r\n");
  });
  deps_.openai_base = peer.url("");
  start_front();
  auto a = call();
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(rows_.wait().outcome, Outcome::kUpstreamUnreachable);
}

// The base ends in a slash and the path begins with one, and both must survive: "/" plus
// "/v1/chat/completions" goes out as "//v1/chat/completions". An operator's base address is thus
// used exactly as written.
TEST_F(Forward, BaseAddressIsJoinedWithoutTouchingSlashes) {
  Signal got;
  std::string line;
  http::testing::RawPeer peer([&](http::testing::RawPeer::Socket& s) {
    auto req = http::testing::RawPeer::read_request(s);
    // Keeps the request line alone, or an empty string when no request could be read. It is
    // written before the signal, and the test waits for that signal before reading it.
    line = req ? req->substr(0, req->find("\r\n")) : "";
    got.notify();
    http::testing::RawPeer::send(
        s, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\n{}");
  });
  deps_.openai_base = peer.url("/");
  start_front();
  EXPECT_EQ(call().status, 200u);
  ASSERT_TRUE(got.wait());
  EXPECT_EQ(line, "POST //v1/chat/completions HTTP/1.1");
}

// Fires the switch while the upstream is still holding back its head: the wait is abandoned, the
// agent gets 499, and the row keeps the request's own id and policy decision with a kill-switched
// outcome.
TEST_F(Forward, KillSwitchBeforeTheHeadAbandonsTheUpstream) {
  Signal arrived;
  http::Router r;
  r.post("/v1/chat/completions", [&](http::Request&) -> Task<http::Response> {
    // Signalling from inside the handler makes sure the switch fires while the call is in flight,
    // not before the request was sent.
    arrived.notify();
    co_await hold(release_);
    co_return json_answer(200, "{}");
  });
  deps_.openai_base = start_upstream(std::move(r));
  start_front([](ForwardContext& c) {
    // The first list holds the caps that bound the decision and the second does not reach the
    // row's binding caps: the row shows "soft" alone. An Allow built with these lists is labelled
    // "allowed_with_alert" instead of "allowed".
    c.decision = core::PolicyDecision(core::PolicyDecision::Allow{
        {core::CapId::parse("soft").value()}, {core::CapId::parse("near").value()}});
  });
  auto live = events_.subscribe();
  // call() blocks this thread until the answer is in, so the switch has to be fired from another
  // one.
  std::thread killer([&] {
    if (arrived.wait()) kill_.cancel();
  });
  auto a = call();
  // Joined before the ASSERT below, which may return from the test: destroying a thread that is
  // still joinable would terminate the process.
  killer.join();
  EXPECT_EQ(a.status, 499u);
  EXPECT_EQ(a.body, "kill switch fired");
  auto row = rows_.wait();
  EXPECT_EQ(row.request_id.as_str(), last_request_id());
  EXPECT_EQ(row.decision, "allowed_with_alert");
  EXPECT_EQ(row.outcome, Outcome::kKillSwitched);
  ASSERT_EQ(row.binding_caps.size(), 1u);
  EXPECT_EQ(row.binding_caps[0].as_str(), "soft");
  EXPECT_FALSE(row.upstream_status.has_value());
  EXPECT_FALSE(row.input_tokens.has_value());
  EXPECT_FALSE(live.try_recv());
}

// An agent that leaves before a whole answer came, or whose connection the server gives up on
// after the stop grace period, abandons the upstream call; its row reads client_cancelled.
TEST_F(Forward, AnAgentThatLeftAbandonsTheUpstream) {
  std::size_t n = 0;
  for (const bool at_shutdown : {false, true}) {
    ++n;
    SCOPED_TRACE(at_shutdown ? "shutdown" : "agent closed");
    // Each round gets fresh signals and a fresh upstream and front, so the shutdown round cannot
    // pass on something signalled in the first one.
    Signal arrived, upstream_saw_close;
    http::Router r;
    r.post("/v1/chat/completions", [&](http::Request& req) -> Task<http::Response> {
      (void)co_await req.read_body();
      // This is the upstream's view of its own client, the proxy: the token is cancelled when the
      // proxy drops the upstream connection, which is how the test sees that the call was really
      // abandoned.
      core::CancellationToken gone = req.client_gone();
      arrived.notify();
      co_await hold(gone);
      // Checked because the hold may end for a reason other than the close, and such an end must
      // not count as one.
      if (gone.is_cancelled()) upstream_saw_close.notify();
      co_return json_answer(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})");
    });
    deps_.openai_base = start_upstream(std::move(r));
    http::ServerOptions options;
    // Kept short so the shutdown round reaches the point where the server gives up on the
    // connection without a long wait.
    options.stop_grace = std::chrono::milliseconds(200);
    start_front({}, options);
    {
      // The scope matters: in the first round, leaving it closes the agent's socket, and that
      // close is the event under test. In the shutdown round the agent stays connected and the
      // server is the one to close.
      http::testing::RawConn agent(front_port_);
      // The body is exactly 20 bytes, as announced, so the front has a whole request and goes on
      // to forward it.
      agent.send(
          "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n"
          R"({"model":"gpt-test"})");
      // Waits until the request is at the upstream, so leaving or stopping hits a forward that is
      // waiting for its head.
      ASSERT_TRUE(arrived.wait());
      if (at_shutdown) {
        front_->stop();
        EXPECT_EQ(agent.read_all(), "");  // closed without an answer after the grace period
      }
    }
    auto row = rows_.wait(n);
    EXPECT_EQ(row.decision, "client_cancelled");
    EXPECT_EQ(row.outcome, Outcome::kClientCancelled);
    EXPECT_FALSE(row.input_tokens.has_value());
    EXPECT_TRUE(upstream_saw_close.wait());
    if (at_shutdown) io_.run(front_->join());
  }
  // One row for each round: abandoning a call must not be followed by a second row.
  EXPECT_EQ(rows_.size(), 2u);
}

// The counterpart of the test that fires before the head: once a whole answer's head has arrived,
// the switch no longer cuts it off, and the agent gets the full body with normal metering.
TEST_F(Forward, KillSwitchAfterTheHeadStillDeliversAWholeAnswer) {
  Signal first_part;
  http::Router r;
  r.post("/v1/chat/completions", [&](http::Request&) -> Task<http::Response> {
    co_return http::Response::streaming(bhttp::status::ok, [&](http::BodyWriter& w) -> Task<void> {
      co_await w.write(R"({"usage":{"prompt_tokens":1,)");
      first_part.notify();
      // The same token is the proxy's kill switch and the upstream's cue to send the second half,
      // so the rest of the body is certain to follow the switch. The 30 s bound ends the wait if
      // the switch does not fire.
      co_await hold(kill_, 30s);  // the rest comes once the switch has fired
      co_await w.write(R"("completion_tokens":2}})");
    });
  });
  deps_.openai_base = start_upstream(std::move(r));
  start_front();
  std::thread killer([&] {
    // The proxy has the head before the upstream's first body bytes reach it; give it a moment
    // to take them too.
    if (first_part.wait()) std::this_thread::sleep_for(300ms);
    kill_.cancel();
  });
  auto a = call();
  killer.join();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})");
  auto row = rows_.wait();
  EXPECT_EQ(row.outcome, Outcome::kSuccess);
  EXPECT_EQ(row.output_tokens, 2);
}

// Shows which limit applies in each phase: the head limit depends on whether the request is
// streamed, while the body has only a limit on the pause between pieces and none on its total
// time.
TEST_F(Forward, HeadLimitsByAnswerKindAndBodyIdleLimit) {
  http::Router r;
  r.post("/silent", [&](http::Request&) -> Task<http::Response> {
    co_await hold(release_);
    co_return json_answer(200, "{}");
  });
  // A long generation: the head comes only once the whole answer is ready.
  r.post("/slow-head", [](http::Request&) -> Task<http::Response> {
    // 600 ms lies between the two head limits set below, 250 ms and 1500 ms, so the same route
    // times out for a streamed request and succeeds for a whole one.
    asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
    co_await t.async_wait(http::use_tuple);
    co_return json_answer(200, R"({"usage":{"prompt_tokens":3,"completion_tokens":9}})");
  });
  // A long answer: its whole takes longer than the head limit, each pause is short.
  r.post("/long", [](http::Request&) -> Task<http::Response> {
    co_return http::Response::streaming(bhttp::status::ok, [](http::BodyWriter& w) -> Task<void> {
      for (const char* part : {R"({"usage":)", R"({"prompt_tokens":4,)", R"("completion_tokens":)",
                               R"(6}})"}) {
        // Four pauses of 150 ms make about 600 ms in all, while each stays far below the idle
        // limit of 2 s in force when this route is called.
        asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
        co_await t.async_wait(http::use_tuple);
        // A failed write means the reader is gone, so the remaining parts are skipped.
        if (!co_await w.write(part)) co_return;
      }
    });
  });
  // Stops sending after the first bytes.
  r.post("/stall", [&](http::Request&) -> Task<http::Response> {
    co_return http::Response::streaming(bhttp::status::ok, [&](http::BodyWriter& w) -> Task<void> {
      co_await w.write(R"({"usage":)");
      co_await hold(release_);
    });
  });
  deps_.openai_base = start_upstream(std::move(r));
  deps_.head_timeout = 250ms;         // a streamed answer's head
  deps_.whole_head_timeout = 1500ms;  // a whole answer's head
  deps_.body_idle_timeout = 2s;
  // The callback holds both variables by reference and reads them for each request, so setting
  // them between calls switches route and kind without a new front.
  std::string path;
  bool stream = false;
  start_front([&](ForwardContext& c) {
    c.path = path;
    c.stream = stream;
  });

  // A whole answer's head may take longer than a streamed one's.
  path = "/slow-head";
  auto a = call();
  EXPECT_EQ(a.status, 200u);
  auto row = rows_.wait(1);
  EXPECT_EQ(row.outcome, Outcome::kSuccess);
  EXPECT_EQ(row.output_tokens, 9);

  stream = true;
  // The same 600 ms head now exceeds the 250 ms limit for streamed answers, and a head timeout is
  // reported like any unreachable upstream.
  a = call();
  EXPECT_EQ(a.status, 502u);
  EXPECT_NE(a.body.find("timed out"), std::string::npos) << a.body;
  EXPECT_EQ(rows_.wait(2).outcome, Outcome::kUpstreamUnreachable);
  stream = false;

  path = "/silent";
  // No head comes at all, so even the longer limit of 1500 ms runs out.
  a = call();
  EXPECT_EQ(a.status, 502u);
  EXPECT_NE(a.body.find("timed out"), std::string::npos) << a.body;
  EXPECT_EQ(rows_.wait(3).outcome, Outcome::kUpstreamUnreachable);

  path = "/long";
  a = call();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"usage":{"prompt_tokens":4,"completion_tokens":6}})");
  EXPECT_EQ(rows_.wait(4).output_tokens, 6);

  // A body that stops past the idle limit is not a whole answer.
  deps_.body_idle_timeout = 300ms;
  path = "/stall";
  a = call();
  EXPECT_EQ(a.status, 502u);
  EXPECT_NE(a.body.find("timed out waiting for the answer body"), std::string::npos) << a.body;
  row = rows_.wait(5);
  // The head had already arrived, so this is an upstream error with status 200 in the row, not
  // unreachable. The unfinished body contributes no tokens.
  EXPECT_EQ(row.outcome, Outcome::kUpstreamError);
  EXPECT_EQ(row.upstream_status, 200);
  EXPECT_FALSE(row.input_tokens.has_value());
}

// A full audit queue holds the whole answer until its row is queued (the waiting hand-off), so
// the row is not lost; without that hand-off the row is dropped and the answer still goes out.
TEST_F(Forward, AFullAuditQueueIsWaitedForBeforeTheRowIsDropped) {
  http::Router r;
  r.post("/v1/chat/completions", [](http::Request&) -> Task<http::Response> {
    co_return json_answer(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})");
  });
  deps_.openai_base = start_upstream(std::move(r));
  start_front();
  // From here the non-waiting sink refuses each row, as it does when the queue is full.
  rows_.refuse(true);
  std::atomic<int> waited{0};
  RowLog later;
  // Set after the front was started and still used by the next call, so the dependencies can be
  // changed between calls.
  deps_.audit_waiting = room_comes_later(later, waited);
  auto a = call();
  EXPECT_EQ(a.status, 200u);
  // The waiting sink is used once for the row, and the row it takes holds the metered tokens:
  // nothing is lost by going through the second hand-off.
  EXPECT_EQ(waited.load(), 1);
  EXPECT_EQ(later.wait().output_tokens, 2);

  // An empty function turns the waiting hand-off off. The refusal is then final, so neither log
  // gains a row while the agent still receives its 200.
  deps_.audit_waiting = nullptr;
  a = call();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(later.size(), 1u);
  EXPECT_EQ(rows_.size(), 0u);
}

// Whole answers whose body does not arrive as their head framed it: the agent gets 502 with a
// JSON error naming the cause (never a 200 with what little came), the row is an upstream_error
// with the upstream's status and no tokens or cost, and one WARN line says so.
TEST_F(Forward, BrokenWholeBodiesAnswer502AndRecordAnUpstreamError) {
  using Peer = http::testing::RawPeer;
  // 51 bytes long, a number the cases below depend on: it appears in the first expected cause and,
  // as hex 33, in the chunk size.
  const std::string usage = R"({"usage":{"prompt_tokens":4,"completion_tokens":6}})";
  // Builds a 200 head around one framing header. Since the status is always 200, only the framing
  // can tell the proxy that a body is bad.
  auto head = [](std::string framing) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + framing + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::function<void(Peer::Socket&)> answer;
    const char* cause;
  };
  // Covers both ways of framing, each with a body too short and one too long. In the case
  // announcing 5000 bytes only 51 are sent, yet the cause is the size limit, so the announced
  // length alone is enough to refuse it.
  const Case cases[] = {
      {"fewer bytes than its content-length",
       [&](Peer::Socket& s) { Peer::send(s, head("Content-Length: 100") + usage); },
       "answer body cut short: 51 of 100 bytes"},
      {"reset in the middle of the body",
       [&](Peer::Socket& s) {
         Peer::send(s, head("Content-Length: 100") + usage.substr(0, 20));
         std::this_thread::sleep_for(50ms);                 // the head is read before the reset
         s.set_option(asio::socket_base::linger(true, 0));  // the close resets
       },
       "answer body cut short"},
      {"a chunked body without its last chunk",
       [&](Peer::Socket& s) {
         // The single chunk is complete, hex 33 being 51 bytes, and its JSON parses, but the
         // closing zero chunk is missing. Valid JSON is therefore not taken as proof of a whole
         // body.
         Peer::send(s, head("Transfer-Encoding: chunked") + "33\r\n" + usage + "\r\n");
       },
       "answer body cut short"},
      {"more bytes than its content-length",
       [&](Peer::Socket& s) { Peer::send(s, head("Content-Length: 20") + usage); },
       "answer body longer than its content-length"},
      {"an announced length over the read limit",
       [&](Peer::Socket& s) { Peer::send(s, head("Content-Length: 5000") + usage); },
       "answer body larger than 1024 bytes"},
      {"a chunked body growing past the read limit",
       [&](Peer::Socket& s) {
         Peer::send(s, head("Transfer-Encoding: chunked"));
         // Each chunk is hex 200, or 512 bytes. Two of them fill the 1024-byte limit exactly and
         // the third goes over it, so the refusal comes from the running total and not from any
         // one chunk.
         for (int i = 0; i < 3; ++i) Peer::send(s, "200\r\n" + std::string(512, 'x') + "\r\n");
         Peer::send(s, "0\r\n\r\n");
       },
       "answer body larger than 1024 bytes"},
  };
  // The read limit made small: the same refusal as the 64 MiB one.
  http::ClientOptions small;
  small.body_limit = 1024;
  // The client is replaced before the front starts, so all cases run with the small limit.
  deps_.direct_client = std::make_shared<http::Client>(*http::Client::make(io_.executor(), small));
  const Case* current = nullptr;
  Peer peer([&](Peer::Socket& s) {
    (void)Peer::read_request(s);
    current->answer(s);
  });
  deps_.openai_base = peer.url("");
  start_front();
  auto logs = core::testing::capture_target(kProxyLogTarget);
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    // Emptied for each case, so the counts below concern this call alone.
    logs->clear();
    auto a = call();
    EXPECT_EQ(a.status, 502u);
    const auto body = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(body["error"]["type"], "upstream_error") << a.body;
    EXPECT_NE(body["error"].value("detail", "").find(c.cause), std::string::npos) << a.body;
    auto row = rows_.wait(++n);
    EXPECT_EQ(row.outcome, Outcome::kUpstreamError);
    EXPECT_EQ(row.upstream_status, 200);
    EXPECT_EQ(row.request_id.as_str(), last_request_id());
    // In the first case the 51 bytes received are complete JSON with usage in it; still no tokens
    // are recorded, because metering needs a body that arrived whole.
    EXPECT_FALSE(row.input_tokens.has_value());
    EXPECT_FALSE(row.output_tokens.has_value());
    EXPECT_FALSE(row.actual_cost_cents.has_value());
    EXPECT_EQ(row.estimated_cost_cents, 7);
    EXPECT_EQ(logs->count(spdlog::level::warn, "upstream answer body unusable"), 1u);
    EXPECT_EQ(logs->lines().size(), 1u);
  }
  // A whole answer framed right still passes.
  Case fine{"whole",
            [&](Peer::Socket& s) {
              Peer::send(s, head("Content-Length: " + std::to_string(usage.size())) + usage);
            },
            ""};
  // Run through the same peer, client and front as the broken cases, so their refusals are shown
  // to come from the framing and not from the setup. Its content length is the true 51.
  current = &fine;
  auto a = call();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, usage);
  EXPECT_EQ(rows_.wait(++n).outcome, Outcome::kSuccess);
}

// The mend that gives a whole answer its content type: the published clients parse the body by
// it, and hand back text (or fail) without it.
TEST_F(Forward, PublishedClientsParseAWholeAnswer) {
  http::Router r;
  r.post("/v1/chat/completions", [](http::Request&) -> Task<http::Response> {
    co_return json_answer(
        200, R"({"id":"c1","object":"chat.completion","created":1,"model":"gpt-4o","choices":[)"
             R"({"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
             R"("usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})");
  });
  r.post("/v1/messages", [](http::Request&) -> Task<http::Response> {
    co_return json_answer(
        200, R"({"id":"m1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
             R"("content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn",)"
             R"("usage":{"input_tokens":4,"output_tokens":2}})");
  });
  const auto base = start_upstream(std::move(r));
  deps_.openai_base = base;
  deps_.anthropic_base = base;
  // The path is already set from the agent's request when the callback runs, so one front can
  // serve both wires and only the provider has to be corrected for the messages route.
  start_front([](ForwardContext& c) {
    if (c.path == "/v1/messages") c.provider = "anthropic";
  });
  // Runs a script that calls the front through the two client libraries, and folds its error
  // output into the text so that a failed expectation prints it.
  const auto out = http::testing::run_command(std::string(QB_NODE_BIN) + " " + QB_PEERS_DIR +
                                              "/proxy/sdk_call.mjs http://127.0.0.1:" +
                                              std::to_string(front_port_) + " a1 2>&1");
  // The match requires "out" to open as a JSON object with an id. Had the client handed the body
  // back as text, a quoted string would follow instead.
  EXPECT_NE(out.out.find(R"({"sdk":"openai","ok":true,"out":{"id":"c1")"), std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find(R"("content":"Hello")"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find(R"({"sdk":"anthropic","ok":true,"out":{"id":"m1")"), std::string::npos)
      << out.out;
  // The rows come in the order of the script's calls, the chat completion first and the message
  // second.
  auto first = rows_.wait(1);
  auto second = rows_.wait(2);
  EXPECT_EQ(first.input_tokens, 5);
  EXPECT_EQ(second.provider, "anthropic");
  EXPECT_EQ(second.output_tokens, 2);
}

// Fixture for requests routed to a pool. make_gateway and targets must be given the same bases in
// the same order, because a target names its member by pool name and index, and that is how a
// result reaches the right breaker.
class PoolForward : public ForwardHarness {
 protected:
  // Pool "p" of the given member bases, in order; failures open a breaker at once.
  std::shared_ptr<gateway::GatewayState> make_gateway(const std::vector<std::string>& bases,
                                                      bool cache) {
    gateway::GatewayConfig c;
    gateway::Pool p{"p", "openai", cache, {}, {}};
    for (const auto& b : bases) p.member.push_back({b, 1, {}});
    // One failure is enough to open a breaker, and 600 s keeps it open far longer than a test
    // runs, so states() can be read without racing a recovery.
    p.health.fail_threshold = 1;
    p.health.open_secs = 600;
    c.pool.push_back(p);
    // Sends models such as "gpt-test" to the pool. The cache tests need it, since they call the
    // gateway's route() themselves and must land in the same pool.
    c.rule.push_back({{"gpt-*", std::nullopt, {}}, "p"});
    c.cache = {100, 300};
    return gateway::GatewayState::from_config(std::move(c), io_.executor());
  }
  static std::vector<gateway::Target> targets(
      const std::vector<std::string>& bases,
      std::vector<std::pair<std::string, std::string>> member_headers = {}) {
    std::vector<gateway::Target> out;
    for (std::size_t i = 0; i < bases.size(); ++i) {
      // Extra headers go on the last target alone, so finding them in a request shows that it was
      // sent for that member.
      out.push_back({"p", i, bases[i], i == bases.size() - 1 ? member_headers
                                                             : decltype(member_headers){}});
    }
    return out;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    // Held in a local because the loop runs over a part of it, which would not outlive a
    // temporary.
    const auto pools = deps_.gateway->pools_status();
    for (const auto& m : pools.at(0).members) out.push_back(m.state);
    return out;
  }
};

// A 503 from the first member stays hidden from the agent: the second member answers, and the
// request leaves one successful row, metered at 1 + 1 tokens for 2 cents.
TEST_F(PoolForward, FailsOverToTheNextMemberAndFeedsTheBreakers) {
  Echo b;
  http::Router r;
  r.post("/a/v1/chat/completions", [](http::Request&) -> Task<http::Response> {
    co_return json_answer(503, "{}");
  });
  r.post("/b/v1/chat/completions",
         b.handler(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})"));
  const auto base = start_upstream(std::move(r));
  // Both members live on one server and differ only by path prefix, which also shows that a
  // member's base may carry a path.
  const std::vector<std::string> bases{base + "/a", base + "/b"};
  deps_.gateway = make_gateway(bases, false);
  start_front([&](ForwardContext& c) { c.targets = targets(bases, {{"x-team", "member"}}); });
  bhttp::fields h;
  h.set("x-team", "agent");
  auto a = call(R"({"model":"gpt-test"})", h);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(states(), (std::vector<std::string>{"open", "closed"}));
  // The member's header is added after the agent's header of the same name and does not replace
  // it, so the upstream sees both values.
  EXPECT_EQ(b.values("x-team"), (std::vector<std::string>{"agent", "member"}));
  auto row = rows_.wait();
  EXPECT_EQ(row.outcome, Outcome::kSuccess);
  EXPECT_EQ(row.upstream_status, 200);
  EXPECT_EQ(row.actual_cost_cents, 2);
}

TEST_F(PoolForward, EveryMemberRefusingAnswers503NeverTheirOwn429) {
  http::Router r;
  r.post("/a/v1/chat/completions", [](http::Request&) -> Task<http::Response> {
    co_return json_answer(429, "{}");
  });
  const auto base = start_upstream(std::move(r));
  // Two members answering 429 and one that cannot be reached, so a refusal and a failed connection
  // are both seen to count as failures and lead on to the next target.
  const std::vector<std::string> bases{base + "/a", base + "/a", "http://127.0.0.1:1"};
  deps_.gateway = make_gateway(bases, false);
  start_front([&](ForwardContext& c) { c.targets = targets(bases); });
  auto a = call();
  // The agent must not see the members' 429, which it could take for a limit of its own; a pool
  // with no target left answers 503.
  EXPECT_EQ(a.status, 503u);
  EXPECT_NE(a.body.find("all_upstreams_unavailable"), std::string::npos);
  // The first two members share an address but are tracked as separate members, each with its own
  // breaker.
  EXPECT_EQ(states(), (std::vector<std::string>{"open", "open", "open"}));
  auto row = rows_.wait();
  EXPECT_EQ(row.decision, "allowed");
  EXPECT_EQ(row.outcome, Outcome::kUpstreamUnreachable);
  EXPECT_NE(row.request_id.as_str(), last_request_id());
}

// A 400 is the request's fault, so another member would not help: the answer goes back as it is
// and no breaker opens. The row still records an upstream error without an actual cost.
TEST_F(PoolForward, AClientErrorIsPassedOnAndCountsAsASuccess) {
  http::Router r;
  r.post("/a/v1/chat/completions", [](http::Request&) -> Task<http::Response> {
    co_return json_answer(400, R"({"error":"bad"})");
  });
  const auto base = start_upstream(std::move(r));
  // The second base has no route, so an unwanted failover would change the status and body checked
  // below.
  const std::vector<std::string> bases{base + "/a", base + "/never"};
  deps_.gateway = make_gateway(bases, false);
  start_front([&](ForwardContext& c) { c.targets = targets(bases); });
  auto a = call();
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, R"({"error":"bad"})");
  EXPECT_EQ(states(), (std::vector<std::string>{"closed", "closed"}));
  auto row = rows_.wait();
  EXPECT_EQ(row.outcome, Outcome::kUpstreamError);
  EXPECT_FALSE(row.actual_cost_cents.has_value());
}

TEST_F(PoolForward, A2xxAnswerIsCachedWithoutItsCookieAndServedAgain) {
  Echo echo;
  http::Router r;
  r.post("/a/v1/chat/completions",
         echo.handler(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})"));
  const auto base = start_upstream(std::move(r));
  const std::vector<std::string> bases{base + "/a"};
  deps_.gateway = make_gateway(bases, true);
  start_front([&](ForwardContext& c) { c.targets = targets(bases); });
  bhttp::fields h;
  h.set(bhttp::field::authorization, "Bearer k1");
  const std::string body = R"({"model":"gpt-test","messages":[]})";
  auto a = call(body, h);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers["x-upstream-only"], "");
  // The answer is cached before its row is recorded, so once the row is here the lookup below can
  // expect the entry.
  ASSERT_EQ(rows_.wait().outcome, Outcome::kSuccess);

  const gateway::TagMap tags{{"team", "t"}};
  // Asks the gateway directly, with the same route, agent, tags, credentials and body as the call
  // above, so that a hit proves the entry was stored under the key a repeated request would use.
  gateway::RouteRequest rr = cached_pool_request(tags);
  rr.authorization = "Bearer k1";
  auto hit = deps_.gateway->route(rr, body);
  ASSERT_TRUE(std::holds_alternative<gateway::CacheHit>(hit));
  const auto& cached = std::get<gateway::CacheHit>(hit).response;
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.body, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})");
  bool has_type = false;
  // Headers tied to one caller or one connection must not be replayed from the cache, while the
  // content type has to be kept for clients to parse the body.
  for (const auto& [name, value] : cached.headers) {
    EXPECT_NE(name, "set-cookie");
    EXPECT_NE(name, "connection");
    has_type |= name == "content-type" && value == "application/json";
  }
  EXPECT_TRUE(has_type);
  // Another caller's credentials do not reach the entry.
  rr.authorization = "Bearer k2";
  EXPECT_FALSE(std::holds_alternative<gateway::CacheHit>(deps_.gateway->route(rr, body)));
}

// The pool path follows the same two head limits as the direct path: 600 ms is under 5 s for a
// whole answer and over 250 ms for a streamed one. The timeout surfaces as 503 here, since it used
// up the pool's one target.
TEST_F(PoolForward, AWholeAnswersHeadMayTakeLongerThanAStreamedOnes) {
  http::Router r;
  r.post("/a/v1/chat/completions", [](http::Request&) -> Task<http::Response> {
    asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
    co_await t.async_wait(http::use_tuple);
    co_return json_answer(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})");
  });
  const std::vector<std::string> bases{start_upstream(std::move(r)) + "/a"};
  deps_.gateway = make_gateway(bases, false);
  deps_.head_timeout = 250ms;
  deps_.whole_head_timeout = 5s;
  bool stream = false;
  start_front([&](ForwardContext& c) {
    c.targets = targets(bases);
    c.stream = stream;
  });
  EXPECT_EQ(call().status, 200u);
  EXPECT_EQ(rows_.wait(1).outcome, Outcome::kSuccess);
  stream = true;
  EXPECT_EQ(call().status, 503u);
  EXPECT_EQ(rows_.wait(2).outcome, Outcome::kUpstreamUnreachable);
}

// The head promises 100 bytes and 12 follow. Once a member's head is accepted, a broken body is
// answered with 502, as on the direct path, instead of the 503 for a pool without a usable member.
TEST_F(PoolForward, ABrokenBodyIsNeitherPassedOnNorCached) {
  using Peer = http::testing::RawPeer;
  Peer peer([](Peer::Socket& s) {
    (void)Peer::read_request(s);
    Peer::send(s,
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
               "\r\n{\"usage\":{}}");
  });
  const std::vector<std::string> bases{peer.url("")};
  deps_.gateway = make_gateway(bases, true);
  start_front([&](ForwardContext& c) { c.targets = targets(bases); });
  const std::string body = R"({"model":"gpt-test","messages":[]})";
  auto a = call(body);
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(rows_.wait().outcome, Outcome::kUpstreamError);

  const gateway::TagMap tags{{"team", "t"}};
  // No authorization is set because the call above sent none; the key is therefore the one a
  // stored answer would have had.
  const gateway::RouteRequest rr = cached_pool_request(tags);
  // The pool does cache, so the missing entry is due to the broken body: a stored one would repeat
  // the damage to later callers.
  EXPECT_FALSE(std::holds_alternative<gateway::CacheHit>(deps_.gateway->route(rr, body)));
}

}  // namespace
}  // namespace quillbeck::proxy
