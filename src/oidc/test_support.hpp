#pragma once
// Helpers of the OpenID Connect tests: node peers started on loopback (the stub provider and
// oidc-provider), a migrated database with the stores, and the handlers' state around them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/sessions.hpp"
#include "auth/teams.hpp"
#include "auth/users.hpp"
#include "config/handle.hpp"
#include "http/client.hpp"
#include "http/test_util.hpp"
#include "http/url.hpp"
#include "oidc/handlers.hpp"
#include "store/test_support.hpp"

namespace quillbeck::oidc::testing {

// A node script of tests/peers/oidc run as a child on 127.0.0.1; it prints "port=<n>" once it
// listens. The child is ended (by its own pid) when the object goes.
class NodePeer {
 public:
  NodePeer(const std::string& script, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> argv_s{QB_NODE_BIN, std::string(QB_PEERS_DIR) + "/oidc/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Everything the child needs is made before the fork: other threads of this process may
    // hold the allocator's lock at that moment, so the child only calls async-signal-safe code.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool keep_stderr = ::getenv("QB_PEER_STDERR") != nullptr;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0 && !keep_stderr) ::dup2(devnull, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (line.rfind("port=", 0) == 0) port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
  }
  ~NodePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  unsigned short port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// The decoded query parameters of a URL (first value of each name).
inline std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  for (auto& [k, v] : http::parse_form(std::string_view(url).substr(q + 1))) out.emplace(k, v);
  return out;
}

inline constexpr const char* kRedirectUrl = "http://127.0.0.1:1/api/auth/oidc/callback";

// A migrated database, the stores, the flow store and the handlers' state over them.
class OidcFixture : public ::testing::Test {
 protected:
  OidcFixture()
      : io_(2),
        config_(config::Config::defaults()),
        users_(*db_.pool),
        teams_(*db_.pool),
        sessions_(*db_.pool, 86400),
        flows_(std::make_shared<OidcFlowStore>(3600)) {}

  // Enables sign-in against `issuer` with the given client secret.
  void configure(const std::string& issuer, const std::string& client_id, const std::string& secret,
                 std::map<std::string, std::string> role_map = {},
                 std::map<std::string, std::string> team_map = {}) {
    config::Config c = config::Config::defaults();
    c.auth.oidc.enabled = true;
    c.auth.oidc.issuer_url = issuer;
    c.auth.oidc.client_id = client_id;
    c.auth.oidc.client_secret = secret;
    c.auth.oidc.redirect_url = kRedirectUrl;
    c.auth.oidc.group_role_map = std::move(role_map);
    c.auth.oidc.group_team_map = std::move(team_map);
    config_.swap(std::move(c));
  }
  template <class F>
  void edit_config(F&& f) {
    config::Config c = *config_.load();
    f(c);
    config_.swap(std::move(c));
  }

  OidcState state() {
    return OidcState{config_, flows_, users_, teams_, sessions_, secret_, &clock_};
  }
  OidcAnswer login() { return io_.run(oidc_login(state())); }
  OidcAnswer callback(CallbackQuery q, bool secure = false) {
    return io_.run(oidc_callback(state(), secure, std::move(q)));
  }

  // Sends a request with a JSON body and returns the answer's status and body.
  std::pair<unsigned, std::string> request(http::bhttp::verb method, const std::string& url,
                                           const std::string& body = "") {
    return io_.run(send(method, url, body));
  }
  http::Task<std::pair<unsigned, std::string>> send(http::bhttp::verb method, std::string url,
                                                    std::string body) {
    auto executor = co_await http::asio::this_coro::executor;
    auto client = http::Client::make(executor);
    http::ClientRequest req;
    req.method = method;
    req.url = std::move(url);
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.set(http::bhttp::field::content_type, "application/json");
    auto resp = co_await client->send(std::move(req));
    if (!resp) co_return std::pair<unsigned, std::string>{0, resp.error().to_string()};
    auto b = co_await resp->body();
    co_return std::pair<unsigned, std::string>{resp->status(), b ? *b : std::string()};
  }

  void exec_teams(const std::vector<std::string>& names) {
    for (const auto& n : names) ASSERT_TRUE(io_.run(teams_.create_team(n)));
  }
  std::int64_t count(const std::string& sql) { return store::testing::query_int(*db_.pool, sql); }
  std::int64_t users_count() { return count("SELECT COUNT(*) FROM users"); }
  std::int64_t sessions_count() { return count("SELECT COUNT(*) FROM sessions"); }

  http::testing::IoThreads io_;
  store::testing::MigratedDb db_;
  config::ConfigHandle config_;
  auth::UserStore users_;
  auth::TeamStore teams_;
  auth::SessionStore sessions_;
  std::shared_ptr<OidcFlowStore> flows_;
  std::shared_ptr<const std::string> secret_ = std::make_shared<const std::string>(32, 'k');
  core::SystemClock clock_;
};

}  // namespace quillbeck::oidc::testing
