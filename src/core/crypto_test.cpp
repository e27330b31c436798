/*
 * Checks the encoders, digests, comparison and random functions against fixed vectors, round trips
 * and lists of texts that must be refused. The tests share no state, so they can run in any order.
 * Random output has no expected value, so its length, its characters and the absence of repeats
 * are checked instead.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quillbeck::core {
namespace {

TEST(Crypto, Hex) {
  // The explicit length is needed because the first byte is NUL, which would end a plain C string
  // at once.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x7f\xff\xab", 4)), "007fffab");
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(*hex_decode("007fFFab"), std::string("\x00\x7f\xff\xab", 4));
  EXPECT_EQ(*hex_decode(""), "");
  // "0g" and "zz" have even length and fail on their digits; the others already fail on their odd
  // length.
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "00 "}) {
    EXPECT_FALSE(hex_decode(bad)) << bad;
  }
}

TEST(Crypto, Base64Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(*base64_decode(encoded), plain) << encoded;
    // The unpadded form is derived from the padded one, which works because none of these vectors
    // uses '+' or '/'.
    std::string url = encoded;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(base64url_encode(plain), url);
    EXPECT_EQ(*base64url_decode(url), plain) << url;
  }
  // The two alphabets differ in the last two characters.
  const std::string bytes("\xfb\xff\xbf", 3);
  // These bytes split into the indexes 62, 63, 62, 63, so only the two differing characters
  // appear.
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(*base64url_decode("-_-_"), bytes);
}

TEST(Crypto, Base64Refusals) {
  // "Zh==" is refused for its left-over bits: 'h' is 33, binary 100001, and its low four bits are
  // not zero. "Zm9=" fails likewise on its last two bits.
  for (const char* bad :
       {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v=", "Zh==", "Zm9=", "Zm 9v", "-_-_", "Zm9v\n"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "Z", "Zh", "+/+/", "Zm9v=", "Zm 9"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(Crypto, Sha256AndHmacVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test cases 1, 2 and 6 (key longer than the block).
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex_encode(hmac_sha256("", "")), hmac_sha256_hex("", ""));
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
  EXPECT_FALSE(constant_time_equal("", "x"));
  EXPECT_TRUE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(Crypto, RandomBytesAndTokens) {
  auto empty = random_bytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    auto hex = random_token_hex(16);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 32u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert reports false for a value already present, so a repeated token fails the test.
    EXPECT_TRUE(seen.insert(*hex).second);
  }
  auto b64 = random_token_base64url(32);
  ASSERT_TRUE(b64);
  // 32 bytes are ten groups of three, making 40 characters, plus two bytes that make 3 more.
  EXPECT_EQ(b64->size(), 43u);
  EXPECT_EQ(base64url_decode(*b64)->size(), 32u);
}

}  // namespace
}  // namespace quillbeck::core
