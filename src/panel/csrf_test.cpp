// CSRF tokens: shape, lifetime on a hand-moved clock, exact comparison, no consumption, and
// tokens that were never issued by this store (altered, forged, from another store).
#include "panel/csrf.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quillbeck::panel {
namespace {

TEST(CsrfStoreTest, TokensLiveTheirLifetimeAndAreNotConsumed) {
  auto now = CsrfStore::Clock::now();
  CsrfStore store(60, [&] { return now; });
  auto a = store.issue();
  auto b = store.issue();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_TRUE(store.verify(*a));
  EXPECT_TRUE(store.verify(*a));  // never consumed
  std::string other_case = *a;
  for (auto& c : other_case) c = std::isupper(c) ? std::tolower(c) : std::toupper(c);
  if (other_case != *a) EXPECT_FALSE(store.verify(other_case));
  EXPECT_FALSE(store.verify(""));

  now += std::chrono::seconds(59);
  EXPECT_TRUE(store.verify(*b));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(store.verify(*b));
}

TEST(CsrfStoreTest, OnlyTokensOfThisStoreUnalteredPass) {
  auto now = CsrfStore::Clock::now();
  CsrfStore store(
      60, [&] { return now; }, "cookie secret");
  CsrfStore other(
      60, [&] { return now; }, "cookie secret");  // another start of the daemon
  auto t = store.issue();
  ASSERT_TRUE(t);
  EXPECT_FALSE(other.verify(*t));
  // Any one character changed to another of the alphabet breaks the token.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < t->size(); ++i) {
    std::string bad = *t;
    bad[i] = alphabet[(alphabet.find(bad[i]) + 16) % 64];
    EXPECT_FALSE(store.verify(bad)) << i;
  }
  for (const std::string& bad :
       {*t + "A", t->substr(1), std::string(43, 'A'), std::string(43, '_'), std::string(43, '=')}) {
    EXPECT_FALSE(store.verify(bad)) << bad;
  }
  EXPECT_TRUE(store.verify(*t));
}

TEST(CsrfStoreTest, ZeroLifetimeRefusesEverything) {
  CsrfStore store(0);
  auto t = store.issue();
  ASSERT_TRUE(t);
  EXPECT_FALSE(store.verify(*t));
}

TEST(CsrfStoreTest, HugeLifetimeDoesNotOverflow) {
  CsrfStore store(UINT64_MAX);
  auto t = store.issue();
  ASSERT_TRUE(t);
  EXPECT_TRUE(store.verify(*t));
}

}  // namespace
}  // namespace quillbeck::panel
