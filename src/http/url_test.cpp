/*
 * Checks URL parsing and the escape helpers against tables of literal inputs. One test goes
 * through parse_url as callers do, another compares the direct parser with the general one, and
 * the last covers form and percent decoding. Each failure message carries the input, since the
 * loops share their assertions.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace quillbeck::http {
namespace {

TEST(Url, ParsesWhatTheClientNeeds) {
  struct Case {
    std::string text;
    bool tls;
    std::string host;
    unsigned port;
    std::string target;
    std::string host_header;
  };
  // The rows cover both default ports, an explicit port, a doubled slash kept in the path, an IPv6
  // host that gets its brackets back only in the header, and an upper-case scheme with an explicit
  // default port that the header drops.
  std::vector<Case> cases = {
      {"http://example.com", false, "example.com", 80, "/", "example.com"},
      {"https://example.com/v1/messages?x=1", true, "example.com", 443, "/v1/messages?x=1",
       "example.com"},
      {"http://127.0.0.1:8080//v1", false, "127.0.0.1", 8080, "//v1", "127.0.0.1:8080"},
      {"https://[::1]:8443/a", true, "::1", 8443, "/a", "[::1]:8443"},
      {"HTTP://Example.com:80/", false, "Example.com", 80, "/", "Example.com"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    // ASSERT ends the test here, because the lines below read the value, which a failed parse
    // doesn't have.
    ASSERT_TRUE(u) << c.text << ": " << u.error();
    EXPECT_EQ(u->tls, c.tls) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
    EXPECT_EQ(u->host_header(), c.host_header) << c.text;
  }
  // The last three would put a line break, a NUL or a space into the Host header.
  for (const char* bad : {"ftp://x/", "http://", "/relative", "http://user:pw@host/",
                          "http://h:99999/", "http://a%0d%0ax:1/", "http://a%00b/", "http://a%20b/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

// The direct reading of the common shape must agree with the general grammar wherever it
// answers, and must answer for the shapes upstream URLs have.
TEST(Url, DirectReadingAgreesWithTheGrammar) {
  struct Case {
    std::string text;
    bool direct;  // read without the grammar
  };
  // A false entry says only that the direct parser declines the text. It may still be a good URL,
  // such as the one with an escape or the IPv6 one. The ports 65535 and 65536 sit on both sides of
  // the limit.
  std::vector<Case> cases = {
      {"https://api.anthropic.com/v1/messages", true},
      {"http://127.0.0.1:8080/v1/chat/completions?stream=true&x=a:b@c", true},
      {"http://h", true},
      {"http://h:65535/", true},
      {"https://a-b.c_d~e/x//y?q=1?2/3", true},
      {"http://h:0/", false},
      {"http://h:65536/", false},
      {"http://h:123456/", false},
      {"http://h:/", false},
      {"http://h?q", false},
      {"http://h/a%20b", false},
      {"http://h/a#frag", false},
      {"http://h/a b", false},
      {"http://u@h/", false},
      {"http://[::1]/", false},
      {"http://h%41/", false},
      {"HTTP://h/", false},
      {"http:///p", false},
      {"http://h/\x7f", false},
  };
  for (const auto& c : cases) {
    auto direct = detail::parse_plain_url(c.text);
    EXPECT_EQ(direct.has_value(), c.direct) << c.text;
    // With no direct answer there is nothing to compare.
    if (!direct) continue;
    auto general = detail::parse_any_url(c.text);
    ASSERT_TRUE(general) << c.text;
    EXPECT_EQ(direct->tls, general->tls) << c.text;
    EXPECT_EQ(direct->host, general->host) << c.text;
    EXPECT_EQ(direct->port, general->port) << c.text;
    EXPECT_EQ(direct->target, general->target) << c.text;
  }
}

TEST(Url, FormDecodingAndPercentDecoding) {
  auto items = parse_form("a=1&b=x+y&&c=%41%zz&d");
  // Five pieces lie between the separators, but the empty one in "&&" is skipped, which leaves a,
  // b, c and d.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].second, "x y");
  EXPECT_EQ(items[2].second, "A%zz");  // a malformed escape stays as written
  EXPECT_EQ(items[3].first, "d");
  EXPECT_EQ(percent_decode("a%20b", false), "a b");
  EXPECT_EQ(percent_decode("a%2", false), std::nullopt);
  EXPECT_EQ(percent_decode("%FF", false), std::nullopt);  // not UTF-8
  // The last character is two bytes in UTF-8, so it becomes two escapes, and '/' is escaped as
  // well.
  EXPECT_EQ(percent_encode("a b/é"), "a%20b%2F%C3%A9");
}

}  // namespace
}  // namespace quillbeck::http
