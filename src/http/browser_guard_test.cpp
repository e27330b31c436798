// The loopback names, Host rules, own origins and JSON media types every listener shares.
#include "http/browser_guard.hpp"

#include <gtest/gtest.h>

namespace quillbeck::http {
namespace {

TEST(BrowserGuard, LoopbackAuthorities) {
  for (const char* yes : {"localhost", "LocalHost:4747", "127.0.0.1", "127.1.2.3:80", "[::1]",
                          "[::1]:4749", "127.255.255.255:65535"}) {
    EXPECT_TRUE(is_loopback_authority(yes)) << yes;
  }
  for (const char* no : {"", "::1", "::1:4749", "[::1", "[::2]:1", "128.0.0.1", "10.0.0.1:80",
                         "localhost.evil.example", "127.0.0.1.evil.example", "evil.example",
                         "localhost:", "localhost:123456", "localhost:80x", "127.0.0.1:-1",
                         "[::ffff:127.0.0.1]", "0.0.0.0", "user@localhost"}) {
    EXPECT_FALSE(is_loopback_authority(no)) << no;
  }
  EXPECT_TRUE(is_loopback_origin("http://localhost:3000"));
  EXPECT_TRUE(is_loopback_origin("https://[::1]"));
  for (const char* no : {"null", "localhost", "://localhost", "http://localhost/x",
                         "http://evil.example", "http://user@localhost"}) {
    EXPECT_FALSE(is_loopback_origin(no)) << no;
  }
}

TEST(BrowserGuard, HostRules) {
  const HostRule v4 = host_rule_for_bind("127.0.0.1");
  const HostRule v6 = host_rule_for_bind("::1");
  const HostRule other_loopback = host_rule_for_bind("127.0.0.9");
  EXPECT_TRUE(v4.check && v6.check && other_loopback.check);
  // Binds that leave the check off, so that a foreign Host passes. "localhost" is among them
  // because the rule parses numeric addresses and does not resolve names.
  for (const char* bind : {"0.0.0.0", "::", "10.1.2.3", "::ffff:127.0.0.1", "", "localhost"}) {
    EXPECT_FALSE(host_rule_for_bind(bind).check) << bind;
    EXPECT_TRUE(host_allowed(host_rule_for_bind(bind), "anything.example")) << bind;
  }
  struct Case {
    const HostRule* rule;
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {&v4, "127.0.0.1:4747", true},
      {&v4, "localhost", true},
      {&v4, "[::1]:4747", true},
      {&v4, "127.0.0.9", true},
      {&v4, "evil.example:4747", false},
      {&v4, "", false},
      {&v4, "127.0.0.1:4747:1", false},
      {&v4, "127.0.0.1 ", false},
      {&v6, "[::1]:4747", true},
      {&v6, "localhost:4747", true},
      {&other_loopback, "127.0.0.9", true},
      {&other_loopback, "rebound.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(*c.rule, c.host), c.allowed) << c.host;
}

TEST(BrowserGuard, Origins) {
  // `same` is the strict comparison and `own` the wider one; a row with `same` true must have
  // `own` true, since is_own_origin tries same_origin first.
  struct Case {
    const char* origin;
    const char* host;
    bool same;
    bool own;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4747", "127.0.0.1:4747", true, true},
      {"https://Panel.Example", "panel.example:443", true, true},
      {"https://panel.example:443", "panel.example", true, true},
      {"http://panel.example:80", "panel.example", true, true},
      {"http://127.0.0.1:4748", "127.0.0.1:4747", false, false},
      // The same listener under another loopback name.
      {"http://localhost:4747", "127.0.0.1:4747", false, true},
      {"http://[::1]:4747", "localhost:4747", false, true},
      {"http://127.0.0.2:4747", "localhost:4747", false, true},
      {"http://localhost", "127.0.0.1:80", false, true},
      {"http://localhost:3000", "127.0.0.1:4747", false, false},
      {"http://localhost:4747", "panel.example:4747", false, false},
      {"http://evil.example:4747", "127.0.0.1:4747", false, false},
      {"null", "127.0.0.1:4747", false, false},
      {"http://127.0.0.1:4747/x", "127.0.0.1:4747", false, false},
      {"http://a", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin << " " << c.host;
    EXPECT_EQ(is_own_origin(c.origin, c.host), c.own) << c.origin << " " << c.host;
  }
}

TEST(BrowserGuard, JsonMediaTypes) {
  // Parameters are cut off before the blanks are trimmed, so both the charset form and the padded
  // form reduce to the bare type.
  for (const char* yes : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                          " application/json ", "application/vnd.api+json", "text/x+json"}) {
    EXPECT_TRUE(is_json_media_type(yes)) << yes;
  }
  // "json" and "+json" have no slash and "/+json" has nothing before it; "application/jsonx" and
  // "application/json-seq" show that a mere prefix is not enough.
  for (const char* no : {"", "text/plain", "text/plain;charset=UTF-8", "application/jsonx",
                         "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                         "json", "+json", "/+json", "application/json-seq"}) {
    EXPECT_FALSE(is_json_media_type(no)) << no;
  }
}

}  // namespace
}  // namespace quillbeck::http
