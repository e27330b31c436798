// The key matrix of the SDK API: every route (taken from the router's own table, so a route added
// without a row here fails) asked with no key, with keys that must not pass (unknown, revoked,
// expired, wrong scheme) and with valid keys (a virtual key and a legacy bearer token), over the
// Unix socket. The twelve routes that need a key answer 401 "unauthorized" to every
// request without a valid one and their own answer otherwise; about, health and the payment
// webhook (signed instead) answer the same whatever the key. The six administration routes
// (users and panel sessions) take the operator's bearer token only: a virtual key gets 403
// "forbidden".
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <set>
#include <sstream>

#include "http/router.hpp"
#include "sdk_api/router.hpp"
#include "sdk_api/test_support.hpp"

namespace quillbeck::sdk_api {
namespace {

using testing::Answer;
using testing::Harness;

struct Key {
  const char* name;
  std::optional<std::string> header;  // the authorization header value, none: no header
  bool valid;
  bool operator_key = false;  // a [bearer] token of auth.toml
};

const std::vector<Key> kKeys = {
    {"no key", std::nullopt, false},
    {"unknown key", "Bearer qvk_unknown", false},
    {"revoked key", "Bearer qvk_revoked", false},
    {"expired key", "Bearer qvk_expired", false},
    {"lower-case scheme", "bearer qvk_agent", false},
    {"basic scheme", "Basic qvk_agent", false},
    {"empty token", "Bearer ", false},
    {"virtual key", "Bearer qvk_agent", true},
    {"legacy token", "Bearer qbk_legacy", true, true},
};

struct Row {
  std::string method;
  std::string pattern;
  std::string target;
  std::optional<std::string> body;
  bool needs_key;
  int ok_status;  // the handler's answer to a valid key (or to anyone, without a key check)
  std::optional<std::string> ok_body = std::nullopt;
  bool admin = false;  // the operator's bearer token only
};

std::vector<Row> rows() {
  const std::string check =
      R"({"agent_id":"bot-1","provider":"openai","model":"gpt-4o","estimated_cost_cents":1})";
  const std::string observe =
      R"({"agent_id":"bot-1","provider":"openai","source":"sdk_ts","estimated_cost_cents":1,)"
      R"("decision":"allowed","outcome":"success"})";
  return {
      {"POST", "/v1/policy/check", "/v1/policy/check", check, true, 200},
      {"GET", "/v1/policy/snapshot", "/v1/policy/snapshot", std::nullopt, true, 200},
      {"GET", "/v1/policy/forecast", "/v1/policy/forecast", std::nullopt, true, 200},
      {"GET", "/v1/pricing/lookup", "/v1/pricing/lookup?provider=openai", std::nullopt, true, 400,
       R"({"error":"missing_provider_or_model"})"},
      {"POST", "/v1/spend/observe", "/v1/spend/observe", observe, true, 204, ""},
      // An invalid agent id is refused after the key check, without holding the request.
      {"POST", "/v1/approvals", "/v1/approvals",
       R"({"agent_id":"no spaces","requested_action":"x","estimated_cost_cents":1})", true, 400,
       "invalid agent_id"},
      {"POST", "/v1/webhooks/stripe", "/v1/webhooks/stripe", "{}", false, 400},
      {"GET", "/v1/about", "/v1/about", std::nullopt, false, 200},
      {"GET", "/v1/health", "/v1/health", std::nullopt, false, 200},
      {"GET", "/v1/users", "/v1/users", std::nullopt, true, 200, std::nullopt, true},
      {"POST", "/v1/users", "/v1/users", R"({"username":"eve","password":"short"})", true, 400,
       std::nullopt, true},
      {"DELETE", "/v1/users/{username}", "/v1/users/nobody", std::nullopt, true, 404, std::nullopt,
       true},
      {"POST", "/v1/users/{username}/password", "/v1/users/nobody/password",
       R"({"password":"a-long-enough-password"})", true, 404, std::nullopt, true},
      {"GET", "/v1/sessions", "/v1/sessions", std::nullopt, true, 200, std::nullopt, true},
      {"DELETE", "/v1/sessions/{id}", "/v1/sessions/nosuch", std::nullopt, true, 404,
       std::nullopt, true},
  };
}

// One request over a fresh connection to the socket.
Answer send(const std::string& socket, const Row& row, const std::optional<std::string>& key) {
  namespace bhttp = http::bhttp;
  boost::asio::io_context ctx;
  boost::asio::local::stream_protocol::socket sock(ctx);
  sock.connect(boost::asio::local::stream_protocol::endpoint(socket));
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(row.method), row.target, 11};
  req.set(bhttp::field::host, "localhost");
  if (key) req.set(bhttp::field::authorization, *key);
  if (row.body) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = *row.body;
    req.prepare_payload();
  }
  bhttp::write(sock, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  return Answer{static_cast<int>(res.result_int()), std::string(res[bhttp::field::content_type]),
                res.body()};
}

TEST(SdkAuthzMatrix, EveryRouteHasARow) {
  http::Router router;
  mount_routes(router, std::make_shared<SdkApiState>());
  std::set<std::pair<std::string, std::string>> registered, covered;
  for (const auto& [m, p] : router.routes()) {
    registered.emplace(std::string(http::bhttp::to_string(m)), p);
  }
  for (const auto& r : rows()) covered.emplace(r.method, r.pattern);
  EXPECT_EQ(registered, covered);
  EXPECT_EQ(registered.size(), 15u);
}

TEST(SdkAuthzMatrix, EveryRouteWithoutAWrongAndWithAValidKey) {
  Harness h;
  std::size_t cells = 0;
  std::vector<std::string> mismatches;
  for (const auto& row : rows()) {
    for (const auto& key : kKeys) {
      const Answer a = send(h.path(), row, key.header);
      ++cells;
      int want = row.ok_status;
      std::optional<std::string> want_body = row.ok_body;
      if (row.needs_key && !key.valid) {
        want = 401;
        want_body = "unauthorized";
      } else if (row.admin && !key.operator_key) {
        want = 403;
        want_body = "forbidden";
      }
      if (a.status != want || (want_body && a.body != *want_body)) {
        std::ostringstream line;
        line << row.method << " " << row.target << " " << key.name << ": want " << want << " "
             << want_body.value_or("*") << ", got " << a.status << " " << a.body.substr(0, 120);
        mismatches.push_back(line.str());
      }
    }
  }
  for (const auto& m : mismatches) ADD_FAILURE() << m;
  std::printf("SDK key matrix: %zu cells, %zu mismatches\n", cells, mismatches.size());
  EXPECT_EQ(mismatches.size(), 0u);
}

}  // namespace
}  // namespace quillbeck::sdk_api
