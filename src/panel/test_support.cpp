/*
 * Assembles a whole panel over a migrated test database and sends requests to its router, either
 * in-process with a made-up peer address or over a real loopback socket. rebuild wires the stores,
 * the policy engine and the temporary directory into one AppState and makes the router from it.
 * The JSON and CSRF helpers go through call, which blocks the test on io_ until the handler's
 * coroutine has finished. serve gives the current router to a server, and stop_server must run
 * while io_ still exists.
 */
#include "panel/test_support.hpp"

namespace quillbeck::panel::testing {

// The initialisers rely on the declaration order in the class: io_ and db_ come before the stores
// and the policy engine that take the executor and the pool. rebuild runs last because AppState
// needs all of them.
PanelFixture::PanelFixture()
    : io_(2),
      config_(config::Config::defaults()),
      users_(*db_.pool),
      teams_(*db_.pool),
      sessions_(*db_.pool, 86400),
      policy_(policy::PolicyEngine::spawn(io_.executor(), policy::PolicyState{})),
      limiter_(std::make_shared<auth::ratelimit::RateLimiter>(5, 900)) {
  rebuild();
}

// Members are destroyed only after this body, so the join inside stop_server still has a running
// io_.
PanelFixture::~PanelFixture() { stop_server(); }

void PanelFixture::rebuild(std::optional<std::string> bootstrap) {
  bootstrap_path_ = dir_.path() / "bootstrap.token";
  auto p = [&](const char* name) {
    return std::make_shared<const std::filesystem::path>(dir_.path() / name);
  };
  // emplace replaces any earlier AppState. The stores, policy engine and limiter carry over, while
  // the CSRF store, kill switch map, OIDC flow store and setup gate are new.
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

Answer PanelFixture::call(verb method, std::string target, const Headers& headers,
                          std::string body, std::string peer) {
  return io_.run(call_async(method, std::move(target), headers, std::move(body), peer));
}

// Arguments are taken by value because the coroutine frame must own them across suspension.
http::Task<Answer> PanelFixture::call_async(verb method, std::string target, Headers headers,
                                            std::string body, std::string peer) {
  http::Request::Message msg{method, target, 11};
  // insert keeps duplicates, so a header listed twice is sent twice.
  for (auto& [k, v] : headers) msg.insert(k, v);
  msg.body() = std::move(body);
  http::ConnectionInfo conn;
  // make_address throws on anything but a literal IP address, so a peer of "localhost" does not
  // work.
  conn.remote = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 40000);
  http::Request req(msg, conn, nullptr);
  auto resp = co_await router_(req);
  co_return Answer{static_cast<unsigned>(resp.status()), std::string(resp.body()),
                   resp.message.base()};
}

std::string PanelFixture::csrf() {
  auto a = call(verb::get, "/api/auth/check");
  return nlohmann::json::parse(a.body).at("csrf_token").get<std::string>();
}

Answer PanelFixture::post_json(const std::string& target, const std::string& body, Headers extra,
                               std::string peer) {
  extra.emplace_back("x-csrf-token", csrf());
  extra.emplace_back("content-type", "application/json");
  return call(verb::post, target, extra, body, std::move(peer));
}

std::int64_t PanelFixture::add_user(const std::string& name, auth::Role role) {
  auto u = io_.run(users_.create_external(name, role));
  // A failure is recorded without stopping the test, and the caller then gets id 0.
  EXPECT_TRUE(u);
  return u ? u->id : 0;
}

std::string PanelFixture::cookie_for(std::int64_t user_id) {
  auto s = io_.run(sessions_.create(user_id));
  EXPECT_TRUE(s);
  // Gives name=value, ready to be a Cookie header, signed with the same secret the AppState holds.
  return std::string(auth::cookie::kSessionCookieName) + "=" +
         auth::cookie::sign(s ? s->id : "", *secret_);
}

unsigned short PanelFixture::serve() {
  http::ServerOptions options;
  options.stop_grace = std::chrono::milliseconds(200);  // open WebSockets end at once
  server_.emplace(io_.executor(), router_, options);
  return http::testing::serve_on_loopback(*server_, io_.executor());
}

void PanelFixture::stop_server() {
  if (server_) {
    // Stop first, then wait for the server to finish, then destroy it. The reset also makes a
    // second call do nothing.
    server_->stop();
    io_.run(server_->join());
    server_.reset();
  }
}

std::int64_t PanelFixture::count(const std::string& sql) {
  return store::testing::query_int(*db_.pool, sql);
}

}  // namespace quillbeck::panel::testing
