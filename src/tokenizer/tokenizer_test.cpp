/*
 * Checks the choice of encoding, the counts of fixed texts, the shared cache, failed builds,
 * concurrent use and very long inputs. The tests of the cache and of failed builds pass the handle
 * a builder of their own, which counts its calls or fails on demand, and compare the cache size
 * between calls, so the order of their statements matters. The expected counts are tied to the
 * published encodings.
 */
#include "tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillbeck::tokenizer {
namespace {

// The edge cases pin down the prefix rule: gpt-4O misses the gpt-4o prefix by case but still
// matches gpt-4, while gpt-35-turbo lacks the dot and a leading space spoils the match, so both
// fall to the default.
TEST(TokenizerTest, EncodingByModelPrefix) {
  const struct {
    std::string_view model;
    std::string_view encoding;
  } cases[] = {
      {"gpt-4o", "o200k_base"},         {"gpt-4o-mini", "o200k_base"},
      {"o1-preview", "o200k_base"},     {"o1", "o200k_base"},
      {"o3-mini", "o200k_base"},        {"o3", "o200k_base"},
      {"gpt-4", "cl100k_base"},         {"gpt-4-turbo", "cl100k_base"},
      {"gpt-4.1", "cl100k_base"},       {"gpt-4.1-mini", "cl100k_base"},
      {"gpt-3.5-turbo", "cl100k_base"}, {"gpt-35-turbo", "o200k_base"},
      {"o4-mini", "o200k_base"},        {"", "o200k_base"},
      {"claude-3-opus", "o200k_base"},  {"GPT-4", "o200k_base"},
      {"gpt-4O", "cl100k_base"},        {" gpt-4", "o200k_base"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenizerHandle::encoding_for_model(c.model), c.encoding) << c.model;
  }
}

// Counts given by the reference tokenizer for the same texts.
TEST(TokenizerTest, CountsMatchThePublishedEncodings) {
  const struct {
    // Some literals below are split because a hex escape takes in every hex digit after it:
    // without the break, \xff followed by def would be read as one oversized escape.
    std::string text;
    std::size_t o200k;
    std::size_t cl100k;
  } cases[] = {
      {"", 0, 0},
      {"hello world", 2, 2},
      {"Hello, World!", 4, 4},
      {"<|endoftext|>", 1, 1},
      {"a<|endoftext|>b", 3, 3},
      {"  <|endoftext|>  ", 3, 3},
      {"<|endofprompt|>", 1, 1},
      // Special tokens of cl100k_base only: ordinary text under o200k_base.
      {"<|fim_prefix|>x<|fim_suffix|>", 13, 3},
      {"<|endoftext", 5, 5},
      {"don't DON'T they'll I'M we'RE", 8, 10},
      {"'s'S'\xc5\xbf", 4, 5},
      {"    indented\n\tcode();\r\n\r\n", 6, 6},
      {"1234567890", 4, 4},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3"
       "\x83"
       "\x88",
       6, 8},
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 "
       "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
       11, 18},
      {"na\xc3\xafve cafe\xcc\x81", 5, 5},
      {"\xc2\xa0\xe3\x80\x80\xc2\x85 x", 5, 5},
      {std::string(4000, 'a'), 500, 500},
      {std::string(4000, ' '), 32, 32},
      {std::string(100, '1'), 34, 34},
      // Not UTF-8: each maximal ill-formed sequence counts as U+FFFD.
      {"\xff", 1, 1},
      {"abc\xff"
       "def",
       3, 3},
      {"\xe2\x82", 1, 1},
      {"\xed\xa0\x80", 1, 1},
      {"\xf0\x9f\x98 x", 2, 2},
      {"\xc0\xaf", 1, 1},
  };
  // One handle serves all cases, so each encoder is built for the first case and taken from the
  // cache afterwards.
  TokenizerHandle handle;
  for (const auto& c : cases) {
    const auto o = handle.count_tokens("gpt-4o", c.text);
    const auto cl = handle.count_tokens("gpt-4", c.text);
    ASSERT_TRUE(o && cl);
    EXPECT_EQ(*o, c.o200k) << "o200k_base: " << c.text.substr(0, 60);
    EXPECT_EQ(*cl, c.cl100k) << "cl100k_base: " << c.text.substr(0, 60);
  }
}

TEST(TokenizerTest, EncodersAreBuiltOnceAndSharedByClones) {
  // The counter sits behind a shared_ptr because the lambda is moved into the handle, while the
  // test still has to read the same count.
  auto builds = std::make_shared<std::atomic<int>>(0);
  TokenizerHandle handle([builds](std::string_view name) {
    ++*builds;
    return TokenizerHandle::Encoder::published(name);
  });
  EXPECT_EQ(handle.cached_encoders(), 0u);
  ASSERT_EQ(*handle.count_tokens("gpt-4o", "hello world"), 2u);
  EXPECT_EQ(*builds, 1);
  EXPECT_EQ(handle.cached_encoders(), 1u);

  const TokenizerHandle clone = handle;
  // o3-mini maps to o200k_base, which the original handle has already built; the cache is keyed by
  // encoding, not by model, so no build follows.
  ASSERT_EQ(*clone.count_tokens("o3-mini", "hello world"), 2u);
  EXPECT_EQ(*builds, 1);
  ASSERT_EQ(*clone.count_tokens("gpt-3.5-turbo", "hello world"), 2u);
  EXPECT_EQ(*builds, 2);
  // The clone built cl100k_base, and the original finds it: sharing works in both directions.
  ASSERT_EQ(*handle.count_tokens("gpt-4", "hello"), 1u);
  EXPECT_EQ(*builds, 2);
  EXPECT_EQ(handle.cached_encoders(), 2u);

  // A separate handle has its own cache.
  TokenizerHandle other([builds](std::string_view name) {
    ++*builds;
    return TokenizerHandle::Encoder::published(name);
  });
  ASSERT_TRUE(other.count_tokens("gpt-4o", "x"));
  // The third build shows that the new handle did not see the o200k_base encoder in the first
  // one's cache.
  EXPECT_EQ(*builds, 3);
}

// Makes the builder fail once and then succeed on the same handle, which works only if the failure
// left nothing in the cache.
TEST(TokenizerTest, BuildFailureIsAnErrorAndIsNotCached) {
  auto fail = std::make_shared<std::atomic<bool>>(true);
  TokenizerHandle handle(
      [fail](std::string_view name)
          -> core::Result<std::shared_ptr<const TokenizerHandle::Encoder>, std::string> {
        if (*fail) return core::Err{"cannot build " + std::string(name)};
        return TokenizerHandle::Encoder::published(name);
      });
  const auto r = handle.count_tokens("gpt-4o", "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cannot build o200k_base");
  EXPECT_EQ(handle.cached_encoders(), 0u);
  *fail = false;
  const auto again = handle.count_tokens("gpt-4o", "hello");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1u);
}

TEST(TokenizerTest, PublishedEncodingsBuildAndUnknownNamesDoNot) {
  for (const char* name : {"o200k_base", "cl100k_base"}) {
    const auto enc = bpe::BpeEncoder::published(name);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ((*enc)->name(), name);
  }
  EXPECT_EQ((*bpe::BpeEncoder::published("o200k_base"))->vocabulary_size(), 200000u);
  EXPECT_EQ((*bpe::BpeEncoder::published("cl100k_base"))->vocabulary_size(), 100261u);
  const auto unknown = bpe::BpeEncoder::published("p50k_base");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown encoding p50k_base");
}

TEST(TokenizerTest, ConcurrentCountsOnClonesAgree) {
  TokenizerHandle handle;
  const std::string text = "The quick brown fox. \xe6\x97\xa5\xe6\x9c\xac <|endoftext|> 12345 ";
  // The expected counts come from separate handles, which leaves the cache of handle empty until
  // the threads start and lets them miss together.
  const std::size_t want_o200k = *TokenizerHandle().count_tokens("gpt-4o", text);
  const std::size_t want_cl100k = *TokenizerHandle().count_tokens("gpt-4", text);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread owns a clone but refers to text and wrong, so both must live until the joins
    // below.
    threads.emplace_back([clone = handle, &text, &wrong, t, want_o200k, want_cl100k] {
      for (int i = 0; i < 50; ++i) {
        // Even threads begin with o200k_base and odd ones with cl100k_base, so both encoders are
        // in demand from the start.
        const bool o200k = (t + i) % 2 == 0;
        const auto r = clone.count_tokens(o200k ? "gpt-4o" : "gpt-4", text);
        if (!r || *r != (o200k ? want_o200k : want_cl100k)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  // Threads that miss together may build an encoder more than once, but insertion by name still
  // leaves one entry for each encoding.
  EXPECT_EQ(handle.cached_encoders(), 2u);
}

// Megabyte-long pieces must not take quadratic time; their counts follow the repetition.
TEST(TokenizerTest, LongRepeatedInputsAreCounted) {
  TokenizerHandle handle;
  const std::size_t mib = 1u << 20;
  std::string emoji;
  while (emoji.size() < mib) emoji += "\xf0\x9f\x98\x80";
  // Eight letters a make one token, so 1048576 bytes give 131072. Each emoji is four bytes and one
  // token, giving 262144. Digits go in groups of three with the last group possibly shorter, hence
  // the rounding up: (1048576 + 2) / 3 = 349526.
  const struct {
    std::string text;
    std::size_t o200k;
  } cases[] = {
      {std::string(mib, 'a'), mib / 8},
      {emoji, mib / 4},
      {std::string(mib, '1'), (mib + 2) / 3},
  };
  for (const auto& c : cases) {
    const auto r = handle.count_tokens("gpt-4o", c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.o200k) << c.text.substr(0, 8);
  }
  // Spaces, newlines and invalid bytes: finishing is the point; the counts are plausible.
  for (const std::string& text :
       {std::string(mib, ' '), std::string(mib, '\n'), std::string(mib, '\xff')}) {
    const auto r = handle.count_tokens("gpt-4", text);
    ASSERT_TRUE(r);
    EXPECT_GT(*r, 0u);
    EXPECT_LE(*r, text.size());
  }
}

}  // namespace
}  // namespace quillbeck::tokenizer
