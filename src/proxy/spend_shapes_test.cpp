// The spend recorded for the traffic shapes agents really send, through the proxy's routes (intake,
// gate, forwarding) to a hand-written loopback provider: whole and streamed answers with prompt
// cache counts on both wires, Responses input arrays, and streams cut by the kill switch, by the
// agent leaving and by the provider's connection breaking. Each shape is checked on the row
// (tokens and cost) and on what the agent received. Bodies follow the providers' published API
// references.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "proxy/test_harness.hpp"

namespace quillbeck::proxy {
namespace {

using core::Outcome;
using http::testing::RawConn;
using http::testing::RawPeer;
using testing::ProxyHarness;

// ---- the provider's side ----------------------------------------------------------------------

std::string whole_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\n"
         "content-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr const char* kSseHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n"
    "transfer-encoding: chunked\r\n\r\n";

std::string chunk(const std::string& piece) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

// An OpenAI chat chunk carrying `n` bytes in all (n >= 64), its content `fill` repeated.
std::string chat_delta(std::size_t n, char fill = 'x') {
  const std::string head = R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[)"
                           R"({"index":0,"delta":{"content":")";
  const std::string tail = "\"}}]}\n\n";
  return head + std::string(n - head.size() - tail.size(), fill) + tail;
}

// An Anthropic text delta event of `n` bytes in all (n >= 128).
std::string text_delta(std::size_t n) {
  const std::string head =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"";
  const std::string tail = "\"}}\n\n";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

std::string message_start(const std::string& usage) {
  return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
         "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5\","
         "\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":" +
         usage + "}}\n\n";
}

const std::string kMessageStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
const std::string kPing = "event: ping\ndata: {\"type\": \"ping\"}\n\n";

// ---- the agent's side -------------------------------------------------------------------------

// "hello hello ...": `words` tokens under o200k_base.
std::string hellos(std::size_t words) {
  std::string s = "hello";
  for (std::size_t i = 1; i < words; ++i) s += " hello";
  return s;
}

std::string chat_request(const std::string& model, const std::string& text, bool stream) {
  return R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":")" + text + R"("}]})";
}

const std::string kClaudeRequest =
    R"({"model":"claude-sonnet-4-5","max_tokens":1024,"system":[{"type":"text","text":"rules",)"
    R"("cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"hi"}]})";
const std::string kClaudeStreamRequest =
    R"({"model":"claude-sonnet-4-5","max_tokens":1024,"stream":true,)"
    R"("messages":[{"role":"user","content":"hi"}]})";

std::string raw_post(const std::string& path, const std::string& agent, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nquillbeck-agent: " + agent +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

enum class Cut {
  kNone,          // the provider's answer ends; the agent reads it whole
  kKillSwitch,    // the agent's kill switch fires once the agent has it all
  kAgentLeaves,   // the agent closes its connection once it has it all
  kUpstreamBreaks,  // the provider's connection ends mid-body
};

struct Shape {
  const char* name;
  const char* path;
  std::string request;
  bool streamed;
  std::vector<std::string> pieces;  // the answer's body (streams: one chunk each)
  Cut cut;
  // The row.
  std::optional<std::int64_t> in, out;
  std::optional<std::int64_t> cost;
  Outcome outcome;
};

class SpendShapes : public ::testing::Test {
 protected:
  SpendShapes()
      : provider_([this](RawPeer::Socket& s) {
          if (!RawPeer::read_request(s)) return;
          const Shape* shape;
          {
            std::lock_guard lock(mu_);
            shape = current_;
          }
          if (!shape->streamed) {
            RawPeer::send(s, whole_answer(shape->pieces.at(0)));
            return;
          }
          RawPeer::send(s, kSseHead);
          for (const auto& p : shape->pieces) RawPeer::send(s, chunk(p));
          switch (shape->cut) {
            case Cut::kNone: RawPeer::send(s, "0\r\n\r\n"); break;
            case Cut::kKillSwitch:
            case Cut::kAgentLeaves: RawPeer::wait_for_close(s); break;  // until the proxy lets go
            case Cut::kUpstreamBreaks: break;                             // closed mid-body
          }
        }) {
    h_.set_caps({});
    h_.state().forward.openai_base = provider_.url("");
    h_.state().forward.anthropic_base = provider_.url("");
    h_.state().forward.direct_client =
        std::make_shared<http::Client>(http::Client::make(h_.io().executor()).value());
    // The built-in prices (gpt-4o 250 / 1000, claude-sonnet-4-* 300 / 1500 cents per million)
    // and one operator row that prices OpenAI's cached input.
    config::PricingTable prices;
    config::ModelPrice cached{"openai", "gpt-4o-cr", 250, 1000};
    cached.cache_read_cents_per_1m = 125;
    prices.model.push_back(cached);
    h_.state().pricing.emplace(std::move(prices));
    h_.count().tokens = 19'000;  // the gate's count of every Anthropic request
    h_.start();
  }

  // Sends the shape's request as agent `agent`, acts out its cut and returns the bytes the agent
  // received (the answer's body when it was read whole).
  std::string run(const Shape& shape, const std::string& agent) {
    {
      std::lock_guard lock(mu_);
      current_ = &shape;
    }
    if (shape.cut == Cut::kNone || shape.cut == Cut::kUpstreamBreaks) {
      auto a = h_.post(shape.path, shape.request, {{"quillbeck-agent", agent}});
      EXPECT_EQ(a.status, 200u);
      return a.body;
    }
    RawConn conn(h_.port());
    conn.send(raw_post(shape.path, agent, shape.request));
    std::string got = conn.read_until(shape.pieces.back());
    if (shape.cut == Cut::kKillSwitch) {
      h_.state().kill_switches.cancel(core::AgentId::parse(agent).value(), "test");
      got += conn.read_all();
    }
    return got;
  }

  ProxyHarness h_;
  std::mutex mu_;  // guards current_
  const Shape* current_ = nullptr;
  RawPeer provider_;
};

TEST_F(SpendShapes, RowsAndAnswersForEveryShape) {
  // A cut OpenAI stream of a 20,000-token prompt, 1,600 bytes received.
  const std::string big_chat = chat_request("gpt-4o", hellos(20'000), true);
  // The pieces differ, so that the agent's read waits for the second before the cut.
  const std::vector<std::string> cut_chat{chat_delta(800), chat_delta(800, 'y')};
  const std::string cached_usage =
      R"({"input_tokens":5,"cache_creation_input_tokens":10000,"cache_read_input_tokens":90000,)"
      R"("cache_creation":{"ephemeral_5m_input_tokens":10000,"ephemeral_1h_input_tokens":0},)"
      R"("output_tokens":1,"service_tier":"standard"})";

  const Shape shapes[] = {
      // 5 plain + 90,000 read (0.1 x) + 10,000 written (1.25 x) at 300: 6.45 -> 7; 2,000 out: 3.
      {"anthropic whole answer, cache read and write", "/v1/messages", kClaudeRequest, false,
       {R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
        R"("content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn",)"
        R"("stop_sequence":null,"usage":{"input_tokens":5,"cache_creation_input_tokens":10000,)"
        R"("cache_read_input_tokens":90000,"cache_creation":{"ephemeral_5m_input_tokens":10000,)"
        R"("ephemeral_1h_input_tokens":0},"output_tokens":2000,"service_tier":"standard"}})"},
       Cut::kNone, 100'005, 2000, 10, Outcome::kSuccess},
      // One-hour writes at 2 x: 0.0015 + 2.7 + 6 -> 9; 3 out.
      {"anthropic whole answer, one-hour cache writes", "/v1/messages", kClaudeRequest, false,
       {R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
        R"("content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","usage":{)"
        R"("input_tokens":5,"cache_creation_input_tokens":10000,"cache_read_input_tokens":90000,)"
        R"("cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":10000},)"
        R"("output_tokens":2000}})"},
       Cut::kNone, 100'005, 2000, 12, Outcome::kSuccess},
      // 400,000 at 250 + 600,000 cached at the row's 125: 175; 1,000 out: 1.
      {"openai chat whole answer, cached prompt", "/v1/chat/completions",
       chat_request("gpt-4o-cr", "hi", false), false,
       {R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o-cr",)"
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},)"
        R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1000000,"completion_tokens":1000,)"
        R"("total_tokens":1001000,"prompt_tokens_details":{"cached_tokens":600000,)"
        R"("audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}}})"},
       Cut::kNone, 1'000'000, 1000, 176, Outcome::kSuccess},
      // Without a cache price the cached part costs the full input price: 250 + 1.
      {"openai chat whole answer, cached prompt, no cache price", "/v1/chat/completions",
       chat_request("gpt-4o", "hi", false), false,
       {R"({"id":"chatcmpl-2","object":"chat.completion","model":"gpt-4o","choices":[],)"
        R"("usage":{"prompt_tokens":1000000,"completion_tokens":1000,)"
        R"("prompt_tokens_details":{"cached_tokens":600000}}})"},
       Cut::kNone, 1'000'000, 1000, 251, Outcome::kSuccess},
      {"responses whole answer to an input array, cached prompt", "/v1/responses",
       R"({"model":"gpt-4o-cr","instructions":"be brief","input":[{"role":"user","content":[)"
       R"({"type":"input_text","text":"hi"}]}]})",
       false,
       {R"({"id":"resp_1","object":"response","status":"completed","model":"gpt-4o-cr",)"
        R"("output":[{"type":"message","id":"msg_1","status":"completed","role":"assistant",)"
        R"("content":[{"type":"output_text","text":"Hello","annotations":[]}]}],)"
        R"("usage":{"input_tokens":1000000,"input_tokens_details":{"cached_tokens":600000},)"
        R"("output_tokens":1000,"output_tokens_details":{"reasoning_tokens":0},)"
        R"("total_tokens":1001000}})"},
       Cut::kNone, 1'000'000, 1000, 176, Outcome::kSuccess},
      {"anthropic stream, cache counts in message_start, later values in message_delta",
       "/v1/messages", kClaudeStreamRequest, true,
       {message_start(cached_usage), kPing,
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
        "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
        text_delta(200),
        "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
        "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"input_tokens\":5,"
        "\"cache_creation_input_tokens\":10000,\"cache_read_input_tokens\":90000,"
        "\"output_tokens\":2000}}\n\n",
        kMessageStop},
       Cut::kNone, 100'005, 2000, 10, Outcome::kSuccess},
      {"openai chat stream, usage chunk with the cached prompt", "/v1/chat/completions",
       chat_request("gpt-4o-cr", "hi", true), true,
       {chat_delta(100),
        R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[],"usage":{)"
        R"("prompt_tokens":1000000,"completion_tokens":1000,"total_tokens":1001000,)"
        R"("prompt_tokens_details":{"cached_tokens":600000}}})"
        "\n\n",
        "data: [DONE]\n\n"},
       Cut::kNone, 1'000'000, 1000, 176, Outcome::kSuccess},
      {"responses stream, cached prompt in response.completed", "/v1/responses",
       R"({"model":"gpt-4o-cr","stream":true,"input":[{"role":"user","content":"hi"}]})", true,
       {"event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":"
        "\"resp_1\",\"status\":\"in_progress\",\"usage\":null}}\n\n",
        "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
        "\"delta\":\"Hello\"}\n\n",
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":"
        "\"resp_1\",\"status\":\"completed\",\"usage\":{\"input_tokens\":1000000,"
        "\"input_tokens_details\":{\"cached_tokens\":600000},\"output_tokens\":1000,"
        "\"output_tokens_details\":{\"reasoning_tokens\":0},\"total_tokens\":1001000}}}\n\n"},
       Cut::kNone, 1'000'000, 1000, 176, Outcome::kSuccess},
      // Cut streams: the input the stream reported, else the gate's count (20,001 prompt tokens
      // for the OpenAI chat request: 20,000 words and the message's line feed; 19,000 from the
      // count endpoint for Anthropic's); the output by the bytes received (1,600 / 4). 20,001 at
      // 250: 5.0003 -> 6; 400 at 1000: 1.
      {"openai chat stream cut by the kill switch", "/v1/chat/completions", big_chat, true,
       cut_chat, Cut::kKillSwitch, 20'001, 400, 6 + 1, Outcome::kKillSwitched},
      {"openai chat stream, the agent leaves", "/v1/chat/completions", big_chat, true, cut_chat,
       Cut::kAgentLeaves, 20'001, 400, 6 + 1, Outcome::kClientCancelled},
      {"openai chat stream, the provider's connection breaks", "/v1/chat/completions", big_chat,
       true, cut_chat, Cut::kUpstreamBreaks, 20'001, 400, 6 + 1, Outcome::kClientCancelled},
      // The instructions and the input item, each with its line feed.
      {"responses stream cut by the kill switch", "/v1/responses",
       R"({"model":"gpt-4o","stream":true,"instructions":")" + hellos(10'000) +
           R"(","input":[{"role":"user","content":[{"type":"input_text","text":")" +
           hellos(10'000) + R"("}]}]})",
       true, cut_chat, Cut::kKillSwitch, 20'002, 400, 6 + 1, Outcome::kKillSwitched},
      // message_start said 20,000 plain + 90,000 read: 6 + 2.7 -> 9; 1,000 bytes: 250 out, 1.
      {"anthropic stream cut by the kill switch after message_start", "/v1/messages",
       kClaudeStreamRequest, true,
       {message_start(R"({"input_tokens":20000,"cache_read_input_tokens":90000,)"
                      R"("cache_creation_input_tokens":0,"output_tokens":1})"),
        text_delta(1000 - message_start(R"({"input_tokens":20000,"cache_read_input_tokens":)"
                                        R"(90000,"cache_creation_input_tokens":0,)"
                                        R"("output_tokens":1})")
                              .size())},
       Cut::kKillSwitch, 110'000, 250, 9 + 1, Outcome::kKillSwitched},
      {"anthropic stream, the agent leaves after message_start", "/v1/messages",
       kClaudeStreamRequest, true, {message_start(cached_usage), text_delta(500)},
       Cut::kAgentLeaves, 100'005, std::nullopt, 7 + 1, Outcome::kClientCancelled},
      // Nothing said the input: the count endpoint's 19,000 at 300 -> 6.
      {"anthropic stream, the provider's connection breaks before message_start",
       "/v1/messages", kClaudeStreamRequest, true, {kPing}, Cut::kUpstreamBreaks, 19'000,
       static_cast<std::int64_t>(kPing.size() / 4), 6 + 1, Outcome::kClientCancelled},
  };

  std::size_t n = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string agent = "shape-" + std::to_string(n);
    const std::string got = run(shape, agent);
    std::string sent;
    for (const auto& p : shape.pieces) sent += p;
    // The agent's answer: a whole answer or a finished stream arrives unchanged; a cut one stops
    // short of the body's end, so the agent's client sees an error, never a whole answer.
    switch (shape.cut) {
      case Cut::kNone: EXPECT_EQ(got, sent); break;
      case Cut::kKillSwitch:
      case Cut::kAgentLeaves:
        EXPECT_NE(got.find(shape.pieces.back()), std::string::npos);
        EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos);
        break;
      case Cut::kUpstreamBreaks: EXPECT_EQ(got, ""); break;  // the body failed
    }
    ASSERT_TRUE(h_.rows().wait(++n));
    const auto row = h_.rows().rows().at(n - 1);
    EXPECT_EQ(row.agent_id.as_str(), agent);
    EXPECT_EQ(row.outcome, shape.outcome);
    EXPECT_EQ(row.input_tokens, shape.in);
    if (shape.out) {
      EXPECT_EQ(row.output_tokens, shape.out);
    } else {
      EXPECT_EQ(row.output_tokens, static_cast<std::int64_t>(sent.size() / 4));
    }
    EXPECT_EQ(row.actual_cost_cents, shape.cost);
    EXPECT_EQ(row.upstream_status, 200);
  }
}

// The gate's count of a Responses request reads every text the model will: the same 40,000
// words cost the same whether sent as an `input` string or as an array of items.
TEST_F(SpendShapes, ResponsesInputArraysAreCountedLikeAString) {
  const std::string a = hellos(20'000), b = hellos(20'000);
  const std::string whole_text = a + "\\n" + b + "\\n";
  const std::string bodies[] = {
      R"({"model":"gpt-4o","input":")" + whole_text + R"("})",
      R"({"model":"gpt-4o","input":[{"role":"user","content":")" + a + R"("},)"
      R"({"role":"user","content":")" + b + R"("}]})",
      R"({"model":"gpt-4o","instructions":")" + a + R"(","input":[{"type":"message",)"
      R"("role":"user","content":[{"type":"input_text","text":")" + b + R"("}]}]})",
  };
  const Shape answer{"whole answer without usage", "/v1/responses", "", false,
                     {R"({"id":"resp_1","object":"response","output":[]})"},
                     Cut::kNone, {}, {}, {}, Outcome::kSuccess};
  std::vector<std::int64_t> projected;
  std::size_t n = 0;
  for (const auto& body : bodies) {
    Shape s = answer;
    s.request = body;
    EXPECT_EQ(run(s, "responses"), answer.pieces[0]);
    ASSERT_TRUE(h_.rows().wait(++n));
    projected.push_back(h_.rows().rows().at(n - 1).estimated_cost_cents);
  }
  // 40,002 prompt tokens (the words and two line feeds) at 250 cents per million: 10.0005 -> 11;
  // the 512-token output allowance at 1000: 1.
  EXPECT_EQ(projected, (std::vector<std::int64_t>{12, 12, 12}));
}

}  // namespace
}  // namespace quillbeck::proxy
