// The shared text helpers: UTF-8 checks and lossy decoding, ASCII case, visible ASCII.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillbeck::core {
namespace {

TEST(TextTest, LossyUtf8ReplacesMaximalIllFormedSequences) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\x80\xbf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong lead bytes
      {"\xe2\x82", "\xef\xbf\xbd"},              // truncated: one replacement
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\xf5\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Past the eight-byte ASCII stride, with the bad byte at the end.
      {"0123456789abcdef\xff", "0123456789abcdef\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Appending keeps what the string held.
    std::string out = c.out;
    append_utf8_lossy(out, c.in);
    EXPECT_EQ(out, c.out + c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_EQ(valid_utf8_prefix(c.in) == c.in.size(), c.in == c.out);
  }
  EXPECT_EQ(valid_utf8_prefix("ab\xc3\xa9\xff\xc3\xa9"), 4u);
}

TEST(TextTest, AsciiCaseLeavesOtherBytesAlone) {
  const struct {
    std::string in;
    std::string lower;
  } cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"ABCXYZ@[`{", "abcxyz@[`{"},                // the neighbours of A-Z and a-z stay
      {"\xc3\x89t\xc3\x89", "\xc3\x89t\xc3\x89"},  // É stays: only ASCII letters change
      {"\xff\x80Z", "\xff\x80z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ascii_lower(c.in), c.lower);
    EXPECT_TRUE(ascii_iequals(c.in, c.lower));
  }
  const struct {
    std::string_view a, b;
    bool equal;
  } pairs[] = {
      {"", "", true},
      {"JWT", "jwt", true},
      {"localhost", "LOCALHOST", true},
      {"ab", "abc", false},
      {"@", "`", false},                // 0x40 and 0x60 differ by the case bit only
      {"\xc3\xa9", "\xc3\x89", false},  // é and É
      {"[", "{", false},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(ascii_iequals(p.a, p.b), p.equal) << p.a << " " << p.b;
  }
}

TEST(TextTest, VisibleAsciiIsTabAndSpaceToTilde) {
  const struct {
    std::string_view in;
    bool visible;
  } cases[] = {
      {"", true},      {"agent-1 \t~!", true}, {std::string_view("a\0b", 3), false},
      {"a\rb", false}, {"a\nb", false},        {"\x1f", false},
      {"\x7f", false}, {"caf\xc3\xa9", false}, {"\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_visible_ascii(c.in), c.visible) << c.in;
  }
}

}  // namespace
}  // namespace quillbeck::core
