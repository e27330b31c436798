// The client context: folding, trusted hops walked from the right, the HTTPS flag, and what an
// untrusted peer's forwarded headers are worth (nothing).
#include "panel/client_context.hpp"

#include <gtest/gtest.h>

namespace quillbeck::panel {
namespace {

// One row of the table: the inputs of resolve as text, then the three fields it should return. An
// absent peer stands for a request with no connection address.
struct Case {
  const char* name;
  std::optional<std::string> peer;
  std::vector<std::string> trusted;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string ip;
  bool secure;
  bool trusted_out;
};

TEST(ClientContextTest, ResolvesTable) {
  const std::string many_hops = [] {
    std::string s = "198.51.100.9";
    for (int i = 0; i < 500; ++i) s += ", 10.0.0." + std::to_string(i % 250);
    return s;
  }();
  const std::vector<Case> cases = {
      {"no peer", std::nullopt, {}, {}, "127.0.0.1", false, true},
      {"loopback", "127.0.0.1", {}, {}, "127.0.0.1", false, true},
      {"v6 loopback", "::1", {}, {}, "::1", false, true},
      {"mapped loopback folded", "::ffff:127.0.0.1", {}, {}, "127.0.0.1", false, true},
      {"v4-compatible is not loopback", "::127.0.0.1", {}, {}, "::127.0.0.1", false, false},
      {"untrusted peer", "192.168.1.5", {}, {}, "192.168.1.5", false, false},
      {"untrusted peer ignores xff",
       "192.168.1.5",
       {},
       {{"x-forwarded-for", "203.0.113.7"}, {"x-forwarded-proto", "https"}},
       "192.168.1.5",
       false,
       false},
      {"loopback ignores proto",
       "127.0.0.1",
       {},
       {{"x-forwarded-proto", "https"}},
       "127.0.0.1",
       false,
       true},
      {"trusted hop skipped",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-for", "203.0.113.7, 10.0.0.9"}},
       "203.0.113.7",
       false,
       true},
      {"loopback hop skipped",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-for", "203.0.113.7,127.0.0.1"}},
       "203.0.113.7",
       false,
       true},
      {"rightmost untrusted wins",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-for", "1.2.3.4, 203.0.113.7"}},
       "203.0.113.7",
       false,
       true},
      {"nothing parses",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-for", "garbage, 198.51.100.4:8080"}},
       "10.0.0.2",
       false,
       true},
      {"scoped v6 skipped",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-for", "2001:db8::1, fe80::1%eth0"}},
       "2001:db8::1",
       false,
       true},
      {"bracketed v6 skipped",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-for", "[2001:db8::1]"}},
       "10.0.0.2",
       false,
       true},
      {"mapped forwarded folded",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-for", "::ffff:203.0.113.7"}},
       "203.0.113.7",
       false,
       true},
      {"byte above 0x7e",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-for", "203.0.113.7\xc3\xa9"}},
       "10.0.0.2",
       false,
       true},
      {"hundreds of hops",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-for", many_hops}},
       "198.51.100.9",
       false,
       true},
      {"mapped peer matches v4 network",
       "::ffff:10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-for", "203.0.113.7"}},
       "203.0.113.7",
       false,
       true},
      {"HTTPS any case",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-proto", "HTTPS"}},
       "10.0.0.2",
       true,
       true},
      {"proto must be exact",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-proto", "https x"}},
       "10.0.0.2",
       false,
       true},
      {"proto list",
       "10.0.0.2",
       {"10.0.0.0/8"},
       {{"x-forwarded-proto", "https,http"}},
       "10.0.0.2",
       false,
       true},
      {"trusted loopback proxy",
       "127.0.0.1",
       {"127.0.0.1/32"},
       {{"x-forwarded-for", "203.0.113.7"}, {"x-forwarded-proto", "https"}},
       "203.0.113.7",
       true,
       true},
      {"host bits ignored", "10.9.9.9", {"10.1.2.3/8"}, {}, "10.9.9.9", false, true},
  };
  for (const auto& c : cases) {
    http::bhttp::fields h;
    for (const auto& [k, v] : c.headers) h.insert(k, v);
    std::vector<config::IpNet> nets;
    for (const auto& t : c.trusted) nets.push_back(*config::IpNet::parse(t));
    std::optional<boost::asio::ip::address> peer;
    // This overload throws on a malformed address, so a typo in a row fails the test instead of
    // passing for an absent peer.
    if (c.peer) peer = boost::asio::ip::make_address(*c.peer);
    auto ctx = ClientContext::resolve(peer, h, nets);
    EXPECT_EQ(ctx.ip.to_string(), c.ip) << c.name;
    EXPECT_EQ(ctx.secure, c.secure) << c.name;
    EXPECT_EQ(ctx.trusted, c.trusted_out) << c.name;
  }
}

TEST(ClientContextTest, OnlyTheFirstForwardedHeaderIsRead) {
  http::bhttp::fields h;
  h.insert("x-forwarded-for", "10.0.0.5");
  h.insert("x-forwarded-for", "203.0.113.7");
  auto ctx = ClientContext::resolve(boost::asio::ip::make_address("10.0.0.2"), h,
                                    {*config::IpNet::parse("10.0.0.0/8")});
  EXPECT_EQ(ctx.ip.to_string(), "10.0.0.2");
}

}  // namespace
}  // namespace quillbeck::panel
