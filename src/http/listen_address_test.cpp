// The socket address a listener binds: IPv4, or IPv6 in brackets, and a port.
#include "http/listen_address.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace quillbeck::http {
namespace {

// Every accepted text must come back unchanged when its endpoint is streamed, which shows that
// address, brackets and port all survived the parse.
TEST(ListenAddressTest, ParsesIpv4AndBracketedIpv6Only) {
  const std::pair<std::string, std::string> good[] = {{"127.0.0.1:4749", "127.0.0.1:4749"},
                                                      {"[::1]:4749", "[::1]:4749"},
                                                      {"0.0.0.0:1", "0.0.0.0:1"},
                                                      {"[::]:65535", "[::]:65535"}};
  for (const auto& [text, shown] : good) {
    auto a = parse_socket_address(text);
    ASSERT_TRUE(a) << text;
    std::ostringstream out;
    out << *a;
    EXPECT_EQ(out.str(), shown);
  }
  for (std::string bad :
       {"", "::1:4749", "localhost:4749", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:", "[::1]4749",
        "127.0.0.1:x", "1.2.3:80", "[::1]:123456", "127.0.0.1:80:80", "[127.0.0.1]:80"}) {
    auto a = parse_socket_address(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error(), "invalid socket address syntax");
  }
}

TEST(ListenAddressTest, JoinsBindAndPort) {
  auto a = parse_listen_address("[::1]", 8080);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->address().is_v6());
  EXPECT_EQ(a->port(), 8080);
  // The bind text must bring its own brackets: this joins to "::1:8080", whose IPv4 part is empty.
  EXPECT_FALSE(parse_listen_address("::1", 8080));
  EXPECT_FALSE(parse_listen_address("", 8080));
}

}  // namespace
}  // namespace quillbeck::http
