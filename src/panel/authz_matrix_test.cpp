// The authorization matrix of the panel: every route (taken from the router's own registration,
// so a route added without a row here fails) asked by every kind of caller (administrator, member
// of the resource's team, member of another team, viewer, no session) with a valid, missing and
// stale CSRF token, from a loopback client, through a trusted reverse proxy and from an untrusted
// peer, over HTTP against the real listener. The expected answer of each cell comes from the
// access rules stated once in `expected` below, not from the handlers.
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "config/config_test_docs.hpp"
#include "panel/routes_test_support.hpp"
#include "policy/approval_store.hpp"

namespace quillbeck::panel::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Forged: the administrator's session id under a signature made with another key.
enum class Caller { kAdmin, kTeamMember, kOtherMember, kViewer, kNoSession, kForged };
enum class Csrf { kValid, kMissing, kStale };
// Loopback: a browser on the same host. Proxy: a trusted reverse proxy (127.0.0.2, listed in
// trusted_proxies) forwarding the remote client 203.0.113.7. Untrusted: a peer that is neither
// (a connection from 127.0.0.3 that the listener reports as 192.168.1.5).
enum class Client { kLoopback, kProxy, kUntrusted };
// Accounts: users exist (sign-in state login). Open and Setup: no account yet, with the panel
// bound to loopback (auto mode: open) or not (auto mode: setup).
enum class Phase { kAccounts, kOpen, kSetup };

const char* name(Caller c) {
  static const char* n[] = {"admin",  "team-member", "other-member",
                            "viewer", "no-session",  "forged-cookie"};
  return n[static_cast<int>(c)];
}
const char* name(Csrf c) {
  static const char* n[] = {"csrf-valid", "csrf-missing", "csrf-stale"};
  return n[static_cast<int>(c)];
}
const char* name(Client c) {
  static const char* n[] = {"loopback", "trusted-proxy", "untrusted"};
  return n[static_cast<int>(c)];
}
const char* name(Phase p) {
  static const char* n[] = {"accounts", "no-accounts-open", "no-accounts-setup"};
  return n[static_cast<int>(p)];
}

// The role rule a route's handler applies to the signed-in user.
enum class Need {
  kAny,            // every signed-in user (or none at all)
  kAdmin,          // "requires admin role"
  kMemberOrAdmin,  // viewers refused
  kTeam,           // member or admin, and a member only for the resource's own team (red)
  kNoMember,       // a change no member may make: a resource without a team, or one moved
                   // between teams (viewers get the member-or-admin refusal)
};

struct Want {
  unsigned status = 0;
  std::optional<std::string> body;  // checked when set (and the method is not HEAD)
  bool operator==(const Want&) const = default;
};
Want bare(unsigned status) { return {status, std::string()}; }
Want status_only(unsigned status) { return {status, std::nullopt}; }

struct Cell {
  Phase phase;
  Caller caller;
  Csrf csrf;
  Client client;
};

struct Row {
  http::bhttp::verb method;
  std::string pattern;  // as registered; empty for a path that reaches the fallback
  std::string target;
  std::string body;
  Need need = Need::kAny;
  // The handler's answer to a caller the rules let through.
  std::function<Want(const Cell&)> ok;
  std::function<void()> prepare = {};  // run before every request of the row
  // Text of the team-red resource (or, for kAdmin, the secret) that a successful GET shows to
  // exactly the callers allowed to see it.
  std::string marker = {};
  Need sees = Need::kTeam;
  bool ends_session = false;  // the row deletes the caller's session
};

// The paths the session guard lets through without a user.
bool session_exempt(std::string_view path) {
  static const std::set<std::string_view> kExempt = {
      "/api/health",      "/api/auth/check",      "/api/auth/setup",        "/api/auth/login",
      "/api/auth/logout", "/api/auth/oidc/login", "/api/auth/oidc/callback"};
  return !path.starts_with("/api/") || kExempt.contains(path);
}

bool safe_method(http::bhttp::verb m) {
  using http::bhttp::verb;
  return m == verb::get || m == verb::head || m == verb::options;
}

// The answer the access rules give, layer by layer: client context and access guard, CSRF guard,
// session guard, then the handler's role rule; a cell let through everywhere gets the handler's
// own answer.
Want expected(const Row& row, const Cell& c) {
  const std::string path = row.target.substr(0, row.target.find('?'));
  // Access: untrusted peers are refused everywhere; a remote client is refused while the panel
  // asks for no password (open state).
  if (c.client == Client::kUntrusted) return bare(403);
  if (c.client == Client::kProxy && c.phase == Phase::kOpen) return bare(403);
  // CSRF: every method but GET, HEAD and OPTIONS needs a valid, unexpired token.
  if (!safe_method(row.method) && c.csrf != Csrf::kValid) return bare(403);
  // Session: with accounts, a valid session; without, only loopback clients get in (no user).
  const bool has_user =
      c.phase == Phase::kAccounts && c.caller != Caller::kNoSession && c.caller != Caller::kForged;
  if (!session_exempt(path)) {
    if (c.phase == Phase::kAccounts && !has_user) return bare(401);
    if (c.phase != Phase::kAccounts && c.client != Client::kLoopback) return bare(401);
  }
  // Role rules: with no user every check passes.
  if (has_user && !session_exempt(path)) {
    const Want admin_only{403, "forbidden: requires admin role"};
    const Want member_or_admin{403, "forbidden: requires member or admin role"};
    const Want not_team{403, "forbidden: not a member of the resource's team"};
    switch (row.need) {
      case Need::kAny:
        break;
      case Need::kAdmin:
        if (c.caller != Caller::kAdmin) return admin_only;
        break;
      case Need::kMemberOrAdmin:
        if (c.caller == Caller::kViewer) return member_or_admin;
        break;
      case Need::kTeam:
        if (c.caller == Caller::kViewer) return member_or_admin;
        if (c.caller == Caller::kOtherMember) return not_team;
        break;
      case Need::kNoMember:
        if (c.caller == Caller::kViewer) return member_or_admin;
        if (c.caller != Caller::kAdmin) return not_team;
        break;
    }
  }
  return row.ok(c);
}

// Whether the caller of an admitted request sees the row's marker: without a user everything;
// team-red resources to administrators and to red's members and viewers; secrets to
// administrators only.
bool sees_marker(const Row& row, const Cell& c) {
  if (c.phase != Phase::kAccounts) return true;
  if (row.sees == Need::kAny) return true;
  if (row.sees == Need::kAdmin) return c.caller == Caller::kAdmin;
  return c.caller != Caller::kOtherMember;
}

std::function<Want(const Cell&)> always(Want w) {
  return [w](const Cell&) { return w; };
}

struct Reply {
  unsigned status = 0;
  std::string body;
};

class AuthzMatrix : public RoutesFixture {
 protected:
  // The stores' contents every phase starts from: teams red and blue, agent bot-red of red, a
  // cap and a key of red, a pending approval of bot-red, an empty config.toml.
  void seed(bool accounts) {
    if (accounts) {
      make_users();
      keep_cookies();
    } else {
      red_ = io_.run(teams_.create_team("red"))->id;
      blue_ = io_.run(teams_.create_team("blue"))->id;
    }
    ASSERT_TRUE(io_.run(teams_.assign_agent("bot-red", red_)));
    write(data("config.toml"), config::testing::config_doc());
    write(data("caps.toml"), caps_toml());
    write(data("auth.toml"), auth_toml());
    const std::string team = std::to_string(red_);
    add_event("ev-red-1", "bot-red", 5, "7", team, "success", "allowed", "'model-red'");
    add_event("ev-red-2", "bot-red", 6, "NULL", team, "blocked", "blocked", "'model-red'");
    limiter_ = std::make_shared<auth::ratelimit::RateLimiter>(1000000, 900);
    rebuild();
    // A CSRF store on a clock the test moves: the stale token is issued, the clock passes one
    // lifetime, then the valid token is issued.
    auto store = std::make_shared<CsrfStore>(3600, [clock = clock_] {
      return CsrfStore::Clock::time_point(std::chrono::seconds(*clock));
    });
    stale_token_ = *store->issue();
    *clock_ += 3600;
    valid_token_ = *store->issue();
    state_->csrf = store;
    auto gw = gateway::GatewayConfig::parse_toml(
        "[[pool]]\nname = \"p\"\nwire = \"openai\"\n[pool.health]\nactive = false\n"
        "[[pool.member]]\nbase_url = \"http://127.0.0.1:9\"\n"
        "headers = { \"x-api-key\" = \"gw-secret\" }\n");
    ASSERT_TRUE(gw) << gw.error().to_string();
    state_->gateway = gateway::GatewayState::from_config(std::move(*gw), io_.executor());
    router_ = server::build_router(*state_);
    edit_config([](config::Config& c) { c.listeners.panel.trusted_proxies = {"127.0.0.2/32"}; });
  }
  void set_bind(const std::string& bind) {
    edit_config([&](config::Config& c) { c.listeners.panel.bind = bind; });
  }

  std::string caps_toml() const {
    return "[[cap]]\nid = \"cap-red\"\nperiod = \"1d\"\nlimit_cents = 100\naction = \"block\"\n"
           "team_id = " +
           std::to_string(red_) + "\n";
  }
  std::string auth_toml() const {
    return "[bearer]\ntokens = []\n[[key]]\nid = \"key-red\"\ntoken = \"qvk_red\"\nteam_id = " +
           std::to_string(red_) + "\n";
  }
  void pending_approval(const std::string& id, const std::string& agent) {
    store::testing::exec_ok(*db_.pool, "DELETE FROM approvals WHERE id = '" + id + "'");
    policy::approval_store::ApprovalRow a;
    a.id = id;
    a.created_at = core::now_utc();
    a.expires_at = a.created_at + std::chrono::seconds(300);
    a.agent_id = agent;
    a.requested_action = "call";
    a.estimated_cost_cents = 10;
    a.scope_predicate = "{}";
    a.ttl_seconds = 300;
    ASSERT_TRUE(policy::approval_store::insert_pending(*db_.pool, a));
  }

  // Every route with the request that exercises it, and the rows that reach the fallback or a
  // method a path does not list.
  std::vector<Row> rows() {
    using http::bhttp::verb;
    const std::string red = std::to_string(red_);
    std::vector<Row> r;
    auto add = [&](verb m, std::string pattern, std::string target, std::string body, Need need,
                   std::function<Want(const Cell&)> ok) {
      r.push_back(
          Row{m, std::move(pattern), std::move(target), std::move(body), need, std::move(ok)});
    };
    auto get = [&](std::string path, Need need = Need::kAny) {
      add(verb::get, path, path, "", need, always(status_only(200)));
    };
    get("/api/health");
    get("/api/auth/check");
    add(verb::post, "/api/auth/setup", "/api/auth/setup", R"({"username":"x","password":"short"})",
        Need::kAny, [](const Cell& c) -> Want {
          if (c.client != Client::kLoopback) return {403, "invalid or missing bootstrap token"};
          if (c.phase == Phase::kAccounts) return {409, "already initialized"};
          return {400, "password must be >= 12 chars"};
        });
    add(verb::post, "/api/auth/login", "/api/auth/login", R"({"username":"x"})", Need::kAny,
        always(status_only(422)));
    add(verb::post, "/api/auth/logout", "/api/auth/logout", "", Need::kAny,
        always({200, R"({"ok":true})"}));
    r.back().ends_session = true;
    add(verb::get, "/api/auth/oidc/login", "/api/auth/oidc/login", "", Need::kAny,
        always({404, "sso disabled"}));
    add(verb::get, "/api/auth/oidc/callback", "/api/auth/oidc/callback?code=c&state=s", "",
        Need::kAny, always({404, "sso disabled"}));
    get("/api/kill_switch");
    add(verb::post, "/api/kill_switch", "/api/kill_switch",
        R"({"scope":"agent:bot-red","on":false})", Need::kTeam,
        always({200, R"({"on":false,"scope":"agent:bot-red"})"}));
    add(verb::post, "/api/kill_switch", "/api/kill_switch", R"({"scope":"global","on":false})",
        Need::kAdmin, always({200, R"({"on":false,"scope":"global"})"}));
    add(verb::post, "/api/kill_switch", "/api/kill_switch",
        R"({"scope":"agent:bot-none","on":false})", Need::kNoMember,
        always({200, R"({"on":false,"scope":"agent:bot-none"})"}));
    for (const char* p : {"period_total", "per_agent", "recent", "per_app", "series", "by_model",
                          "by_provider", "by_key", "outcomes", "latency", "export.csv", "events"}) {
      get(std::string("/api/spend/") + p);
    }
    for (auto& row : r) {
      if (row.target == "/api/spend/per_agent" || row.target == "/api/spend/events" ||
          row.target == "/api/spend/export.csv" || row.target == "/api/spend/recent") {
        row.marker = "bot-red";
      }
      if (row.target == "/api/spend/by_model") row.marker = "model-red";
    }
    get("/api/approvals");
    add(verb::post, "/api/approvals/{id}/resolve", "/api/approvals/qba_red/resolve",
        R"({"action":"deny"})", Need::kTeam,
        always({200, R"({"decision":"denied","id":"qba_red","resolved":true})"}));
    r.back().prepare = [this] { pending_approval("qba_red", "bot-red"); };
    add(verb::post, "/api/approvals/{id}/resolve", "/api/approvals/qba_none/resolve",
        R"({"action":"deny"})", Need::kNoMember,
        always({200, R"({"decision":"denied","id":"qba_none","resolved":true})"}));
    r.back().prepare = [this] { pending_approval("qba_none", "bot-none"); };
    get("/api/anomalies");
    get("/api/forecast");
    get("/api/caps");
    r.back().marker = "cap-red";
    add(verb::post, "/api/caps", "/api/caps",
        R"({"id":"cap-red","period":"1d","limit_cents":100,"action":"block","team_id":)" + red +
            "}",
        Need::kTeam, always({200, R"({"id":"cap-red"})"}));
    add(verb::delete_, "/api/caps/{id}", "/api/caps/cap-red", "", Need::kTeam,
        always({200, R"({"removed":"cap-red"})"}));
    r.back().prepare = [this] { write(data("caps.toml"), caps_toml()); };
    // Taking red's cap over for blue, and a cap without a team.
    add(verb::post, "/api/caps", "/api/caps",
        R"({"id":"cap-red","period":"1d","limit_cents":100,"action":"block","team_id":)" +
            std::to_string(blue_) + "}",
        Need::kNoMember, always({200, R"({"id":"cap-red"})"}));
    r.back().prepare = [this] { write(data("caps.toml"), caps_toml()); };
    add(verb::post, "/api/caps", "/api/caps",
        R"({"id":"cap-none","period":"1d","limit_cents":100,"action":"block"})", Need::kNoMember,
        always({200, R"({"id":"cap-none"})"}));
    get("/api/gateway");
    r.back().marker = "gw-secret";
    r.back().sees = Need::kAdmin;
    add(verb::put, "/api/gateway", "/api/gateway", gateway_body_, Need::kAdmin,
        always({200, R"({"ok":true})"}));
    get("/api/ratelimits");
    get("/api/keys");
    r.back().marker = "key-red";
    add(verb::post, "/api/keys", "/api/keys", R"({"id":"key-red","team_id":)" + red + "}",
        Need::kTeam, always(status_only(200)));
    r.back().prepare = [this] { write(data("auth.toml"), auth_toml()); };
    add(verb::post, "/api/keys", "/api/keys",
        R"({"id":"key-red","team_id":)" + std::to_string(blue_) + "}", Need::kNoMember,
        always(status_only(200)));
    r.back().prepare = [this] { write(data("auth.toml"), auth_toml()); };
    add(verb::delete_, "/api/keys/{id}", "/api/keys/key-red", "", Need::kTeam,
        always({200, R"({"revoked":"key-red"})"}));
    r.back().prepare = [this] { write(data("auth.toml"), auth_toml()); };
    get("/api/config/alerts");
    add(verb::put, "/api/config/alerts", "/api/config/alerts", "{}", Need::kAdmin,
        always({200, R"({"ok":true})"}));
    get("/api/labels");
    add(verb::put, "/api/labels", "/api/labels", R"({"env":"test"})", Need::kMemberOrAdmin,
        always({200, R"({"ok":true})"}));
    add(verb::post, "/api/alerts/test", "/api/alerts/test", "", Need::kAdmin,
        always(status_only(200)));
    get("/api/teams", Need::kAdmin);
    add(verb::post, "/api/teams", "/api/teams", R"({"name":"red"})", Need::kAdmin,
        always({409, R"({"error":"duplicate_name"})"}));
    add(verb::delete_, "/api/teams/{id}", "/api/teams/9999", "", Need::kAdmin,
        always({404, R"({"error":"not_found"})"}));
    add(verb::get, "/api/teams/{id}/members", "/api/teams/" + red + "/members", "", Need::kAdmin,
        always(status_only(200)));
    add(verb::post, "/api/teams/{id}/members", "/api/teams/9999/members", R"({"user_id":1})",
        Need::kAdmin, always({404, R"({"error":"no_such_team"})"}));
    add(verb::delete_, "/api/teams/{id}/members/{user_id}", "/api/teams/" + red + "/members/9999",
        "", Need::kAdmin, always({404, R"({"error":"not_found"})"}));
    get("/api/agent_assignments", Need::kAdmin);
    add(verb::post, "/api/agent_assignments", "/api/agent_assignments",
        R"({"agent_id":"bot-red","team_id":)" + red + "}", Need::kAdmin,
        always({200, R"({"ok":true})"}));
    add(verb::delete_, "/api/agent_assignments/{agent_id}", "/api/agent_assignments/bot-none", "",
        Need::kAdmin, always({404, R"({"error":"not_found"})"}));
    get("/api/users", Need::kAdmin);
    add(verb::post, "/api/users/{username}/role", "/api/users/admin/role", R"({"role":"admin"})",
        Need::kAdmin, [](const Cell& c) -> Want {
          if (c.phase == Phase::kAccounts) return {200, R"({"role":"admin","username":"admin"})"};
          return {404, R"({"error":"no_such_user"})"};
        });
    add(verb::get, "/api/events", "/api/events", "", Need::kAny, always(bare(101)));

    // A method no path lists is answered 405 behind all the guards; HEAD follows GET.
    std::set<std::string> paths;
    for (const auto& row : std::vector<Row>(r)) {
      if (!paths.insert(row.pattern).second) continue;
      add(verb::patch, "", row.target, "", Need::kAny, always(bare(405)));
    }
    for (const char* p : {"/api/health", "/api/spend/period_total", "/api/users", "/api/teams"}) {
      add(verb::head, "", p, "",
          std::string(p).starts_with("/api/t") || std::string(p).starts_with("/api/u")
              ? Need::kAdmin
              : Need::kAny,
          always(status_only(200)));
    }
    // Paths that no route has reach the entry page, behind the same guards.
    for (const char* p : {"/", "/api", "/assets/app.js", "/api/nope", "/api/caps/"}) {
      add(verb::get, "", p, "", Need::kAny, always(status_only(200)));
    }
    // Spellings of a guarded path that the router does not take for it: they reach the entry
    // page, guarded like any other path under "/api/".
    for (const char* p :
         {"/api/users/", "/api//users", "/api/./users", "/api/%75sers", "/API/users",
          "/api/users#x", "//api/users", "http://127.0.0.1/api/users"}) {
      add(verb::get, "", p, "", Need::kAny, always(status_only(200)));
      r.back().marker = "<html";
      r.back().sees = Need::kAny;
    }
    add(verb::post, "", "/api/nope", "", Need::kAny, always(status_only(200)));
    // OPTIONS needs no token, but no path lists it.
    for (const char* p : {"/api/health", "/api/users", "/api/caps/{id}"}) {
      add(verb::options, "", p, "", Need::kAny, always(bare(405)));
    }
    add(verb::delete_, "", "/api/health", "", Need::kAny, always(bare(405)));
    return r;
  }

  // One request over a fresh connection from the client's own source address.
  Reply send(const Row& row, Client client, const std::string& cookie, Csrf csrf) {
    static const char* kSource[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.open(tcp::v4());
    sock.set_option(tcp::socket::reuse_address(true));
    sock.bind({asio::ip::make_address(kSource[static_cast<int>(client)]), 0});
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    http::bhttp::request<http::bhttp::string_body> req{row.method, row.target, 11};
    req.set(http::bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    // Only the trusted proxy's header counts; the others try to pass as local.
    req.set("x-forwarded-for", client == Client::kProxy ? "203.0.113.7" : "127.0.0.1");
    if (!cookie.empty()) req.set(http::bhttp::field::cookie, cookie);
    if (csrf == Csrf::kValid) req.set("x-csrf-token", valid_token_);
    if (csrf == Csrf::kStale) req.set("x-csrf-token", stale_token_);
    if (row.pattern == "/api/events") {
      req.set(http::bhttp::field::upgrade, "websocket");
      req.set(http::bhttp::field::connection, "Upgrade");
      req.set(http::bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
      req.set(http::bhttp::field::sec_websocket_version, "13");
    }
    if (!row.body.empty()) {
      req.set(http::bhttp::field::content_type, "application/json");
      req.body() = row.body;
    }
    if (!row.body.empty() || !safe_method(row.method)) req.prepare_payload();
    http::bhttp::write(sock, req);
    boost::beast::flat_buffer buf;
    http::bhttp::response_parser<http::bhttp::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    parser.skip(row.method == http::bhttp::verb::head);
    http::bhttp::read(sock, buf, parser);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    auto res = parser.release();
    return {res.result_int(), res.body()};
  }

  void serve_matrix() {
    http::ServerOptions options;
    options.stop_grace = std::chrono::milliseconds(200);
    options.on_connect = [](http::ConnectionInfo& c) {
      if (c.remote && c.remote->address() == asio::ip::make_address("127.0.0.3")) {
        c.remote = tcp::endpoint(asio::ip::make_address("192.168.1.5"), c.remote->port());
      }
    };
    server_.emplace(io_.executor(), router_, options);
    port_ = http::testing::serve_on_loopback(*server_, io_.executor());
    ASSERT_NE(port_, 0);
    // PUT /api/gateway sends back the configuration it reads.
    auto gw = nlohmann::json::parse(
        call(verb::get, "/api/gateway", admin_.empty() ? Headers{} : Headers{{"cookie", admin_}})
            .body);
    gateway_body_ = gw.at("config").dump();
  }

  std::string cookie_of(Caller c) const {
    auto it = cookies_.find(c);
    return it == cookies_.end() ? std::string() : it->second;
  }
  // The signed-in callers' cookies, and the administrator's session id signed with another key.
  void keep_cookies() {
    cookies_ = {{Caller::kAdmin, admin_},
                {Caller::kTeamMember, member_red_},
                {Caller::kOtherMember, member_blue_},
                {Caller::kViewer, viewer_red_}};
    const auto eq = admin_.find('='), dot = admin_.find('.');
    ASSERT_NE(dot, std::string::npos);
    cookies_[Caller::kForged] =
        admin_.substr(0, eq + 1) +
        auth::cookie::sign(admin_.substr(eq + 1, dot - eq - 1), std::string(32, 'x'));
  }
  // A new session for the caller, after a row ended the old one.
  void renew(Caller c) {
    static const std::map<Caller, const char*> kName = {{Caller::kAdmin, "admin"},
                                                        {Caller::kTeamMember, "mred"},
                                                        {Caller::kOtherMember, "mblue"},
                                                        {Caller::kViewer, "vred"}};
    auto name = kName.find(c);
    if (name == kName.end()) return;
    auto u = io_.run(users_.find_by_username(name->second));
    ASSERT_TRUE(u && *u);
    cookies_[c] = cookie_for((*u)->id);
  }

  // Runs every row for the callers given in this phase; returns the mismatches as text lines.
  void run_phase(Phase phase, const std::vector<Caller>& callers) {
    for (const auto& row : rows()) {
      for (Client client : {Client::kLoopback, Client::kProxy, Client::kUntrusted}) {
        for (Csrf csrf : {Csrf::kValid, Csrf::kMissing, Csrf::kStale}) {
          for (Caller caller : callers) {
            const Cell cell{phase, caller, csrf, client};
            if (row.prepare) row.prepare();
            const Want want = expected(row, cell);
            const Reply got = send(row, client, cookie_of(caller), csrf);
            if (row.ends_session && got.status == 200) renew(caller);
            ++cells_;
            bool body_ok = !want.body || row.method == verb::head || *want.body == got.body;
            std::string seen;
            if (!row.marker.empty() && got.status == 200 && want.status == 200) {
              const bool shown = got.body.find(row.marker) != std::string::npos;
              body_ok = body_ok && shown == sees_marker(row, cell);
              seen = shown ? " (shows " + row.marker + ")" : " (hides " + row.marker + ")";
            }
            if (got.status != want.status || !body_ok) {
              std::ostringstream line;
              line << name(phase) << " " << http::bhttp::to_string(row.method) << " " << row.target
                   << " " << name(caller) << " " << name(csrf) << " " << name(client) << ": want "
                   << want.status << " " << (want.body ? "\"" + *want.body + "\"" : "*") << ", got "
                   << got.status << seen << " \"" << got.body.substr(0, 120) << "\"";
              mismatches_.push_back(line.str());
            }
          }
        }
      }
    }
  }

  void report() {
    for (const auto& m : mismatches_) ADD_FAILURE() << m;
    std::printf("authorization matrix: %zu cells, %zu mismatches\n", cells_, mismatches_.size());
    EXPECT_EQ(mismatches_.size(), 0u);
  }

  std::shared_ptr<std::atomic<std::int64_t>> clock_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::string valid_token_, stale_token_, gateway_body_;
  unsigned short port_ = 0;
  std::size_t cells_ = 0;
  std::vector<std::string> mismatches_;
  std::map<Caller, std::string> cookies_;
};

// Every registered method and path has its row, and every row's pattern is registered.
TEST_F(AuthzMatrix, EveryRouteHasARow) {
  seed(true);
  http::Router router;
  server::mount_routes(router, *state_);
  std::set<std::pair<std::string, std::string>> registered, covered;
  for (const auto& [m, p] : router.routes())
    registered.emplace(std::string(http::bhttp::to_string(m)), p);
  for (const auto& row : rows()) {
    if (row.pattern.empty()) continue;
    covered.emplace(std::string(http::bhttp::to_string(row.method)), row.pattern);
  }
  for (const auto& [m, p] : registered) {
    EXPECT_TRUE(covered.contains({m, p})) << "no matrix row for " << m << " " << p;
  }
  for (const auto& [m, p] : covered) {
    EXPECT_TRUE(registered.contains({m, p})) << "matrix row for an unknown route " << m << " " << p;
  }
  EXPECT_EQ(registered.size(), 51u);
}

TEST_F(AuthzMatrix, SignedInUsers) {
  seed(true);
  serve_matrix();
  run_phase(Phase::kAccounts, {Caller::kAdmin, Caller::kTeamMember, Caller::kOtherMember,
                               Caller::kViewer, Caller::kNoSession, Caller::kForged});
  report();
}

TEST_F(AuthzMatrix, NoAccountsYet) {
  seed(false);
  serve_matrix();
  set_bind("127.0.0.1");
  run_phase(Phase::kOpen, {Caller::kNoSession});
  set_bind("0.0.0.0");
  run_phase(Phase::kSetup, {Caller::kNoSession});
  report();
}

}  // namespace
}  // namespace quillbeck::panel::testing
