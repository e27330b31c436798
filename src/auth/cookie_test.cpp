/*
 * Checks three things a panel session depends on: signing and verifying cookie values, the text of
 * the Set-Cookie header, and new session ids. A signed value is the plain value, a dot and 64 hex
 * digits of HMAC-SHA-256, and verifying gives the value back or nothing. The last test joins the
 * parts by sending a new id through signing and verifying.
 */
#include "auth/cookie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "auth/sessions.hpp"

namespace quillbeck::auth::cookie {
namespace {

const std::string kKey(32, '\x42');

TEST(CookieTest, SignAndVerifyRoundTrip) {
  const std::string id(64, 'a');
  const std::string s = sign(id, kKey);
  // 64 characters of id, one dot and 64 digits of MAC make 129.
  EXPECT_EQ(s.size(), 129u);
  EXPECT_EQ(s.substr(0, 65), id + ".");
  EXPECT_EQ(verify(s, kKey), id);

  // Known HMAC-SHA-256 vector (RFC 4231 case 2): key "Jefe".
  EXPECT_EQ(sign("what do ya want for nothing?", "Jefe"),
            "what do ya want for nothing?."
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // The empty value and a key longer than a block.
  const std::string long_key(200, 'k');
  // HMAC hashes a key longer than its 64-byte block first, so 200 bytes take that path.
  const std::string empty = sign("", long_key);
  EXPECT_EQ(empty.size(), 65u);
  EXPECT_EQ(empty[0], '.');
  // An empty value that verifies is a present, empty string, which differs from none.
  EXPECT_EQ(verify(empty, long_key), "");
  EXPECT_EQ(verify(sign("v", ""), ""), "v");  // an empty key is still a key
}

TEST(CookieTest, DefectsGiveNone) {
  const std::string good = sign("session", kKey);
  // "session" and the dot take 8 characters, so the MAC digits start at index 8.
  const std::string mac = good.substr(8);
  std::string upper = good;
  std::transform(upper.begin() + 8, upper.end(), upper.begin() + 8,
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(verify(upper, kKey), "session");  // upper-case digits are accepted

  std::string changed = good;
  // Swapping to '0' or '1' by the present digit makes sure that the text really changes.
  changed.back() = changed.back() == '0' ? '1' : '0';
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no dot", "session" + mac},
      {"one digit changed", changed},
      {"one digit removed", good.substr(0, good.size() - 1)},
      {"one digit added", good + "0"},
      {"two digits removed", good.substr(0, good.size() - 2)},
      {"two digits added", good + "00"},
      {"not hex", good.substr(0, good.size() - 1) + "g"},
      {"value changed", "sessioN." + mac},
      {"empty", ""},
      {"dot only", "."},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(verify(text, kKey)) << name;
  EXPECT_FALSE(verify(good, std::string(32, '\x43')));  // another key
}

TEST(CookieTest, ValueWithADotSignsButNeverVerifies) {
  // Signing does not refuse the dot, so a caller that wants its value back must keep dots out.
  const std::string s = sign("a.b", kKey);
  EXPECT_EQ(s.substr(0, 4), "a.b.");
  EXPECT_FALSE(verify(s, kKey));
}

TEST(CookieTest, SessionSetCookieText) {
  EXPECT_EQ(session_set_cookie("abc.def", 86400, true, SameSite::kStrict),
            "quillbeck_session=abc.def; HttpOnly; SameSite=Strict; Path=/; Max-Age=86400; Secure");
  EXPECT_EQ(session_set_cookie("v", 60, false, SameSite::kLax),
            "quillbeck_session=v; HttpOnly; SameSite=Lax; Path=/; Max-Age=60");
  // Max-Age=0 makes a browser drop the cookie at once.
  EXPECT_EQ(session_set_cookie("", 0, false, SameSite::kStrict),
            "quillbeck_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
}

TEST(SessionIdTest, SixtyFourLowerHexDigitsAndFresh) {
  auto a = new_session_id();
  auto b = new_session_id();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(std::all_of(a->begin(), a->end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(verify(sign(*a, kKey), kKey), *a);
}

}  // namespace
}  // namespace quillbeck::auth::cookie
