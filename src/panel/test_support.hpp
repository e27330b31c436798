#pragma once
// Helpers of the panel tests: a migrated database with the stores, the AppState over them, the
// router driven in-process with any peer address, and the same router served on loopback for
// the real peers (curl, nginx, the npm ws client, oidc-provider).
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "auth/cookie.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"
#include "panel/server.hpp"
#include "panel/state.hpp"
#include "store/test_support.hpp"

namespace quillbeck::panel::testing {

using http::bhttp::verb;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  unsigned status = 0;
  std::string body;
  http::bhttp::fields headers;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

class PanelFixture : public ::testing::Test {
 protected:
  PanelFixture()
      : io_(2),
        config_(config::Config::defaults()),
        users_(*db_.pool),
        teams_(*db_.pool),
        sessions_(*db_.pool, 86400),
        policy_(policy::PolicyEngine::spawn(io_.executor(), policy::PolicyState{})),
        limiter_(std::make_shared<auth::ratelimit::RateLimiter>(5, 900)) {
    rebuild();
  }
  ~PanelFixture() override { stop_server(); }

  // Builds the state and the router afresh (after a change of the bootstrap token or limiter).
  void rebuild(std::optional<std::string> bootstrap = std::nullopt) {
    bootstrap_path_ = dir_.path() / "bootstrap.token";
    auto p = [&](const char* name) {
      return std::make_shared<const std::filesystem::path>(dir_.path() / name);
    };
    state_.emplace(AppState{config_,
                            policy_,
                            *db_.pool,
                            events_,
                            std::make_shared<CsrfStore>(3600),
                            policy::KillSwitchMap(),
                            p("caps.toml"),
                            p("ratelimits.toml"),
                            p("config.toml"),
                            p("labels.toml"),
                            p("auth.toml"),
                            users_,
                            teams_,
                            sessions_,
                            limiter_,
                            secret_,
                            std::make_shared<BootstrapToken>(bootstrap_path_, bootstrap),
                            gateway::GatewayState::from_config({}, io_.executor()),
                            dir_.path() / "gateway.toml",
                            std::make_shared<oidc::OidcFlowStore>(3600),
                            std::make_shared<SetupGate>(io_.executor()),
                            nullptr});
    router_ = server::build_router(*state_);
  }

  template <class F>
  void edit_config(F&& f) {
    config::Config c = *config_.load();
    f(c);
    config_.swap(std::move(c));
  }

  // Drives the router in-process as if the request came from `peer`.
  Answer call(verb method, std::string target, const Headers& headers = {}, std::string body = "",
              std::string peer = "127.0.0.1") {
    return io_.run(call_async(method, std::move(target), headers, std::move(body), peer));
  }
  http::Task<Answer> call_async(verb method, std::string target, Headers headers, std::string body,
                                std::string peer) {
    http::Request::Message msg{method, target, 11};
    for (auto& [k, v] : headers) msg.insert(k, v);
    msg.body() = std::move(body);
    http::ConnectionInfo conn;
    conn.remote = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 40000);
    http::Request req(msg, conn, nullptr);
    auto resp = co_await router_(req);
    co_return Answer{static_cast<unsigned>(resp.status()), std::string(resp.body()),
                     resp.message.base()};
  }

  // A fresh CSRF token from GET /api/auth/check.
  std::string csrf() {
    auto a = call(verb::get, "/api/auth/check");
    return nlohmann::json::parse(a.body).at("csrf_token").get<std::string>();
  }
  // A POST with a JSON body and a valid CSRF token.
  Answer post_json(const std::string& target, const std::string& body, Headers extra = {},
                   std::string peer = "127.0.0.1") {
    extra.emplace_back("x-csrf-token", csrf());
    extra.emplace_back("content-type", "application/json");
    return call(verb::post, target, extra, body, std::move(peer));
  }

  // A user without password work (an external account) and a signed cookie of a new session.
  std::int64_t add_user(const std::string& name, auth::Role role) {
    auto u = io_.run(users_.create_external(name, role));
    EXPECT_TRUE(u);
    return u ? u->id : 0;
  }
  std::string cookie_for(std::int64_t user_id) {
    auto s = io_.run(sessions_.create(user_id));
    EXPECT_TRUE(s);
    return std::string(auth::cookie::kSessionCookieName) + "=" +
           auth::cookie::sign(s ? s->id : "", *secret_);
  }

  // Serves the router on 127.0.0.1; returns the port.
  unsigned short serve() {
    http::ServerOptions options;
    options.stop_grace = std::chrono::milliseconds(200);  // open WebSockets end at once
    server_.emplace(io_.executor(), router_, options);
    return http::testing::serve_on_loopback(*server_, io_.executor());
  }
  void stop_server() {
    if (server_) {
      server_->stop();
      io_.run(server_->join());
      server_.reset();
    }
  }

  std::int64_t count(const std::string& sql) { return store::testing::query_int(*db_.pool, sql); }

  http::testing::IoThreads io_;
  store::testing::MigratedDb db_;
  http::testing::TempDir dir_;
  config::ConfigHandle config_;
  auth::UserStore users_;
  auth::TeamStore teams_;
  auth::SessionStore sessions_;
  policy::PolicyEngine policy_;
  core::PanelEventSender events_;
  std::shared_ptr<auth::ratelimit::RateLimiter> limiter_;
  std::shared_ptr<const std::string> secret_ = std::make_shared<const std::string>(32, 's');
  std::filesystem::path bootstrap_path_;
  std::optional<AppState> state_;
  http::Handler router_;
  std::optional<http::Server> server_;
};

}  // namespace quillbeck::panel::testing
