#pragma once
// Test harness of forwarding: a loopback mock upstream (our HTTP server with a router the test
// fills), a front server whose one handler runs forward_and_complete with a context the test
// shapes, a recorder of audit rows and a client for the agent's side.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/pricing.hpp"
#include "core/cancel.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"
#include "proxy/forward.hpp"

namespace quillbeck::proxy::testing {

namespace asio = http::asio;
namespace bhttp = http::bhttp;
using http::Task;
using namespace std::chrono_literals;

// Audit rows as the sink receives them; can refuse them like a full queue.
class RowLog {
 public:
  AuditSink sink() {
    return [this](core::AuditEvent&& e) {
      std::lock_guard lock(mu_);
      if (refuse_) return false;
      rows_.push_back(std::move(e));
      cv_.notify_all();
      return true;
    };
  }
  void refuse(bool r) {
    std::lock_guard lock(mu_);
    refuse_ = r;
  }
  // Waits for the n-th row (1-based) and returns a copy.
  core::AuditEvent wait(std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return rows_.size() >= n; })) {
      ADD_FAILURE() << "no audit row " << n;
      return core::AuditEvent{.request_id = core::RequestId::generate(),
                              .ts = {},
                              .agent_id = core::AgentId::parse("none").value()};
    }
    return rows_[n - 1];
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return rows_.size();
  }

 private:
  std::mutex mu_;  // guards rows_ and refuse_
  std::condition_variable cv_;
  std::vector<core::AuditEvent> rows_;
  bool refuse_ = false;
};

// The waiting audit sink of a full queue whose room comes 50 ms later: counts its calls in
// `waited`, then hands the row to `later`.
inline AuditWaitingSink room_comes_later(RowLog& later, std::atomic<int>& waited) {
  return [&later, &waited, sink = later.sink()](core::AuditEvent e) -> http::Task<bool> {
    ++waited;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await t.async_wait(http::use_tuple);
    co_return sink(std::move(e));
  };
}

// A one-shot signal between an upstream handler and the test thread.
class Signal {
 public:
  void notify() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;  // guards set_
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits until the token fires or `limit` passes (an upstream that holds its answer).
inline Task<void> hold(core::CancellationToken token, std::chrono::milliseconds limit = 30s) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto fired = token.cancelled();
  auto expired = t.async_wait(http::use_tuple);
  co_await (std::move(fired) || std::move(expired));
}

inline http::Response json_answer(unsigned status, std::string body) {
  http::Response r(static_cast<bhttp::status>(status));
  (void)r.set(bhttp::field::content_type, "application/json");
  r.message.body() = std::move(body);
  return r;
}

// An SSE answer written event by event.
inline http::Response sse_answer(std::vector<std::string> events, unsigned status = 200) {
  auto r = http::Response::streaming(
      static_cast<bhttp::status>(status), [events](http::BodyWriter& w) -> Task<void> {
        for (const auto& e : events) {
          if (!co_await w.write(e)) co_return;
        }
      });
  (void)r.set(bhttp::field::content_type, "text/event-stream");
  return r;
}

// A price table where every token of "gpt-test" and "claude-test" costs one cent.
inline std::shared_ptr<const config::PricingTable> test_prices() {
  auto t = std::make_shared<config::PricingTable>();
  t->model.push_back({"openai", "gpt-test", 1'000'000, 1'000'000});
  t->model.push_back({"anthropic", "claude-test", 1'000'000, 1'000'000});
  return t;
}

class ForwardHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = http::Client::make(io_.executor());
    deps_.direct_client = std::make_shared<http::Client>(std::move(*client));
    deps_.audit = rows_.sink();
    deps_.panel_events = events_;
  }
  void TearDown() override {
    release_.cancel();
    for (auto& s : servers_) s->stop();
    for (auto& s : servers_) io_.run(s->join());
  }

  // Starts the mock upstream; returns its base address ("http://127.0.0.1:port").
  std::string start_upstream(http::Router router) {
    auto s = std::make_unique<http::Server>(io_.executor(), std::move(router).handler());
    const auto port = http::testing::serve_on_loopback(*s, io_.executor());
    servers_.push_back(std::move(s));
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // Starts the front: every request is forwarded with the context `shape` makes from the
  // defaults (a non-streamed OpenAI request to the path it was sent to, of agent a1, priced by
  // test_prices).
  void start_front(std::function<void(ForwardContext&)> shape = {},
                   http::ServerOptions options = {}) {
    shape_ = std::move(shape);
    auto handler = [this](http::Request& req) -> Task<http::Response> {
      (void)co_await req.read_body();
      ForwardContext ctx;
      ctx.provider = "openai";
      ctx.path = std::string(req.target());
      ctx.headers = req.headers();
      ctx.body = req.take_body();
      ctx.model = "gpt-test";
      ctx.agent_id = core::AgentId::parse("a1").value();
      ctx.agent_header = "a1";
      ctx.tags = {{"team", "t"}};
      ctx.projected_cents = 7;
      ctx.prices = test_prices();
      ctx.kill_switch = kill_;
      ctx.client_gone = req.client_gone();
      if (shape_) shape_(ctx);
      {
        std::lock_guard lock(mu_);
        last_request_id_ = ctx.request_id.as_str();
      }
      co_return co_await forward_and_complete(deps_, std::move(ctx));
    };
    auto s = std::make_unique<http::Server>(io_.executor(), handler, std::move(options));
    front_ = s.get();
    front_port_ = http::testing::serve_on_loopback(*s, io_.executor());
    servers_.push_back(std::move(s));
  }

  std::string front_url(std::string_view path = "/v1/chat/completions") const {
    return "http://127.0.0.1:" + std::to_string(front_port_) + std::string(path);
  }

  struct Answer {
    unsigned status = 0;
    bhttp::fields headers;
    std::string body;
    bool body_failed = false;
  };
  // The agent's call through the front, body read whole.
  Answer call(std::string body = R"({"model":"gpt-test"})", bhttp::fields headers = {}) {
    return io_.run(call_task(std::move(body), std::move(headers)));
  }
  Task<Answer> call_task(std::string body, bhttp::fields headers) {
    auto client = http::Client::make(io_.executor());
    http::ClientRequest req;
    req.method = bhttp::verb::post;
    req.url = front_url();
    req.headers = std::move(headers);
    req.body = std::move(body);
    Answer a;
    auto r = co_await client->send(std::move(req));
    if (!r) {
      ADD_FAILURE() << "front call failed: " << r.error().to_string();
      co_return a;
    }
    a.status = r->status();
    a.headers = r->headers();
    auto b = co_await r->body();
    if (b) {
      a.body = std::move(*b);
    } else {
      a.body_failed = true;
    }
    co_return a;
  }

  std::string last_request_id() {
    std::lock_guard lock(mu_);
    return last_request_id_;
  }

  http::testing::IoThreads io_{2};
  ForwardDeps deps_;
  RowLog rows_;
  events::PanelEventSender events_;
  core::CancellationToken kill_;     // the agent's kill switch
  core::CancellationToken release_;  // lets held upstream handlers go at the end of a test
  std::vector<std::unique_ptr<http::Server>> servers_;
  unsigned short front_port_ = 0;
  http::Server* front_ = nullptr;  // in servers_
  std::function<void(ForwardContext&)> shape_;
  std::mutex mu_;  // guards last_request_id_
  std::string last_request_id_;
};

}  // namespace quillbeck::proxy::testing
