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
  NodePeer(const std::string& script, const std::vector<std::string>& args);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  unsigned short port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// The decoded query parameters of a URL (first value of each name).
std::map<std::string, std::string> query_of(const std::string& url);

inline constexpr const char* kRedirectUrl = "http://127.0.0.1:1/api/auth/oidc/callback";

// A migrated database, the stores, the flow store and the handlers' state over them.
class OidcFixture : public ::testing::Test {
 protected:
  OidcFixture();

  // Enables sign-in against `issuer` with the given client secret.
  void configure(const std::string& issuer, const std::string& client_id, const std::string& secret,
                 std::map<std::string, std::string> role_map = {},
                 std::map<std::string, std::string> team_map = {});
  template <class F>
  void edit_config(F&& f) {
    config::Config c = *config_.load();
    f(c);
    config_.swap(std::move(c));
  }

  OidcState state();
  OidcAnswer login();
  OidcAnswer callback(CallbackQuery q, bool secure = false);

  // Sends a request with a JSON body and returns the answer's status and body.
  std::pair<unsigned, std::string> request(http::bhttp::verb method, const std::string& url,
                                           const std::string& body = "");
  http::Task<std::pair<unsigned, std::string>> send(http::bhttp::verb method, std::string url,
                                                    std::string body);

  void exec_teams(const std::vector<std::string>& names);
  std::int64_t count(const std::string& sql);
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
