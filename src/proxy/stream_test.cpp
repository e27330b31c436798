/*
 * These tests drive streamed answers through the proxy from end to end: a scripted upstream sends
 * chunks, the proxy's front passes them on, and a test client reads what arrives. Each such test
 * then checks the audit row in the harness's row log, and some also the live spend event. The
 * upstream's address goes into `deps_` before a request is made, and a token shared with the
 * upstream handler (`release_`) decides when a held stream may go on. The final test skips the
 * network and calls `emit_streaming_audit` directly to check the row's columns for each way a
 * stream can end.
 */
#include "proxy/stream.hpp"

#include <gtest/gtest.h>

#include "core/test_log_capture.hpp"
#include "proxy/forward_test_util.hpp"
#include "proxy/spend_row.hpp"

namespace quillbeck::proxy {
namespace {

using namespace testing;
using core::Outcome;

// Adds two things to the forwarding harness: a front whose requests are marked as streams, and a
// client that can stop between chunks. `call` gathers a whole answer, so tests that act in
// mid-stream use `Reader` instead.
class Stream : public ForwardHarness {
 protected:
  // `provider` is captured by value because the callback runs for later requests, after this
  // function has returned. The provider also picks the wire format that the usage parser reads.
  void start_streaming_front(std::string provider = "openai") {
    start_front([provider](ForwardContext& c) {
      c.stream = true;
      c.provider = provider;
      if (provider == "anthropic") {
        c.path = "/v1/messages";
        c.model = "claude-test";
      }
    });
  }

  // The agent's side of a stream: the head, then pieces as they come.
  struct Reader {
    // Empty until `open` succeeds, so tests assert on it before they read.
    std::optional<http::ClientResponse> resp;
    std::string got;
    // `failed` means the body broke off and `ended` means it finished properly. They are kept
    // apart because a cut stream must show up as the first and not the second.
    bool failed = false;
    bool ended = false;
  };
  // Returns as soon as the answer's head is here, with no body read yet. On a send error it
  // records a test failure and leaves `r.resp` empty.
  Task<void> open(Reader& r, std::string body = R"({"model":"gpt-test","stream":true})") {
    auto client = http::Client::make(io_.executor());
    http::ClientRequest req;
    req.method = bhttp::verb::post;
    req.url = front_url();
    req.body = std::move(body);
    auto resp = co_await client->send(std::move(req));
    if (!resp) {
      ADD_FAILURE() << resp.error().to_string();
      co_return;
    }
    r.resp.emplace(std::move(*resp));
  }
  // Reads until at least `n` bytes came, the body ended or failed.
  Task<void> read_at_least(Reader& r, std::size_t n) {
    // Asking for more bytes than the upstream will send makes this loop run until the body ends or
    // fails, which is how tests observe the way a stream finished. `got` accumulates across calls,
    // so `n` is a total and not an increment.
    while (r.got.size() < n && !r.ended && !r.failed) {
      auto c = co_await r.resp->next_chunk();
      if (!c) {
        // `next_chunk` answers on two levels: an error means the body broke, while a value holding
        // nothing means its regular end.
        r.failed = true;
      } else if (!*c) {
        r.ended = true;
      } else {
        r.got.append(**c);
      }
    }
  }
};

// An upstream stream that sends `first`, then holds until the proxy lets go of it.
http::Handler sends_then_holds(std::string first, core::CancellationToken release) {
  // Both captures are copies, taken again by the inner body writer, since the body is written
  // after this handler has returned its response.
  return [first, release](http::Request&) -> Task<http::Response> {
    auto r = http::Response::streaming(
        bhttp::status::ok, [first, release](http::BodyWriter& w) -> Task<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          if (!co_await w.write(first)) co_return;
          // The client of this upstream is the proxy, so this wait ends when the proxy drops the
          // exchange. Without it the handler would stay parked until the token fired, even after
          // the proxy had cut the stream.
          auto gone = w.wait_client_gone();
          auto let_go = hold(release);
          co_await (std::move(gone) || std::move(let_go));
        });
    (void)r.set(bhttp::field::content_type, "text/event-stream");
    co_return r;
  };
}

// Runs each usage format through one front and checks the body, headers, row and live event
// together. The expected costs are one cent per token, for example 12 + 34 = 46.
TEST_F(Stream, UsageOfEveryShapeIsMeteredAndTheBodyPassesUnchanged) {
  // The usage object is split across two chunks in the middle of its JSON, so the parser has to
  // join pieces before it can read 12 and 34.
  const std::vector<std::string> openai{
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}],\"usage\":null}\n\n",
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,",
      "\"completion_tokens\":34}}\n\ndata: [DONE]\n\n"};
  const std::vector<std::string> responses{
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}"
      "\n\n",
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
      "{\"input_tokens\":21,\"output_tokens\":8}}}\n\n"};
  // Usage comes in two events here: the input count of 25 in `message_start` and the final output
  // count in `message_delta`. The later 15 must replace the early 1, not be added to it, giving 25
  // + 15 = 40.
  const std::vector<std::string> anthropic{
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
      "{\"input_tokens\":25,\"output_tokens\":1}}}\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"x\"}}"
      "\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":15}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  // A completed stream that reports no usage keeps both token columns empty, yet its cost is 0 and
  // not absent.
  const std::vector<std::string> no_usage{"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"};
  http::Router r;
  for (auto [path, events] : {std::pair{"/v1/chat/completions", openai},
                              std::pair{"/v1/responses", responses},
                              std::pair{"/v1/messages", anthropic},
                              std::pair{"/v1/completions", no_usage}}) {
    r.post(path, [events](http::Request&) -> Task<http::Response> {
      auto a = sse_answer(events);
      (void)a.set("x-upstream-id", "u1");
      co_return a;
    });
  }
  // A body without a single chunk: the stream goes straight to its end, so no first-chunk time
  // exists.
  r.post("/v1/empty", [](http::Request&) -> Task<http::Response> { co_return sse_answer({}); });
  const auto base = start_upstream(std::move(r));
  deps_.openai_base = base;
  deps_.anthropic_base = base;

  struct Case {
    const char* provider;
    const char* path;
    std::vector<std::string> events;
    std::optional<std::int64_t> in, out;
    std::int64_t cost;
  };
  const Case cases[] = {
      {"openai", "/v1/chat/completions", openai, 12, 34, 46},
      {"openai", "/v1/responses", responses, 21, 8, 29},
      {"anthropic", "/v1/messages", anthropic, 25, 15, 40},
      {"openai", "/v1/completions", no_usage, {}, {}, 0},
      {"openai", "/v1/empty", {}, {}, {}, 0},
  };
  // The front is started once and reads this pointer for each request, so it must point at the
  // current case before `call` runs.
  const Case* current = nullptr;
  start_front([&current](ForwardContext& c) {
    c.stream = true;
    c.provider = current->provider;
    c.path = current->path;
    c.model = c.provider == "anthropic" ? "claude-test" : "gpt-test";
    c.cost_outlier = true;
  });
  // Rows pile up in one log over the whole loop, so each case waits for the next higher count and
  // not for a first row.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    current = &c;
    // Subscribed before the request, because the spend event is published when the stream ends and
    // a later subscriber could miss it.
    auto live = events_.subscribe();
    auto a = call(R"({"model":"m","stream":true})");
    std::string whole;
    for (const auto& e : c.events) whole += e;
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, whole);
    EXPECT_FALSE(a.body_failed);
    EXPECT_EQ(a.headers[bhttp::field::content_type], "text/event-stream");
    EXPECT_EQ(a.headers["x-quillbeck-anomaly"], "cost_outlier");
    // The empty route sets no such header, so the check applies only to cases with events.
    if (!c.events.empty()) EXPECT_EQ(a.headers["x-upstream-id"], "u1");
    auto row = rows_.wait(++n);
    EXPECT_EQ(row.request_id.as_str(), last_request_id());
    EXPECT_EQ(row.provider, c.provider);
    EXPECT_EQ(row.input_tokens, c.in);
    EXPECT_EQ(row.output_tokens, c.out);
    EXPECT_EQ(row.actual_cost_cents, c.cost);
    EXPECT_EQ(row.decision, "allowed");
    EXPECT_EQ(row.outcome, Outcome::kSuccess);
    EXPECT_EQ(row.upstream_status, 200);
    // The time to first token is measured at the first upstream chunk, so it is present exactly
    // when the case has events.
    EXPECT_EQ(row.ttft_ms.has_value(), !c.events.empty());
    if (row.ttft_ms) EXPECT_LE(*row.ttft_ms, *row.duration_ms);
    auto ev = live.try_recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->get_if<events::PanelEvent::SpendObserved>()->cost_cents, c.cost);
  }
}

// A stream that ended with its body waits for room in a full audit queue, as a whole answer
// does, so its row is not lost.
TEST_F(Stream, AFullAuditQueueIsWaitedForBeforeTheRowIsDropped) {
  http::Router r;
  r.post("/v1/chat/completions", [](http::Request&) -> Task<http::Response> {
    co_return sse_answer({"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,"
                          "\"completion_tokens\":2}}\n\n",
                          "data: [DONE]\n\n"});
  });
  deps_.openai_base = start_upstream(std::move(r));
  start_streaming_front();
  // From here the ordinary audit sink turns rows away, which pushes the row to the waiting sink.
  rows_.refuse(true);
  std::atomic<int> waited{0};
  RowLog later;
  deps_.audit_waiting = room_comes_later(later, waited);
  auto a = call(R"({"model":"gpt-test","stream":true})");
  EXPECT_EQ(a.status, 200u);
  const auto row = later.wait();
  // One wait for one row; the refusing log must stay empty, so the row is stored once and only by
  // the waiting path.
  EXPECT_EQ(waited.load(), 1);
  EXPECT_EQ(row.outcome, Outcome::kSuccess);
  EXPECT_EQ(row.output_tokens, 2);
  EXPECT_EQ(rows_.size(), 0u);
}

// A refusal's body also ends normally, so the stream counts as completed and the status alone
// makes the row an upstream error. Its cost stays absent, unlike the 0 of a 2xx stream without
// usage.
TEST_F(Stream, AnUpstreamRefusalIsPassedThroughWithItsHeaders) {
  http::Router r;
  r.post("/v1/chat/completions", [](http::Request&) -> Task<http::Response> {
    auto a = json_answer(429, R"({"error":{"type":"rate_limit"}})");
    (void)a.set("retry-after", "3");
    co_return a;
  });
  deps_.openai_base = start_upstream(std::move(r));
  start_streaming_front();
  auto a = call(R"({"model":"gpt-test","stream":true})");
  EXPECT_EQ(a.status, 429u);
  EXPECT_EQ(a.headers["retry-after"], "3");
  EXPECT_EQ(a.body, R"({"error":{"type":"rate_limit"}})");
  auto row = rows_.wait();
  EXPECT_EQ(row.outcome, Outcome::kUpstreamError);
  EXPECT_EQ(row.upstream_status, 429);
  EXPECT_FALSE(row.actual_cost_cents.has_value());
}

TEST_F(Stream, TheUpstreamsFramingHeadersStayBehindInAnyLetterCase) {
  struct Case {
    const char* name;
    const char* value;
    bool passed;
  };
  // Mixed letter case shows that names are compared without regard to it. The last entry merely
  // resembles `Keep-Alive`, so a filter that matched on part of a name would wrongly drop it.
  const Case cases[] = {
      {"Keep-Alive", "timeout=5", false},
      {"PROXY-AUTHENTICATE", "Basic", false},
      {"proxy-authorization", "Basic x", false},
      {"Te", "trailers", false},
      {"TRAILER", "x-sum", false},
      {"X-Upstream-Id", "u1", true},
      {"x-KEEP-alive-hint", "1", true},
  };
  http::Router r;
  r.post("/v1/chat/completions", [&cases](http::Request&) -> Task<http::Response> {
    auto a = sse_answer({"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"});
    for (const Case& c : cases) a.message.insert(c.name, c.value);
    co_return a;
  });
  deps_.openai_base = start_upstream(std::move(r));
  start_streaming_front();
  auto a = call(R"({"model":"gpt-test","stream":true})");
  EXPECT_EQ(a.status, 200u);
  for (const Case& c : cases) {
    auto it = a.headers.find(c.name);
    if (c.passed) {
      ASSERT_NE(it, a.headers.end()) << c.name;
      EXPECT_EQ(it->value(), c.value) << c.name;
    } else {
      EXPECT_EQ(it, a.headers.end()) << c.name;
    }
  }
  EXPECT_EQ(a.headers.count(bhttp::field::content_length), 0u);
  EXPECT_EQ(rows_.wait().outcome, Outcome::kSuccess);
}

TEST_F(Stream, KillSwitchCutsTheStreamAndTheAgentSeesABrokenBody) {
  // 6 bytes of prefix, 392 of filler and 2 newlines make 400, which at four bytes per token is
  // charged as 100 output tokens.
  const std::string first = "data: " + std::string(392, 'x') + "\n\n";  // 400 bytes
  http::Router r;
  r.post("/v1/chat/completions", sends_then_holds(first, release_));
  deps_.openai_base = start_upstream(std::move(r));
  start_streaming_front();
  Reader rd;
  io_.run(open(rd));
  ASSERT_TRUE(rd.resp);
  // All 400 bytes must have arrived before the switch fires, or the byte count behind the expected
  // charge would not be fixed.
  io_.run(read_at_least(rd, 400));
  EXPECT_EQ(rd.got, first);
  kill_.cancel();
  // One byte more than the upstream ever sends, so the read can finish only through the cut.
  io_.run(read_at_least(rd, 401));
  EXPECT_TRUE(rd.failed) << "the cut body must not look complete";
  EXPECT_FALSE(rd.ended);
  auto row = rows_.wait();
  EXPECT_EQ(row.decision, "kill_switched");
  EXPECT_EQ(row.outcome, Outcome::kKillSwitched);
  EXPECT_EQ(row.output_tokens, 100);
  // The stream reported no usage and the context carries no count from the gate, so input stays
  // unknown and the 100 cents cover output alone.
  EXPECT_FALSE(row.input_tokens.has_value());
  EXPECT_EQ(row.actual_cost_cents, 100);
  EXPECT_EQ(row.upstream_status, 200);
  EXPECT_TRUE(row.ttft_ms.has_value());
}

TEST_F(Stream, AnAgentThatGoesAwayIsRecordedAsCancelled) {
  http::Router r;
  r.post("/v1/chat/completions", sends_then_holds("abcdefg", release_));
  deps_.openai_base = start_upstream(std::move(r));
  start_streaming_front();
  {
    // A raw socket in its own scope, so that leaving the scope closes the connection while the
    // upstream is still holding the stream open.
    http::testing::RawConn conn(front_port_);
    const std::string body = R"({"model":"gpt-test","stream":true})";
    conn.send("POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    // Seeing the text first proves that the proxy has taken and counted its seven bytes before the
    // agent leaves.
    EXPECT_NE(conn.read_until("abcdefg").find("abcdefg"), std::string::npos);
  }  // closed here
  auto row = rows_.wait();
  EXPECT_EQ(row.decision, "client_cancelled");
  EXPECT_EQ(row.outcome, Outcome::kClientCancelled);
  // 7 / 4 rounds down to 1 token, and so to 1 cent.
  EXPECT_EQ(row.output_tokens, 1);
  EXPECT_EQ(row.actual_cost_cents, 1);
}

TEST_F(Stream, AnUpstreamThatStallsPastTheIdleLimitEndsTheStream) {
  http::Router r;
  r.post("/v1/chat/completions", sends_then_holds("data: {}\n\n", release_));
  deps_.openai_base = start_upstream(std::move(r));
  // The upstream sends one event and then goes silent, so only this limit can end the wait for the
  // next chunk.
  deps_.body_idle_timeout = 300ms;
  start_streaming_front();
  auto a = call(R"({"model":"gpt-test","stream":true})");
  EXPECT_TRUE(a.body_failed);
  auto row = rows_.wait();
  // An upstream failure shares the outcome of a departed agent; the kill switch has not fired, so
  // the stream does not report that instead.
  EXPECT_EQ(row.outcome, Outcome::kClientCancelled);
  EXPECT_EQ(row.output_tokens, 2);  // 10 bytes
}

TEST_F(Stream, ABrokenUpstreamBodyBreaksTheAgentsBody) {
  const char* tails[] = {
      "5\r\nhello\r\n",          // the connection ends mid-body
      "5\r\nhello\r\nzz\r\n",    // garbage where a chunk size belongs
  };
  const char* tail = nullptr;
  // A raw peer writes the bytes itself, because a real server response could not produce broken
  // chunk framing. `tail` is captured by reference and set before each call.
  http::testing::RawPeer peer([&](http::testing::RawPeer::Socket& s) {
    (void)http::testing::RawPeer::read_request(s);
    http::testing::RawPeer::send(s,
                                 "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                 "transfer-encoding: chunked\r\n\r\n" +
                                     std::string(tail));
  });
  deps_.openai_base = peer.url("");
  start_streaming_front();
  std::size_t n = 0;
  for (const char* t : tails) {
    SCOPED_TRACE(t);
    tail = t;
    auto a = call(R"({"model":"gpt-test","stream":true})");
    EXPECT_EQ(a.status, 200u);
    EXPECT_TRUE(a.body_failed);
    auto row = rows_.wait(++n);
    EXPECT_EQ(row.outcome, Outcome::kClientCancelled);
    // "hello" counts when it was taken before the failure (the garbage may arrive with it).
    EXPECT_LE(row.output_tokens.value_or(-1), 1);
    // An absent count becomes -1 and fails here, so the row must carry a number: 5 / 4 = 1 if the
    // piece was taken, or 0 if the failure came first.
    EXPECT_GE(row.output_tokens.value_or(-1), 0);
  }
}

TEST_F(Stream, ADroppedRowIsLoggedAndTheLiveEventStillSent) {
  // The capture must be in place before the request, since the warning is logged while the stream
  // is finishing.
  auto warn = core::testing::capture_target(kAuditEmitTarget);
  http::Router r;
  r.post("/v1/chat/completions", [](http::Request&) -> Task<http::Response> {
    co_return sse_answer({"data: [DONE]\n\n"});
  });
  deps_.openai_base = start_upstream(std::move(r));
  start_streaming_front();
  rows_.refuse(true);
  auto live = events_.subscribe();
  EXPECT_EQ(call(R"({"model":"gpt-test","stream":true})").status, 200u);
  EXPECT_TRUE(warn->wait_for([](const core::testing::LogLine& l) {
    return l.level == spdlog::level::warn &&
           l.message == "audit channel full; streaming audit row dropped";
  }));
  auto ev = live.try_recv();
  ASSERT_TRUE(ev);
  // The stream carried no usage, so the published cost is 0. The event goes out although its row
  // was lost, because publishing does not depend on the queue accepting the row.
  EXPECT_EQ(ev->get_if<events::PanelEvent::SpendObserved>()->cost_cents, 0);
}

// The agent's head waits for the first chunk only while that chunk is already here: an upstream
// that answers at once but sends its first event late still has its head passed on at once, and
// a stream whose last piece comes alone is still ended properly.
TEST_F(Stream, TheHeadIsNeverHeldForALateFirstChunk) {
  const std::string events = "data: {\"choices\":[]}\n\ndata: [DONE]\n\n";
  http::Router r;
  // The token is copied into the handler and shares its state with `release_`, so cancelling it in
  // the test body wakes the upstream.
  r.post("/v1/chat/completions", [events, rel = release_](http::Request&) -> Task<http::Response> {
    auto a = http::Response::streaming(bhttp::status::ok,
                                       [events, rel](http::BodyWriter& w) -> Task<void> {
                                         co_await hold(rel);
                                         // Cutting after 10 bytes splits the first event, and the
                                         // rest follows as a separate write, so the stream has to
                                         // go on after its first piece.
                                         if (!co_await w.write(events.substr(0, 10))) co_return;
                                         co_await w.write(events.substr(10));
                                       });
    (void)a.set("x-upstream-id", "late");
    co_return a;
  });
  deps_.openai_base = start_upstream(std::move(r));
  start_streaming_front();
  Reader rd;
  // If the proxy held the head back for the first chunk, this would never return, because the
  // token that frees the upstream is cancelled only afterwards.
  io_.run(open(rd));  // the upstream still holds its first event
  ASSERT_TRUE(rd.resp);
  EXPECT_EQ(rd.resp->status(), 200u);
  EXPECT_EQ(rd.resp->header("x-upstream-id"), "late");
  release_.cancel();
  // One byte beyond the body's length keeps the reader going until it sees the proper end.
  io_.run(read_at_least(rd, events.size() + 1));
  EXPECT_TRUE(rd.ended);
  EXPECT_FALSE(rd.failed);
  EXPECT_EQ(rd.got, events);
  auto row = rows_.wait();
  EXPECT_EQ(row.outcome, Outcome::kSuccess);
}

// Checks how outcome and upstream status together choose decision, tokens and cost. The context is
// passed as an lvalue, so its fields are copied into each row and it can be used four times.
TEST(StreamingRow, ColumnsByOutcome) {
  StreamingAuditCtx ctx{
      .request_id = core::RequestId::generate(),
      .agent_id = core::AgentId::parse("a1").value(),
      .provider = "openai",
      .model = "gpt-test",
      .decision = "allowed_approaching",
      .outcome_override = OutcomeOverride{"approval_consumed", Outcome::kApprovalGranted},
      .forwarding_start = std::chrono::steady_clock::now(),
      .projected_cents = 9,
      .upstream_status = 200,
      .prices = test_prices(),
  };
  std::vector<core::AuditEvent> rows;
  // Returning true tells the caller that the row was accepted.
  ctx.audit = [&rows](core::AuditEvent&& e) {
    rows.push_back(std::move(e));
    return true;
  };
  // 3 input and 4 output tokens, as the upstream would have reported them.
  const Usage usage{3, 4};
  emit_streaming_audit(ctx, usage, CancelOutcome::kCompleted, 40, 5);
  // The reported output of 4 is replaced by 41 / 4 = 10, while the reported input of 3 is kept, so
  // the cost is 13.
  emit_streaming_audit(ctx, usage, CancelOutcome::kKillSwitched, 41, std::nullopt);
  // Applies to both calls below: it turns a completed stream into an upstream error but does not
  // stop a cut stream from being priced.
  ctx.upstream_status = 500;
  emit_streaming_audit(ctx, usage, CancelOutcome::kCompleted, 40, 5);
  // Three bytes are less than one token, so output is 0 and the cost is 0, not absent.
  emit_streaming_audit(ctx, {}, CancelOutcome::kClientCancelled, 3, 5);
  ASSERT_EQ(rows.size(), 4u);
  // Completed 2xx: the override's label and outcome, usage as reported.
  EXPECT_EQ(rows[0].decision, "approval_consumed");
  EXPECT_EQ(rows[0].outcome, Outcome::kApprovalGranted);
  EXPECT_EQ(rows[0].output_tokens, 4);
  EXPECT_EQ(rows[0].actual_cost_cents, 7);
  EXPECT_EQ(rows[0].ttft_ms, 5);
  // Cut: output from the bytes, priced whatever the status.
  EXPECT_EQ(rows[1].decision, "kill_switched");
  EXPECT_EQ(rows[1].input_tokens, 3);
  EXPECT_EQ(rows[1].output_tokens, 10);
  EXPECT_EQ(rows[1].actual_cost_cents, 13);
  // Completed non-2xx: the gate's own decision, no cost.
  EXPECT_EQ(rows[2].decision, "allowed_approaching");
  // The override still sits in the context but applies only to a completed 2xx answer, so a failed
  // call is not recorded as a granted approval.
  EXPECT_EQ(rows[2].outcome, Outcome::kUpstreamError);
  EXPECT_FALSE(rows[2].actual_cost_cents.has_value());
  EXPECT_EQ(rows[3].outcome, Outcome::kClientCancelled);
  // Neither the stream nor the context supplies an input count here, and the column stays empty
  // instead of becoming 0.
  EXPECT_FALSE(rows[3].input_tokens.has_value());
  EXPECT_EQ(rows[3].output_tokens, 0);
  EXPECT_EQ(rows[3].actual_cost_cents, 0);
}

}  // namespace
}  // namespace quillbeck::proxy
