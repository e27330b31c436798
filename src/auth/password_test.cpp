/*
 * Checks bcrypt hashing from round trips of its own hashes through the 72-byte and NUL rules to
 * texts produced elsewhere. Those foreign texts come straight from libxcrypt, so verification is
 * tested apart from `hash`, and at low costs that keep the many cases quick. The last tests cover
 * the shared dummy hash under concurrent first use and the coroutine forms.
 */
#include "auth/password.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/test_support.hpp"

namespace quillbeck::auth::password {
namespace {

using store::testing::sync;

// A hash made directly through libxcrypt with a chosen version prefix and cost, as another
// program might have stored it.
std::string foreign_hash(std::string_view password, const char* prefix, int cost) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // A fixed salt makes the result the same on each run for the same password, prefix and cost.
  const char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, salt, 16, setting.data(), setting.size()), nullptr);
  crypt_data data{};
  const char* out = crypt_rn(std::string(password).c_str(), setting.data(), &data, sizeof data);
  EXPECT_NE(out, nullptr);
  // EXPECT_NE does not leave the function, so null must be turned into an empty string here;
  // building a std::string from null is undefined.
  return out ? out : "";
}

TEST(PasswordTest, HashIsCost12Version2bAndVerifiesOnlyItsPassword) {
  auto h = hash("correct horse");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2b$12$");
  EXPECT_TRUE(is_bcrypt_hash(*h));
  EXPECT_TRUE(verify("correct horse", *h));
  EXPECT_FALSE(verify("correct horsE", *h));
  EXPECT_FALSE(verify("", *h));
  EXPECT_FALSE(verify("correct horse", ""));

  // A new salt every time.
  auto again = hash("correct horse");
  ASSERT_TRUE(again);
  // Equal passwords give different texts because the salt differs, so stored hashes cannot be
  // compared with each other; only verify can tell.
  EXPECT_NE(*again, *h);
  EXPECT_TRUE(verify("correct horse", *again));
}

TEST(PasswordTest, EmptyAndBinaryPasswordsRoundTrip) {
  // The bytes go to bcrypt as they are, with no UTF-8 check, and an empty password is accepted
  // like any other.
  for (const std::string& pw :
       {std::string(), std::string("\xff\xfe invalid utf-8 \xc3"), std::string("h\xc3\xa9llo")}) {
    auto h = hash(pw);
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_TRUE(verify(pw, *h));
    // The added character counts only because these passwords are far below 72 bytes.
    EXPECT_FALSE(verify(pw + "x", *h));
  }
}

TEST(PasswordTest, OnlyTheFirst72BytesCount) {
  const std::string prefix(72, 'p');
  auto h = hash(prefix + "first tail");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_TRUE(verify(prefix + "another tail", *h));
  EXPECT_TRUE(verify(prefix, *h));
  // 71 bytes fall short of the limit, so the missing last byte changes the result.
  EXPECT_FALSE(verify(prefix.substr(0, 71), *h));

  // Far longer than libxcrypt takes at all: cut first, so it still works.
  const std::string huge(4096, 'q');
  auto hh = hash(huge);
  ASSERT_TRUE(hh) << hh.error().message;
  EXPECT_TRUE(verify(huge, *hh));
  EXPECT_TRUE(verify(std::string(72, 'q'), *hh));
}

TEST(PasswordTest, NulByteIsRefusedNotTruncated) {
  // The explicit length, 6 + 1 + 8 = 15, keeps the bytes after the NUL; without it the string
  // would end at "secret".
  const std::string with_nul("secret\0anything", 15);
  auto h = hash(with_nul);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "password contains a NUL byte");

  auto plain = hash("secret");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(verify(with_nul, *plain));  // would match if bcrypt saw a C string
  // A NUL past byte 72 is outside what bcrypt uses, like any other byte there.
  const std::string long_nul = std::string(72, 'a') + std::string("\0b", 2);
  // The NUL is at offset 72, the first byte cut off, so what gets hashed is 72 times 'a'.
  auto hl = hash(long_nul);
  ASSERT_TRUE(hl);
  EXPECT_TRUE(verify(std::string(72, 'a'), *hl));
}

TEST(PasswordTest, StoredHashesOfOtherVersionsAndCostsVerify) {
  struct Case {
    const char* prefix;
    int cost;
  };
  // Each cost step doubles the work, so cost 4 takes 1/256 of the time of cost 12.
  for (const Case c : {Case{"$2a$", 10}, Case{"$2y$", 10}, Case{"$2b$", 10}, Case{"$2b$", 4}}) {
    const std::string stored = foreign_hash("pa55word", c.prefix, c.cost);
    ASSERT_EQ(stored.size(), 60u) << c.prefix;
    EXPECT_TRUE(verify("pa55word", stored)) << stored;
    EXPECT_FALSE(verify("pa55wore", stored)) << stored;
  }
  // $2x$ is accepted as a version; for ASCII passwords it agrees with $2a$.
  std::string x = foreign_hash("pa55word", "$2a$", 4);
  x[2] = 'x';
  EXPECT_TRUE(verify("pa55word", x));
}

TEST(PasswordTest, MalformedStoredTextsNeverVerify) {
  const std::string good = foreign_hash("pw", "$2b$", 4);
  ASSERT_TRUE(verify("pw", good));
  // Copies the valid hash and changes one character, so each such case has a single defect. The
  // cost digits are at positions 4 and 5.
  auto with = [&](std::size_t pos, char c) {
    std::string s = good;
    s[pos] = c;
    return s;
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"truncated", good.substr(0, 59)},
      {"one too long", good + "a"},
      {"unknown version", with(2, 'c')},
      {"version 1", "$1$" + good.substr(3)},
      {"non-numeric cost", with(4, 'x')},
      {"cost 03", with(4, '0').replace(5, 1, "3")},
      {"cost 32", with(4, '3').replace(5, 1, "2")},
      {"missing separator", with(6, 'x')},
      {"bad base64", with(20, '!')},
      {"hash part changed", with(59, good[59] == 'a' ? 'b' : 'a')},
      {"md5 crypt", "$1$saltsalt$abcdefghijklmnopqrstuv"},
      {"nul inside", std::string(good).replace(30, 1, std::string(1, '\0'))},
  };
  for (const auto& [name, stored] : cases) {
    // Well-formed texts are allowed to pass the shape check as long as they do not verify: "hash
    // part changed" is still valid base64 and fails only in the comparison. The NUL case already
    // fails on shape, since the view keeps its full length and NUL is outside the alphabet.
    EXPECT_FALSE(is_bcrypt_hash(stored) && verify("pw", stored)) << name;
    EXPECT_FALSE(verify("pw", stored)) << name;
  }
}

TEST(PasswordTest, DummyHashIsComputedOnceAndUsable) {
  // Sized beforehand, so each thread writes its own element and no lock is needed.
  std::vector<const std::string*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &dummy_hash(); });
  for (auto& t : threads) t.join();
  // Equal addresses show that all callers got the same object, not merely equal text.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(dummy_hash().substr(0, 7), "$2b$12$");
  // This literal must stay equal to kPlaceholder in password.cpp.
  EXPECT_TRUE(verify("uniform-delay-filler-for-logins", dummy_hash()));
  EXPECT_FALSE(verify("", dummy_hash()));
}

TEST(PasswordTest, AsyncFormsRunOnTheBlockingPool) {
  store::BlockingPool pool(1);
  // The literal becomes a by-value parameter, so the coroutine owns the password while it is
  // suspended.
  auto h = sync(hash_async(pool, "async pw"));
  ASSERT_TRUE(h);
  EXPECT_TRUE(sync(verify_async(pool, "async pw", *h)));
  EXPECT_FALSE(sync(verify_async(pool, "other", *h)));
}

}  // namespace
}  // namespace quillbeck::auth::password
