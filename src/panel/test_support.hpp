#pragma once
// Helpers of the panel tests: a migrated database with the stores, the AppState over them, the
// router driven in-process with any peer address, and the same router served on loopback for
// the real peers (curl, nginx, the npm ws client, oidc-provider). Compiled once in
// test_support.cpp (qb_panel_testing); only the templates are defined here.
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
  PanelFixture();
  ~PanelFixture() override;

  // Builds the state and the router afresh (after a change of the bootstrap token or limiter).
  void rebuild(std::optional<std::string> bootstrap = std::nullopt);

  template <class F>
  void edit_config(F&& f) {
    config::Config c = *config_.load();
    f(c);
    config_.swap(std::move(c));
  }

  // Drives the router in-process as if the request came from `peer`.
  Answer call(verb method, std::string target, const Headers& headers = {}, std::string body = "",
              std::string peer = "127.0.0.1");
  http::Task<Answer> call_async(verb method, std::string target, Headers headers, std::string body,
                                std::string peer);

  // A fresh CSRF token from GET /api/auth/check.
  std::string csrf();
  // A POST with a JSON body and a valid CSRF token.
  Answer post_json(const std::string& target, const std::string& body, Headers extra = {},
                   std::string peer = "127.0.0.1");

  // A user without password work (an external account) and a signed cookie of a new session.
  std::int64_t add_user(const std::string& name, auth::Role role);
  std::string cookie_for(std::int64_t user_id);

  // Serves the router on 127.0.0.1; returns the port.
  unsigned short serve();
  void stop_server();

  std::int64_t count(const std::string& sql);

  http::testing::IoThreads io_;
  store::testing::MigratedDb db_;
  http::testing::TempDir dir_;
  config::ConfigHandle config_;
  auth::UserStore users_;
  auth::TeamStore teams_;
  auth::SessionStore sessions_;
  policy::PolicyEngine policy_;
  events::PanelEventSender events_;
  std::shared_ptr<auth::ratelimit::RateLimiter> limiter_;
  std::shared_ptr<const std::string> secret_ = std::make_shared<const std::string>(32, 's');
  std::filesystem::path bootstrap_path_;
  std::optional<AppState> state_;
  http::Handler router_;
  std::optional<http::Server> server_;
};

}  // namespace quillbeck::panel::testing
