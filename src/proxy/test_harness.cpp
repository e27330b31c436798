/*
 * Runs the proxy in-process for gate tests and records what it does. The constructor fills one
 * shared ProxyState with a test database, the in-memory audit sink, a recording alert transport
 * and fixed prices, and points token counting at a loopback peer. set_caps adds a policy engine;
 * start then binds a port and serves routes built from that state. post and get go through that
 * socket, so they need start first, while gate runs intake and the gate directly on the same
 * state. Handlers run on the I/O threads, so what they record is guarded by mutexes.
 */
#include "proxy/test_harness.hpp"

namespace quillbeck::proxy::testing {

AuditSink RowSink::sink() {
  // The closure holds a plain pointer to this RowSink, which must outlive every holder of the
  // sink.
  return [this](core::AuditEvent&& e) {
    std::lock_guard lock(mu_);
    // A full sink refuses the event: nothing is stored and no waiter is woken.
    if (full_) return false;
    rows_.push_back(std::move(e));
    cv_.notify_all();
    return true;
  };
}

bool RowSink::wait(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns true at once when n rows are already there, and false if the limit passes first.
  return cv_.wait_for(lock, limit, [&] { return rows_.size() >= n; });
}

FakePeer::FakePeer(http::testing::IoThreads& io, http::Handler handler)
    : server_(io.executor(), std::move(handler)) {
  // Port 0 lets the system pick a free port, which is read back below for base().
  auto acc = http::bind_tcp(io.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(acc);
  port_ = acc->local_endpoint().port();
  boost::asio::co_spawn(io.executor(), server_.serve(std::move(*acc)), boost::asio::detached);
}

CountPeer::CountPeer(http::testing::IoThreads& io)
    : peer_(io, [this](http::Request& req) -> http::Task<http::Response> {
        // Read before taking the lock, because a mutex must not be held across a suspension that
        // may resume on another thread.
        auto body = co_await req.read_body();
        {
          std::lock_guard lock(mu_);
          ++calls_;
          last_target_ = std::string(req.target());
          last_body_ = body ? std::string(*body) : std::string();
          last_key_ = std::string(req.header("x-api-key"));
          last_version_ = std::string(req.header("anthropic-version"));
          last_type_ = std::string(req.header("content-type"));
        }
        co_return http::Response::json(
            http::bhttp::status::ok, "{\"input_tokens\":" + std::to_string(tokens.load()) + "}");
      }) {}

ProxyHarness::ProxyHarness() : count_(io_) {
  state_ = std::make_shared<ProxyState>();
  state_->db = *db_.pool;
  state_->clock = &core::SystemClock::instance();
  state_->approval_poll = 10ms;
  state_->count_cfg.client = CountConfig::default_client(io_.executor());
  state_->count_cfg.base_url = count_.base();
  state_->count_cfg.timeout = 2s;  // generous on a loaded machine; the limit is tested apart
  state_->count_cfg.api_key = "sk-test";
  state_->forward.audit = rows_.sink();
  state_->forward.anthropic_base = "http://127.0.0.1:1";
  state_->forward.openai_base = "http://127.0.0.1:1";
  transport_ = std::make_shared<RecordingTransport>();
  state_->alerts = alerts::AlertDispatcher::make({transport_}, *db_.pool, io_.executor(), {});
  config::PricingTable prices;
  // 120 cents per million input tokens: 1,000,000 counted tokens project 120 cents.
  prices.model.push_back(config::ModelPrice{"anthropic", "claude-x", 120, 0});
  // In the same unit, 1,000,000 cents per million makes each input token project 1 cent.
  prices.model.push_back(config::ModelPrice{"openai", "gpt-4o", 1'000'000, 0});
  state_->pricing.emplace(std::move(prices));
  count_.tokens = 1'000'000;
}

ProxyHarness::~ProxyHarness() {
  if (server_) server_->stop();
  policy_stop_.cancel();
}

void ProxyHarness::set_caps(std::vector<policy::Cap> caps) {
  state_->policy = policy::PolicyEngine::spawn(
      io_.executor(), policy::PolicyState{std::move(caps), false}, policy_stop_);
}

void ProxyHarness::start(http::ServerOptions options) {
  server_.emplace(io_.executor(), build_router(state_), std::move(options));
  auto acc = http::bind_tcp(io_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  // On failure this returns from start, so port_ keeps its old value and nothing is served.
  ASSERT_TRUE(acc);
  port_ = acc->local_endpoint().port();
  boost::asio::co_spawn(io_.executor(), server_->serve(std::move(*acc)), boost::asio::detached);
}

Answer ProxyHarness::post(const std::string& path, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  auto client = http::Client::make(io_.executor()).value();
  http::ClientRequest req;
  req.method = http::bhttp::verb::post;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  for (auto& [k, v] : headers) req.headers.insert(k, v);
  // Set after the loop so that it replaces a content-type given by the caller, where insert would
  // add a second one.
  req.headers.set(http::bhttp::field::content_type, "application/json");
  req.body = std::move(body);
  return io_.run(exchange(std::move(client), std::move(req)));
}

Answer ProxyHarness::get(const std::string& path) {
  auto client = http::Client::make(io_.executor()).value();
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  return io_.run(exchange(std::move(client), std::move(req)));
}

GateResult ProxyHarness::gate(std::string_view provider, std::string_view path, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers,
                              core::CancellationToken stop) {
  return io_.run(
      gate_task(state_, provider, path, std::move(body), std::move(headers), std::move(stop)));
}

// The state, body and headers are taken by value, so the coroutine frame owns them across
// suspensions. The two views stay valid because gate waits in run for the result.
http::Task<GateResult> ProxyHarness::gate_task(
    std::shared_ptr<ProxyState> st, std::string_view provider, std::string_view path,
    std::string body, std::vector<std::pair<std::string, std::string>> headers,
    core::CancellationToken stop) {
  http::bhttp::fields h;
  for (auto& [k, v] : headers) h.insert(k, v);
  auto in = run_intake(*st, provider, path, h, body, std::chrono::steady_clock::now());
  if (!in) co_return GateResult(std::move(in).error());
  co_return co_await run_gate(*st, *in, h, body, std::move(stop));
}

http::Task<Answer> ProxyHarness::exchange(http::Client client, http::ClientRequest req) {
  Answer a;
  auto r = co_await client.send(std::move(req));
  if (!r) {
    // Status stays 0 when no response came, and the body carries the error text instead.
    a.body = r.error().to_string();
    co_return a;
  }
  a.status = r->status();
  a.content_type = std::string(r->header("content-type"));
  a.retry_after = std::string(r->header("retry-after"));
  auto b = co_await r->body();
  if (b) a.body = std::move(*b);
  co_return a;
}

}  // namespace quillbeck::proxy::testing
