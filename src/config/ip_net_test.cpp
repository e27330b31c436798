/*
 * Checks CIDR parsing and prefix matching with tables of literal cases, each failure printing its
 * own input. Parsing is judged only by acceptance or refusal; the parsed values are exercised
 * through contains.
 */
#include "config/ip_net.hpp"

#include <gtest/gtest.h>

namespace quillbeck::config {
namespace {

TEST(IpNet, Parse) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.0.0.0/8", true},        {"10.1.2.3/8", true},
      {"0.0.0.0/0", true},         {"1.2.3.4/32", true},
      {"fd00::/8", true},          {"::1/128", true},
      {"::ffff:1.2.3.4/96", true}, {"10.0.0.1", false},
      {"1.2.3.4/33", false},       {"::/129", false},
      {"1.2.3.4/", false},         {"/8", false},
      {"1.2.3.4/+8", false},       {"1.2.3.4/-1", false},
      {"1.2.3.4/ 8", false},       {" 1.2.3.4/8", false},
      {"1.2.3/8", false},          {"256.0.0.0/8", false},
      {"[::1]/128", false},        {"fe80::1%eth0/64", false},
      {"host/8", false},           {"", false},
      {"1.2.3.4/8/8", false},      {"1.2.3.4/0008", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IpNet::parse(c.text).has_value(), c.ok) << c.text;
  }
  // The explicit length 10 keeps the NUL and the "/8" after it in the view; a plain literal would
  // end at the NUL and test only a missing slash.
  EXPECT_FALSE(IpNet::parse(std::string_view("1.2.3.4\0/8", 10)));
}

// The /14 rows test a prefix ending inside a byte, and the /0 rows show that even an empty prefix
// does not match the other family.
TEST(IpNet, Contains) {
  struct Case {
    const char* net;
    const char* addr;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"172.28.0.0/14", "172.31.255.255", true},
      {"172.28.0.0/14", "172.32.0.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe00::1", false},
      {"::1/128", "::1", true},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},
  };
  for (const auto& c : cases) {
    auto net = IpNet::parse(c.net);
    auto addr = IpAddr::parse(c.addr);
    ASSERT_TRUE(net && addr) << c.net << " " << c.addr;
    EXPECT_EQ(net->contains(*addr), c.in) << c.net << " " << c.addr;
  }
}

}  // namespace
}  // namespace quillbeck::config
