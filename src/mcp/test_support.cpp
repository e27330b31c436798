/*
 * Stands in for the SDK daemon at three levels, so that tests can script its answers. FakeSdk runs
 * the real HTTP server and passes each recorded request to a replaceable answer function;
 * RawUnixPeer runs blocking threads that send whatever bytes the test supplies; FakeClient skips
 * the socket and answers through callbacks. Each records what it was asked under its own mutex,
 * for the test to read from another thread. FakeSdk and FakeClient can also hold an approval until
 * release().
 */
#include "mcp/test_support.hpp"

#include <filesystem>

namespace quillbeck::mcp::testing {

// Installs the default answers. The pricing route is matched by prefix because its query string is
// part of the target, and a query containing "model=unknown" gets the 404 of an unpriced model.
FakeSdk::FakeSdk(asio::any_io_executor ex) : ex_(ex), path_((dir_.path() / "sdk.sock").string()) {
  answer_ = [](const Seen& s) -> http::Response {
    if (s.target == "/v1/policy/snapshot") {
      return http::Response::json(bhttp::status::ok, R"({"kill_switch_global": false, "caps": []})");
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

FakeSdk::~FakeSdk() { stop(); }

bool FakeSdk::start() {
  auto acc = http::bind_unix(ex_, path_);
  if (!acc) return false;
  server_.emplace(ex_, handler());
  asio::co_spawn(ex_, server_->serve(std::move(*acc)),
                 [](std::exception_ptr, core::Result<void, http::error_code>) {});
  return true;
}

void FakeSdk::stop() {
  // A held approval would keep its connection open and join() would not finish, so holds are
  // released first.
  release();
  if (server_) {
    server_->stop();
    // Handlers use this object: wait until every connection has ended.
    std::promise<void> joined;
    auto ended = joined.get_future();
    asio::co_spawn(ex_, server_->join(), [&joined](std::exception_ptr) { joined.set_value(); });
    // Blocks the calling thread until join() has run on ex_, so another thread must be running
    // that executor.
    ended.wait();
    server_.reset();
  }
  std::error_code ec;
  // The error code overload keeps a socket file that is already gone from throwing, which matters
  // because the destructor comes through here.
  std::filesystem::remove(path_, ec);
}

std::vector<Seen> FakeSdk::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t FakeSdk::count(std::string_view target_prefix) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // rfind() from position 0 can match only at the start, so this adds 1 for each target with the
  // prefix, whatever query follows.
  for (const auto& s : seen_) n += s.target.rfind(target_prefix, 0) == 0;
  return n;
}

http::Handler FakeSdk::handler() {
  return [this](http::Request& req) -> http::Task<http::Response> {
    Seen s;
    s.method = std::string(req.method_string());
    s.target = std::string(req.target());
    s.authorization = std::string(req.header(bhttp::field::authorization));
    s.content_type = std::string(req.header(bhttp::field::content_type));
    auto body = co_await req.read_body();
    if (body) s.body = std::string(*body);
    // Answered before the request is recorded, so release calls do not show up in seen() or
    // count().
    if (s.target == "/test/release") {
      release();
      co_return http::Response::empty(bhttp::status::ok);
    }
    Answer answer;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      // The answer function is copied under the lock and called without it, so set_answer() can
      // replace it while a request is held.
      answer = answer_;
    }
    // The request is already recorded here, so a test can wait for it in count() and then release
    // it. The match is on the raw text and needs JSON without a space after the colon.
    if (s.target == "/v1/approvals" &&
        s.body.find("\"requested_action\":\"hold\"") != std::string::npos) {
      co_await hold_.cancelled();
    }
    co_return answer(s);
  };
}

RawUnixPeer::RawUnixPeer(const std::string& path, Reply reply)
    : path_(path),
      acceptor_(ctx_, asio::local::stream_protocol::endpoint(path)),
      reply_(std::move(reply)) {
  // Started in the body because thread_ is declared before conns_ and mu_; in the initializer list
  // loop() could reach members not yet built.
  thread_ = std::thread([this] { loop(); });
}

RawUnixPeer::~RawUnixPeer() {
  // A connection of our own wakes the accepting thread, which then sees the flag.
  stopping_ = true;
  asio::io_context ctx;
  Socket wake(ctx);
  http::error_code ec;
  wake.connect(asio::local::stream_protocol::endpoint(path_), ec);
  thread_.join();
  wake.close(ec);
  // conns_ no longer grows once the accepting thread is joined. Each serve() ends when its read or
  // write fails or the reply is empty, so a client that keeps an idle connection open holds up
  // this join.
  for (auto& t : conns_) t.join();
}

int RawUnixPeer::accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::vector<std::string> RawUnixPeer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawUnixPeer::loop() {
  for (int i = 0;; ++i) {
    auto sock = std::make_shared<Socket>(ctx_);
    http::error_code ec;
    acceptor_.accept(*sock, ec);
    // Checked before counting, so the destructor's own connection is not in accepted().
    if (ec || stopping_) return;
    {
      std::lock_guard lock(mu_);
      ++accepted_;
    }
    // The lambda's shared pointer keeps the socket alive for the connection's thread after this
    // iteration drops its own.
    conns_.emplace_back([this, sock, i] { serve(*sock, i); });
  }
}

void RawUnixPeer::serve(Socket& s, int conn) {
  for (int n = 0;; ++n) {
    auto req = http::testing::read_http_request(s);
    if (!req) return;
    {
      std::lock_guard lock(mu_);
      // Recorded before reply_ runs, so requests() also shows those that get no answer.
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

// The defaults are successes: empty caps, a price of 250 and 1000 cents per million tokens, and a
// granted approval. The callbacks are called without mu_, so a test sets them before the calls
// that use them.
FakeClient::FakeClient() {
  snapshot_answer = [] {
    return core::Result<nlohmann::json, ClientError>(nlohmann::json::parse(R"({"caps":[]})"));
  };
  price_answer = [] {
    return core::Result<std::optional<PriceRow>, ClientError>(
        std::optional<PriceRow>(PriceRow{250, 1000}));
  };
  approval_answer = [] {
    return core::Result<ApprovalOutcome, ClientError>(ApprovalOutcome{"granted", "qba_1"});
  };
}

Task<core::Result<nlohmann::json, ClientError>> FakeClient::snapshot() {
  note();
  co_return snapshot_answer();
}

Task<core::Result<nlohmann::json, ClientError>> FakeClient::forecast() {
  note();
  // Shares snapshot_answer with snapshot(); there is no separate forecast script.
  co_return snapshot_answer();
}

Task<core::Result<std::optional<PriceRow>, ClientError>> FakeClient::lookup_price(
    std::string provider, std::string model) {
  note();
  {
    std::lock_guard lock(mu_);
    last_price_ = provider + "/" + model;
  }
  co_return price_answer();
}

Task<core::Result<ApprovalOutcome, ClientError>> FakeClient::request_approval(ReqApproval r) {
  note();
  const bool hold = r.requested_action == "hold";
  {
    std::lock_guard lock(mu_);
    // Stored before the hold, so last_approval() shows the request while it is still waiting.
    // approval_answer runs after the hold and can be set until then.
    last_approval_ = r;
  }
  if (hold) co_await release_.cancelled();
  co_return approval_answer();
}

int FakeClient::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<ReqApproval> FakeClient::last_approval() {
  std::lock_guard lock(mu_);
  return last_approval_;
}

std::string FakeClient::last_price() {
  std::lock_guard lock(mu_);
  return last_price_;
}

void FakeClient::note() {
  std::lock_guard lock(mu_);
  ++calls_;
}

}  // namespace quillbeck::mcp::testing
