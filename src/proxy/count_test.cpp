// The Anthropic token-counting call against loopback peers that answer, fail, hang or hang up:
// every failure falls back to the byte count within the call's limit.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "proxy/anthropic_count.hpp"
#include "proxy/test_harness.hpp"

namespace quillbeck::proxy {
namespace {

using namespace std::chrono_literals;
using http::bhttp::status;
using testing::FakePeer;

constexpr std::string_view kBody = R"({"model":"c","max_tokens":9})";  // 28 bytes: 7 by bytes

http::Handler answer(status st, std::string body) {
  return [st, body](http::Request&) -> http::Task<http::Response> {
    co_return http::Response::json(st, body);
  };
}

TEST(CountCall, FallsBackToTheByteCountOnAnyFailure) {
  http::testing::IoThreads io;
  struct Case {
    const char* name;
    http::Handler handler;
    std::int64_t want;
  };
  std::vector<Case> cases;
  cases.push_back({"counted", answer(status::ok, R"({"input_tokens":42})"), 42});
  cases.push_back({"zero", answer(status::ok, R"({"input_tokens":0})"), 7});
  cases.push_back({"negative", answer(status::ok, R"({"input_tokens":-5})"), 7});
  cases.push_back({"float", answer(status::ok, R"({"input_tokens":4.5})"), 7});
  cases.push_back({"huge", answer(status::ok, R"({"input_tokens":18446744073709551615})"),
                   std::numeric_limits<std::int64_t>::max()});
  cases.push_back({"error status", answer(status::unauthorized, R"({"input_tokens":42})"), 7});
  cases.push_back({"garbage", answer(status::ok, "<html>"), 7});
  cases.push_back({"not an object", answer(status::ok, "[42]"), 7});
  cases.push_back({"hangs", [](http::Request&) -> http::Task<http::Response> {
                     boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5s);
                     auto [ec] = co_await t.async_wait(http::use_tuple);
                     (void)ec;
                     co_return http::Response::json(status::ok, R"({"input_tokens":42})");
                   },
                   7});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(io, c.handler);
    CountConfig cfg;
    cfg.client = CountConfig::default_client(io.executor());
    cfg.base_url = peer.base();
    cfg.timeout = std::string_view(c.name) == "hangs" ? 50ms : 5s;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(io.run(estimate_input_tokens_anthropic(cfg, kBody)), c.want);
    // The limit holds: generous bound, only to catch a call that waits for the peer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  }
}

TEST(CountCall, APeerThatHangsUpOrIsAbsentFallsBack) {
  http::testing::IoThreads io;
  // Accepts and closes at once.
  boost::asio::ip::tcp::acceptor acc(io.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  std::thread closer([&] {
    for (int i = 0; i < 1; ++i) {
      boost::system::error_code ec;
      auto s = acc.accept(ec);
      if (!ec) s.close();
    }
  });
  CountConfig cfg;
  cfg.client = CountConfig::default_client(io.executor());
  cfg.base_url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(io.run(estimate_input_tokens_anthropic(cfg, kBody)), 7);
  closer.join();

  acc.close();  // nothing listens any more
  EXPECT_EQ(io.run(estimate_input_tokens_anthropic(cfg, kBody)), 7);

  cfg.client.reset();  // no client: no call at all
  EXPECT_EQ(io.run(estimate_input_tokens_anthropic(cfg, "1234567890")), 3);
}

TEST(CountCall, SendsTheFilteredBodyWithItsHeaders) {
  http::testing::IoThreads io;
  testing::CountPeer peer(io);
  peer.tokens = 11;
  CountConfig cfg;
  cfg.client = CountConfig::default_client(io.executor());
  cfg.base_url = peer.base();
  cfg.api_key = "";  // sent even when empty
  EXPECT_EQ(io.run(count_input_tokens(cfg, kBody)), 11);
  EXPECT_EQ(peer.last_body(), R"({"model":"c"})");
  EXPECT_EQ(peer.last_head(),
            "/v1/messages/count_tokens  2023-06-01 application/json");
  // A body that does not parse is never sent.
  EXPECT_EQ(io.run(count_input_tokens(cfg, "{")), std::nullopt);
  EXPECT_EQ(peer.calls(), 1);
  // Large bodies are filtered on the CPU pool.
  store::BlockingPool cpu(1, "qb-test-cpu");
  std::string big = R"({"model":"c","messages":[{"role":"user","content":")" +
                    std::string(100 * 1024, 'x') + R"("}],"max_tokens":1})";
  EXPECT_EQ(io.run(count_input_tokens(cfg, big, &cpu)), 11);
  EXPECT_EQ(peer.last_body().find("max_tokens"), std::string::npos);
}

}  // namespace
}  // namespace quillbeck::proxy
