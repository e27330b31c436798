// The panel behind Debian's nginx as a trusted reverse proxy terminating TLS (a certificate made
// for the test), with curl and its cookie jar as the browser: forwarded addresses and the HTTPS
// flag, the open state's refusal of remote clients, first-run setup with the bootstrap token, the
// Secure cookie, login limiting by the forwarded client, and the body limit.
#include <gtest/gtest.h>

#include <fstream>

#include "panel/test_support.hpp"

namespace quillbeck::panel {
namespace {

using http::testing::run_command;

struct Curl {
  unsigned status = 0;
  std::string body;
  std::string headers;
};

class ProxyTest : public testing::PanelFixture {
 protected:
  void SetUp() override {
    if (!http::testing::have_tool("nginx") || !http::testing::have_tool("curl")) {
      GTEST_SKIP() << "nginx and curl are needed (scripts/setup installs them)";
    }
    edit_config([](config::Config& c) { c.listeners.panel.trusted_proxies = {"127.0.0.1/32"}; });
    rebuild("qbb_proxy-token");
    panel_port_ = serve();
    ASSERT_NE(panel_port_, 0);
    auto cert = http::testing::make_test_cert(dir_.path());
    ASSERT_TRUE(cert);
    tls_port_ = http::testing::free_port();
    plain_port_ = http::testing::free_port();
    const std::string location =
        " location / {\n  proxy_pass http://127.0.0.1:" + std::to_string(panel_port_) +
        ";\n  proxy_set_header Host $http_host;\n"
        "  proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        "  proxy_set_header X-Forwarded-Proto $scheme;\n }\n";
    nginx_.emplace(
        "server {\n listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n ssl_certificate " +
        cert->cert.string() + ";\n ssl_certificate_key " + cert->key.string() + ";\n" + location +
        "}\nserver {\n listen 127.0.0.1:" + std::to_string(plain_port_) + ";\n" + location + "}\n");
    ASSERT_TRUE(http::testing::wait_for_port(tls_port_));
    ASSERT_TRUE(http::testing::wait_for_port(plain_port_));
  }

  // curl against a base address ("https://127.0.0.1:<tls>") with extra arguments.
  Curl curl(const std::string& url, const std::string& args) {
    const auto body = dir_.path() / "body.out";
    const auto head = dir_.path() / "head.out";
    auto r = run_command("curl -s -k -o " + body.string() + " -D " + head.string() +
                         " -w '%{http_code}' " + args + " '" + url + "'");
    Curl c;
    c.status = r.out.empty() ? 0 : static_cast<unsigned>(std::stoul(r.out));
    std::ifstream b(body), h(head);
    c.body.assign(std::istreambuf_iterator<char>(b), {});
    c.headers.assign(std::istreambuf_iterator<char>(h), {});
    return c;
  }
  std::string tls() { return "https://127.0.0.1:" + std::to_string(tls_port_); }
  std::string plain() { return "http://127.0.0.1:" + std::to_string(plain_port_); }
  std::string direct() { return "http://127.0.0.1:" + std::to_string(panel_port_); }
  std::string jar() { return (dir_.path() / "jar").string(); }

  // A CSRF token fetched through `base`.
  std::string token(const std::string& base, const std::string& client) {
    auto c = curl(base + "/api/auth/check", "-H 'X-Forwarded-For: " + client + "'");
    return nlohmann::json::parse(c.body).at("csrf_token");
  }
  Curl post(const std::string& base, const std::string& path, const std::string& body,
            const std::string& client, const std::string& extra = "") {
    const std::string t = token(base, client);
    std::ofstream(dir_.path() / "req.json") << body;
    return curl(base + path, "-X POST -H 'Content-Type: application/json' -H 'X-CSRF-Token: " + t +
                                 "' -H 'X-Forwarded-For: " + client + "' --data-binary @" +
                                 (dir_.path() / "req.json").string() + " " + extra);
  }

  unsigned short panel_port_ = 0, tls_port_ = 0, plain_port_ = 0;
  std::optional<http::testing::Nginx> nginx_;
};

TEST_F(ProxyTest, SetupThroughTheProxyAndTheSessionCookie) {
  // Open state (loopback bind, no users): a remote client behind the proxy is refused; a client
  // the proxy saw on loopback is loopback.
  EXPECT_EQ(curl(tls() + "/api/health", "-H 'X-Forwarded-For: 203.0.113.7'").status, 403u);
  EXPECT_EQ(curl(tls() + "/api/health", "").status, 200u);

  edit_config([](config::Config& c) { c.listeners.panel.bind = "0.0.0.0"; });  // setup state
  auto check = curl(tls() + "/api/auth/check", "-H 'X-Forwarded-For: 203.0.113.7'");
  EXPECT_EQ(check.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(check.body)["mode"], "setup");
  EXPECT_EQ(curl(tls() + "/api/caps", "-H 'X-Forwarded-For: 203.0.113.7'").status, 401u);

  const std::string setup = R"({"username":"root","password":"twelve-chars"})";
  EXPECT_EQ(post(tls(), "/api/auth/setup", setup, "203.0.113.7").status, 403u);
  auto ok = post(tls(), "/api/auth/setup", setup, "203.0.113.7",
                 "-H 'X-Bootstrap-Token: qbb_proxy-token' -c " + jar());
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_NE(ok.headers.find("; Max-Age=86400; Secure\r\n"), std::string::npos) << ok.headers;

  // The jar's cookie opens the API through the proxy.
  EXPECT_EQ(curl(tls() + "/api/anything", "-H 'X-Forwarded-For: 203.0.113.7' -b " + jar()).status,
            200u);
  EXPECT_EQ(curl(tls() + "/api/anything", "-H 'X-Forwarded-For: 203.0.113.7'").status, 401u);

  // Over plain HTTP through the proxy the cookie has no Secure attribute.
  auto login = post(plain(), "/api/auth/login", setup, "203.0.113.8");
  ASSERT_EQ(login.status, 200u) << login.body;
  EXPECT_NE(login.headers.find("; Max-Age=86400\r\n"), std::string::npos) << login.headers;
}

TEST_F(ProxyTest, LoginLimiterCountsTheForwardedClient) {
  ASSERT_TRUE(io_.run(users_.create("dana", "correct-horse", auth::Role::kMember)));
  const std::string wrong = R"({"username":"dana","password":"nope"})";
  const std::string right = R"({"username":"dana","password":"correct-horse"})";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(post(tls(), "/api/auth/login", wrong, "203.0.113.9").status, 401u);
  auto limited = post(tls(), "/api/auth/login", right, "203.0.113.9");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, "too many attempts");
  EXPECT_EQ(post(tls(), "/api/auth/login", right, "203.0.113.10").status, 200u);
}

TEST_F(ProxyTest, BodiesOverTheLimitAreRefused) {
  const std::string t = token(direct(), "x");
  std::ofstream(dir_.path() / "big.json") << std::string(2 * 1024 * 1024 + 1, ' ');
  auto c = curl(direct() + "/api/auth/login",
                "-X POST -H 'Content-Type: application/json' -H 'X-CSRF-Token: " + t +
                    "' --data-binary @" + (dir_.path() / "big.json").string());
  EXPECT_EQ(c.status, 413u);
  EXPECT_EQ(limiter_->tracked(), 0u);
}

}  // namespace
}  // namespace quillbeck::panel
