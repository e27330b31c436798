/*
 * Runs Config::validate() over a table of edits to the default configuration and compares the
 * error text exactly. Each table row starts from fresh defaults, applies its change, then expects
 * either success or one "invalid: ..." message. Several rows break two settings at once, so the
 * message that comes back shows which check runs first: panel port, proxy port, mcp_http port,
 * metrics port, CIDR list, log level, then OIDC. A separate test at the end covers how a proxy
 * list turns into parsed networks.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/schema.hpp"

namespace quillbeck::config {
namespace validate_test {

// One row of the table. The name becomes the test's suffix, so it has to be unique in the suite
// and hold only characters a test name allows.
struct Case {
  const char* name;
  std::function<void(Config&)> change;
  const char* message;  // empty: valid
};

class Validate : public ::testing::TestWithParam<Case> {};

// The change edits the defaults in place, so a row breaks just what it names and the rest stays
// valid.
TEST_P(Validate, FirstFailingCheckInOrder) {
  Config c = Config::defaults();
  GetParam().change(c);
  auto r = c.validate();
  if (std::string(GetParam().message).empty()) {
    // The text after << is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(r) << r.error().to_string();
  } else {
    // ASSERT rather than EXPECT: it leaves the test before error() is read from a result that
    // holds none.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::kInvalid);
    EXPECT_EQ(r.error().to_string(), std::string("invalid: ") + GetParam().message);
  }
}

// Turns OIDC on with all four texts filled. Rows for a single missing field call this first and
// then blank that field, so no other OIDC check can fire.
void oidc_on(Config& c) {
  c.auth.oidc.enabled = true;
  c.auth.oidc.issuer_url = "https://idp";
  c.auth.oidc.client_id = "id";
  c.auth.oidc.client_secret = "s";
  c.auth.oidc.redirect_url = "https://panel/cb";
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Validate,
    ::testing::Values(
        Case{"Defaults", [](Config&) {}, ""},
        Case{"PanelPort", [](Config& c) { c.listeners.panel.port = 0; }, "panel.port == 0"},
        Case{"PanelBeforeProxy",
             [](Config& c) {
               // Both ports are wrong; the panel message must win.
               c.listeners.panel.port = 0;
               c.listeners.proxy.port = 0;
             },
             "panel.port == 0"},
        Case{"ProxyPort", [](Config& c) { c.listeners.proxy.port = 0; }, "proxy.port == 0"},
        Case{"McpDisabledPortZero", [](Config& c) { c.listeners.mcp_http.port = 0; }, ""},
        Case{"McpEnabledPortZero",
             [](Config& c) {
               // Both optional listeners are enabled with port 0, and only mcp_http is reported. A
               // disabled listener may keep port 0, as the row above shows.
               c.listeners.mcp_http = {true, "127.0.0.1", 0};
               c.listeners.metrics = {true, "127.0.0.1", 0};
             },
             "mcp_http.port == 0 (with enabled = true)"},
        Case{"MetricsEnabledPortZero",
             [](Config& c) {
               // The bad log level must stay unreported, which puts the port checks ahead of it.
               c.listeners.metrics = {true, "127.0.0.1", 0};
               c.daemon.log_level = "bad";
             },
             "metrics.port == 0 (with enabled = true)"},
        Case{"MetricsDisabledPortZero", [](Config& c) { c.listeners.metrics.port = 0; }, ""},
        Case{"FirstBadCidrInListOrder",
             [](Config& c) {
               // The first entry parses. The second lacks a prefix length and is the one quoted,
               // so "bad" is never named, nor is the log level.
               c.listeners.panel.trusted_proxies = {"10.0.0.0/8", "10.0.0.1", "bad"};
               c.daemon.log_level = "bad";
             },
             "listeners.panel.trusted_proxies: invalid CIDR \"10.0.0.1\" (use e.g. "
             "\"172.28.0.0/16\")"},
        Case{"CidrQuotedWithEscapes",
             [](Config& c) { c.listeners.panel.trusted_proxies = {"a\"b\\c\n"}; },
             "listeners.panel.trusted_proxies: invalid CIDR \"a\\\"b\\\\c\\n\" (use e.g. "
             "\"172.28.0.0/16\")"},
        Case{"HostBitsAccepted",
             [](Config& c) {
               c.listeners.panel.trusted_proxies = {"10.1.2.3/8", "::1/128"};
             },
             ""},
        Case{"LogLevelUpper", [](Config& c) { c.daemon.log_level = "INFO"; },
             "invalid log_level: INFO"},
        Case{"LogLevelWarning", [](Config& c) { c.daemon.log_level = "warning"; },
             "invalid log_level: warning"},
        Case{"LogLevelNotTrimmed", [](Config& c) { c.daemon.log_level = " info"; },
             "invalid log_level:  info"},
        Case{"LogLevelTrace", [](Config& c) { c.daemon.log_level = "trace"; }, ""},
        Case{"LogLevelDebug", [](Config& c) { c.daemon.log_level = "debug"; }, ""},
        Case{"LogLevelWarn", [](Config& c) { c.daemon.log_level = "warn"; }, ""},
        Case{"LogLevelError", [](Config& c) { c.daemon.log_level = "error"; }, ""},
        Case{"OidcComplete", oidc_on, ""},
        Case{"OidcOffBlank", [](Config& c) { c.auth.oidc.issuer_url = " "; }, ""},
        Case{"OidcIssuerBlank",
             [](Config& c) {
               // A text of only spaces and tabs counts as empty. The client id is blank too, so
               // the issuer is checked before it.
               oidc_on(c);
               c.auth.oidc.issuer_url = " \t ";
               c.auth.oidc.client_id = "";
             },
             "auth.oidc.issuer_url empty (with enabled = true)"},
        Case{"OidcClientId",
             [](Config& c) {
               oidc_on(c);
               c.auth.oidc.client_id = "";
             },
             "auth.oidc.client_id empty (with enabled = true)"},
        Case{"OidcClientSecret",
             [](Config& c) {
               // A lone newline is blank as well, so the secret is refused although it has a
               // character.
               oidc_on(c);
               c.auth.oidc.client_secret = "\n";
             },
             "auth.oidc.client_secret empty (with enabled = true)"},
        Case{"OidcRedirect",
             [](Config& c) {
               oidc_on(c);
               c.auth.oidc.redirect_url = "";
             },
             "auth.oidc.redirect_url empty (with enabled = true)"},
        Case{"LogLevelBeforeOidc",
             [](Config& c) {
               // With both a blank redirect URL and a bad level, the level is reported.
               oidc_on(c);
               c.auth.oidc.redirect_url = "";
               c.daemon.log_level = "x";
             },
             "invalid log_level: x"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(TrustedNets, SkipsEntriesThatDoNotParse) {
  PanelCfg p;
  // The bad entry sits in the middle, so the test also shows that order is kept: the third entry
  // moves up to index 1. Validation would reject this list, while trusted_nets() just drops what
  // it can't parse.
  p.trusted_proxies = {"10.0.0.0/8", "bad", "192.168.1.0/24"};
  auto nets = p.trusted_nets();
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].to_string(), "10.0.0.0/8");
  EXPECT_EQ(nets[1].to_string(), "192.168.1.0/24");
}

}  // namespace validate_test
}  // namespace quillbeck::config
