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

// The character check against its definition (RFC 3629's table of well-formed sequences, the
// ill-formed part ending at the first byte outside it), for every sequence of up to four bytes
// drawn from the boundaries of its ranges, cut at every length.
TEST(TextTest, Utf8CharLengthFollowsTheTableOfWellFormedSequences) {
  // The ranges of the second byte for each lead; later bytes are 80..BF.
  auto second_range = [](unsigned b0, unsigned& lo, unsigned& hi) {
    lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
  };
  auto want = [&](const unsigned char* p, std::size_t n, std::size_t& bad) -> std::size_t {
    const unsigned b0 = p[0];
    if (b0 < 0x80) return 1;
    const std::size_t need = b0 >= 0xC2 && b0 <= 0xDF   ? 2
                             : b0 >= 0xE0 && b0 <= 0xEF ? 3
                             : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                        : 0;
    unsigned lo = 0, hi = 0;
    second_range(b0, lo, hi);
    std::size_t i = 1;
    while (i < need && i < n &&
           (i == 1 ? p[1] >= lo && p[1] <= hi : p[i] >= 0x80 && p[i] <= 0xBF)) {
      ++i;
    }
    if (need != 0 && i == need) return need;
    bad = i;
    return 0;
  };
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  const std::size_t k = std::size(edges);
  std::size_t checked = 0;
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b)
      for (std::size_t c = 0; c < k; ++c)
        for (std::size_t d = 0; d < k; ++d) {
          const unsigned char bytes[4] = {edges[a], edges[b], edges[c], edges[d]};
          for (std::size_t n = 1; n <= 4; ++n) {
            std::size_t want_bad = 0, got_bad = 0;
            const std::size_t want_len = want(bytes, n, want_bad);
            const std::size_t got_len = utf8_char_length(bytes, n, &got_bad);
            ASSERT_EQ(got_len, want_len) << std::hex << +bytes[0] << " " << +bytes[1] << " "
                                         << +bytes[2] << " " << +bytes[3] << " n=" << n;
            if (want_len == 0) {
              ASSERT_EQ(got_bad, want_bad) << std::hex << +bytes[0] << " " << +bytes[1] << " "
                                           << +bytes[2] << " " << +bytes[3] << " n=" << n;
              ASSERT_EQ(utf8_char_length(bytes, n), 0u);  // the same without the subpart
            }
            ++checked;
          }
        }
  EXPECT_EQ(checked, k * k * k * k * 4);
}

}  // namespace
}  // namespace quillbeck::core
