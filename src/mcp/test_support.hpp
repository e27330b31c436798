#pragma once
// Helpers of the MCP tests: a fake SDK server on a Unix socket (our own HTTP server answering the
// SDK routes' shapes), a raw Unix-socket peer for answers a real server would not give, and a
// scripted SnapshotClient.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"
#include "mcp/client.hpp"

namespace quillbeck::mcp::testing {

using http::testing::IoThreads;
using http::testing::TempDir;
namespace bhttp = http::bhttp;

// One request as the fake SDK server saw it.
struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
};

// Our HTTP server on a Unix socket in a temporary directory, answering the four SDK routes the
// MCP client calls. Each route's answer can be replaced; POST /v1/approvals with the requested
// action "hold" waits until POST /test/release (or release()) before it answers "granted".
class FakeSdk {
 public:
  using Answer = std::function<http::Response(const Seen&)>;

  explicit FakeSdk(asio::any_io_executor ex) : ex_(ex), path_((dir_.path() / "sdk.sock").string()) {
    answer_ = [](const Seen& s) -> http::Response {
      if (s.target == "/v1/policy/snapshot") {
        return http::Response::json(bhttp::status::ok,
                                    R"({"kill_switch_global": false, "caps": []})");
      }
      if (s.target == "/v1/policy/forecast") {
        return http::Response::json(bhttp::status::ok, R"({"rows": [{"id": "c1"}]})");
      }
      if (s.target.rfind("/v1/pricing/lookup", 0) == 0) {
        if (s.target.find("model=unknown") != std::string::npos) {
          return http::Response::json(bhttp::status::not_found, R"({"error": "unknown_model"})");
        }
        return http::Response::json(
            bhttp::status::ok,
            R"({"input_cents_per_1m": 250, "model": "m", "output_cents_per_1m": 1000, "provider": "p"})");
      }
      if (s.target == "/v1/approvals") {
        return http::Response::json(bhttp::status::ok,
                                    R"({"decision": "granted", "approval_id": "qba_1"})");
      }
      return http::Response::text(bhttp::status::not_found, "no route");
    };
  }
  ~FakeSdk() { stop(); }

  const std::string& path() const { return path_; }
  void set_answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  // Binds the socket and serves it.
  bool start() {
    auto acc = http::bind_unix(ex_, path_);
    if (!acc) return false;
    server_.emplace(ex_, handler());
    asio::co_spawn(ex_, server_->serve(std::move(*acc)),
                   [](std::exception_ptr, core::Result<void, http::error_code>) {});
    return true;
  }
  void stop() {
    release();
    if (server_) {
      server_->stop();
      // Handlers use this object: wait until every connection has ended.
      std::promise<void> joined;
      auto ended = joined.get_future();
      asio::co_spawn(ex_, server_->join(), [&joined](std::exception_ptr) { joined.set_value(); });
      ended.wait();
      server_.reset();
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  void release() { hold_.cancel(); }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count(std::string_view target_prefix) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.target.rfind(target_prefix, 0) == 0;
    return n;
  }

 private:
  http::Handler handler() {
    return [this](http::Request& req) -> http::Task<http::Response> {
      Seen s;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      s.authorization = std::string(req.header(bhttp::field::authorization));
      s.content_type = std::string(req.header(bhttp::field::content_type));
      auto body = co_await req.read_body();
      if (body) s.body = std::string(*body);
      if (s.target == "/test/release") {
        release();
        co_return http::Response::empty(bhttp::status::ok);
      }
      Answer answer;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        answer = answer_;
      }
      if (s.target == "/v1/approvals" &&
          s.body.find("\"requested_action\":\"hold\"") != std::string::npos) {
        co_await hold_.cancelled();
      }
      co_return answer(s);
    };
  }

  asio::any_io_executor ex_;
  TempDir dir_;
  std::string path_;
  std::optional<http::Server> server_;
  core::CancellationToken hold_;
  std::mutex mu_;  // guards answer_ and seen_
  Answer answer_;
  std::vector<Seen> seen_;
};

// A Unix-socket peer that talks raw bytes: every connection gets a thread of its own, which
// reads requests one after another and hands each, with the connection's number (from 0) and the
// request's number on it, to `reply`: the bytes to send back, or nothing to close the
// connection without answering.
class RawUnixPeer {
 public:
  using Reply = std::function<std::optional<std::string>(int conn, int n, const std::string& req)>;
  using Socket = asio::local::stream_protocol::socket;

  RawUnixPeer(const std::string& path, Reply reply)
      : path_(path),
        acceptor_(ctx_, asio::local::stream_protocol::endpoint(path)),
        reply_(std::move(reply)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~RawUnixPeer() {
    // A connection of our own wakes the accepting thread, which then sees the flag.
    stopping_ = true;
    asio::io_context ctx;
    Socket wake(ctx);
    http::error_code ec;
    wake.connect(asio::local::stream_protocol::endpoint(path_), ec);
    thread_.join();
    wake.close(ec);
    for (auto& t : conns_) t.join();
  }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    for (int i = 0;; ++i) {
      auto sock = std::make_shared<Socket>(ctx_);
      http::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      {
        std::lock_guard lock(mu_);
        ++accepted_;
      }
      conns_.emplace_back([this, sock, i] { serve(*sock, i); });
    }
  }
  void serve(Socket& s, int conn) {
    for (int n = 0;; ++n) {
      auto req = http::testing::read_http_request(s);
      if (!req) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      auto out = reply_(conn, n, *req);
      http::error_code ec;
      if (!out) {
        s.close(ec);
        return;
      }
      asio::write(s, asio::buffer(*out), ec);
      if (ec) return;
    }
  }

  std::string path_;
  std::atomic<bool> stopping_{false};
  asio::io_context ctx_;
  asio::local::stream_protocol::acceptor acceptor_;
  Reply reply_;
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by the accepting thread, then joined
  std::mutex mu_;                   // guards accepted_ and requests_
  int accepted_ = 0;
  std::vector<std::string> requests_;
};

// A SnapshotClient whose answers the test sets; it counts calls and keeps the last approval
// request. An approval whose requested action is "hold" waits until release().
class FakeClient final : public SnapshotClient {
 public:
  std::function<core::Result<nlohmann::json, ClientError>()> snapshot_answer = [] {
    return core::Result<nlohmann::json, ClientError>(nlohmann::json::parse(R"({"caps":[]})"));
  };
  std::function<core::Result<std::optional<PriceRow>, ClientError>()> price_answer = [] {
    return core::Result<std::optional<PriceRow>, ClientError>(
        std::optional<PriceRow>(PriceRow{250, 1000}));
  };
  std::function<core::Result<ApprovalOutcome, ClientError>()> approval_answer = [] {
    return core::Result<ApprovalOutcome, ClientError>(ApprovalOutcome{"granted", "qba_1"});
  };

  Task<core::Result<nlohmann::json, ClientError>> snapshot() override {
    note();
    co_return snapshot_answer();
  }
  Task<core::Result<nlohmann::json, ClientError>> forecast() override {
    note();
    co_return snapshot_answer();
  }
  Task<core::Result<std::optional<PriceRow>, ClientError>> lookup_price(
      std::string provider, std::string model) override {
    note();
    {
      std::lock_guard lock(mu_);
      last_price_ = provider + "/" + model;
    }
    co_return price_answer();
  }
  Task<core::Result<ApprovalOutcome, ClientError>> request_approval(ReqApproval r) override {
    note();
    const bool hold = r.requested_action == "hold";
    {
      std::lock_guard lock(mu_);
      last_approval_ = r;
    }
    if (hold) co_await release_.cancelled();
    co_return approval_answer();
  }

  void release() { release_.cancel(); }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::optional<ReqApproval> last_approval() {
    std::lock_guard lock(mu_);
    return last_approval_;
  }
  std::string last_price() {
    std::lock_guard lock(mu_);
    return last_price_;
  }

 private:
  void note() {
    std::lock_guard lock(mu_);
    ++calls_;
  }
  std::mutex mu_;  // guards the counters and the last requests
  int calls_ = 0;
  std::optional<ReqApproval> last_approval_;
  std::string last_price_;
  core::CancellationToken release_;
};

}  // namespace quillbeck::mcp::testing
