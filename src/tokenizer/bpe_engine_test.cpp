// The byte-pair engine: merges, vocabulary blobs, the pre-tokenizer's pieces and the character
// classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tokenizer/bpe_embedded.hpp"
#include "tokenizer/bpe_encoder.hpp"
#include "tokenizer/bpe_pretokenize.hpp"
#include "tokenizer/bpe_unicode.hpp"

namespace quillbeck::tokenizer::bpe {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A vocabulary blob: every single byte but `missing` (ranks 0-255), then the given tokens in rank
// order.
std::string make_blob(const std::vector<std::string>& extra,
                      const std::vector<std::string>& specials, std::uint32_t split = 1,
                      int missing = -1) {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) {
    if (b != missing) tokens.emplace_back(1, static_cast<char>(b));
  }
  tokens.insert(tokens.end(), extra.begin(), extra.end());
  std::string blob = "QBBPE001";
  std::size_t total = 0;
  for (const auto& t : tokens) total += t.size();
  put_u32(blob, split);
  put_u32(blob, static_cast<std::uint32_t>(tokens.size()));
  put_u32(blob, static_cast<std::uint32_t>(total));
  put_u32(blob, static_cast<std::uint32_t>(specials.size()));
  for (const auto& t : tokens) blob.push_back(static_cast<char>(t.size()));
  for (const auto& t : tokens) blob += t;
  std::uint32_t rank = static_cast<std::uint32_t>(tokens.size());
  for (const auto& s : specials) {
    put_u32(blob, rank++);
    put_u32(blob, static_cast<std::uint32_t>(s.size()));
    blob += s;
  }
  return blob;
}

// `n` letters drawn from `alphabet`.
std::string random_letters(std::mt19937& rng, const std::string& alphabet, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
  return s;
}

// Between 10 and 69 distinct texts of 2 to `longest` letters of `alphabet`, for a random vocabulary.
std::vector<std::string> random_vocab(std::mt19937& rng, const std::string& alphabet,
                                      std::size_t longest) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  const int wanted = 10 + static_cast<int>(rng() % 60);
  while (static_cast<int>(out.size()) < wanted) {
    std::string t = random_letters(rng, alphabet, 2 + rng() % (longest - 1));
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

std::shared_ptr<const BpeEncoder> make_encoder(const std::string& blob) {
  auto r = BpeEncoder::from_blob("test", reinterpret_cast<const unsigned char*>(blob.data()),
                                 blob.size());
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : nullptr;
}

// Ranks: "aa" 256, "ab" 257, "aaab" 258. In "aaab" the two "aa" pairs tie; merging the leftmost
// first gives aa|a|b -> aa|ab -> aaab, the rightmost first a|aa|b, which is stuck.
TEST(BpeEngineTest, MergesLowestRankLeftmostFirst) {
  const std::string blob = make_blob({"aa", "ab", "aaab"}, {"<|end|>"});
  const auto enc = make_encoder(blob);
  ASSERT_TRUE(enc);
  const struct {
    std::string text;
    std::size_t tokens;
  } cases[] = {
      {"", 0},          {"a", 1}, {"aaab", 1},  // the piece is a token itself
      {"aaabx", 2},                             // aaab|x
      {"baaa", 3},                              // b|aa|a
      {"aaabaaab", 2},                          // two aaab
      {"aaa bbb", 6},                           // aa|a, " "|b|b|b: pieces are merged separately
      {"a<|end|>a", 3},                         // the special token is one token and cuts the text
      {"<|end|", 6},                            // not a special token
      {"<|<|end|>", 3},                         // <|, then the special token
  };
  for (const auto& c : cases) EXPECT_EQ(enc->count(c.text), c.tokens) << c.text;

  // Pieces longer than 64 bytes take the priority-queue merge; it must agree with the plain one.
  std::string long_piece;
  for (int i = 0; i < 40; ++i) long_piece += "aaab";
  EXPECT_EQ(enc->count(long_piece + "x"), 41u);
  EXPECT_EQ(enc->count(std::string(201, 'a')), 101u);
  EXPECT_EQ(enc->count(std::string(7, 'a')), 4u);
}

// Ranks over a vocabulary held by the caller: every single byte (ranks 0-255), then `extra`.
struct OwnedRanks {
  std::vector<unsigned char> lengths;
  std::string bytes;
  std::optional<BpeRanks> ranks;

  explicit OwnedRanks(const std::vector<std::string>& extra) {
    for (int b = 0; b < 256; ++b) {
      lengths.push_back(1);
      bytes.push_back(static_cast<char>(b));
    }
    for (const auto& t : extra) {
      lengths.push_back(static_cast<unsigned char>(t.size()));
      bytes += t;
    }
    auto r = BpeRanks::build(lengths.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<std::uint32_t>(lengths.size()), bytes.size());
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (r) ranks.emplace(std::move(*r));
  }
};

// The ranks of a published encoding, read from its embedded blob (header: magic, split rules,
// token count, byte count, special count; then the lengths and the bytes).
BpeRanks published_ranks(std::string_view name) {
  const EmbeddedBlob blob = embedded_vocabulary(name);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | blob.data[at + i];
    return v;
  };
  const std::uint32_t tokens = u32(12), total = u32(16);
  auto r = BpeRanks::build(blob.data + 24, blob.data + 24 + tokens, tokens, total);
  EXPECT_TRUE(r);
  return std::move(*r);
}

// The long-piece merge must give what the plain merge gives, piece by piece. Random vocabularies
// over a few letters, with ranks in random order, produce the awkward cases: ties, a merge that
// forms a pair ranking below the one just merged, tokens reachable by several merge paths.
TEST(BpeEngineTest, LongMergeAgreesWithPlainMerge) {
  std::mt19937 rng(20240501);
  auto random_text = [&](const std::string& alphabet, std::size_t n) {
    return random_letters(rng, alphabet, n);
  };
  auto check = [&](const BpeRanks& ranks, const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    ASSERT_EQ(ranks.merge_long(p, text.size()), ranks.merge_short(p, text.size())) << text;
  };
  for (int vocab = 0; vocab < 40; ++vocab) {
    const std::string alphabet = vocab % 2 == 0 ? "ab" : "abc ";
    const std::vector<std::string> extra = random_vocab(rng, alphabet, 8);
    OwnedRanks owned(extra);
    ASSERT_TRUE(owned.ranks);
    for (int i = 0; i < 100; ++i) {
      check(*owned.ranks, random_text(alphabet, 2 + rng() % (BpeRanks::kShortPiece - 1)));
    }
  }
  // The published ranks, on the kinds of text that make long pieces.
  for (const char* name : {"o200k_base", "cl100k_base"}) {
    const BpeRanks ranks = published_ranks(name);
    for (const std::string& alphabet :
         {std::string("a"), std::string("ab"), std::string(" \n"), std::string("\xef\xbf\xbd"),
          std::string("0123456789"), std::string("e ta\n")}) {
      for (int i = 0; i < 200; ++i) {
        check(ranks, random_text(alphabet, 2 + rng() % (BpeRanks::kShortPiece - 1)));
      }
    }
    // Runs of one repeated unit of every length up to the short limit.
    for (std::string_view unit : {"a", " ", "\n", "\xef\xbf\xbd", "ab", "12"}) {
      std::string text;
      while (text.size() + unit.size() <= BpeRanks::kShortPiece) {
        text += unit;
        if (text.size() >= 2) check(ranks, text);
      }
    }
  }
}

// The plain merge without merge_short's length limit, in the most direct (quadratic) form: the
// reference for long pieces.
std::size_t reference_merge(const BpeRanks& ranks, const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<std::size_t> start;
  for (std::size_t i = 0; i <= text.size(); ++i) start.push_back(i);
  auto pair = [&](std::size_t i) {
    return i + 2 < start.size() ? ranks.rank(p + start[i], start[i + 2] - start[i])
                                : BpeRanks::kNoRank;
  };
  std::vector<std::uint32_t> rk;
  for (std::size_t i = 0; i + 1 < start.size(); ++i) rk.push_back(pair(i));
  for (;;) {
    const auto best = std::min_element(rk.begin(), rk.end());
    if (best == rk.end() || *best == BpeRanks::kNoRank) break;
    const auto at = static_cast<std::size_t>(best - rk.begin());
    start.erase(start.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    rk.erase(rk.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    rk[at] = pair(at);
    if (at > 0) rk[at - 1] = pair(at - 1);
  }
  return start.size() - 1;
}

// Long pieces: both long merges against the reference, on runs of one repeated unit of many
// lengths (where merge_long sweeps) and on random text (where it hands over to the buckets).
TEST(BpeEngineTest, LongMergesAgreeWithReferenceMerge) {
  std::mt19937 rng(20240502);
  auto random_text = [&](const std::string& alphabet, std::size_t n) {
    return random_letters(rng, alphabet, n);
  };
  auto check = [&](const BpeRanks& ranks, const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t want = reference_merge(ranks, text);
    ASSERT_EQ(ranks.merge_long(p, text.size()), want) << text.size() << " " << text.substr(0, 12);
    ASSERT_EQ(ranks.merge_buckets(p, text.size()), want) << text.size();
  };
  auto runs = [&](const BpeRanks& ranks, std::string_view unit, std::size_t max) {
    std::string text(unit);
    while (text.size() <= max) {
      check(ranks, text);
      text += unit;
    }
  };
  for (int vocab = 0; vocab < 30; ++vocab) {
    const std::string alphabet = vocab % 2 == 0 ? "ab" : "abc";
    const std::vector<std::string> extra = random_vocab(rng, alphabet, 10);
    OwnedRanks owned(extra);
    ASSERT_TRUE(owned.ranks);
    for (std::string_view unit : {"a", "ab", "aab", "abc", "abba"}) runs(*owned.ranks, unit, 300);
    for (int i = 0; i < 20; ++i) check(*owned.ranks, random_text(alphabet, 65 + rng() % 400));
    // Mostly one unit, with a few others mixed in.
    for (int i = 0; i < 20; ++i) {
      std::string text = random_text("a", 65 + rng() % 400);
      for (int j = 0; j < 3; ++j) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
      check(*owned.ranks, text);
    }
  }
  for (const char* name : {"o200k_base", "cl100k_base"}) {
    const BpeRanks ranks = published_ranks(name);
    for (std::string_view unit : {"a", " ", "\n", "\xef\xbf\xbd", "ab", "12", "\r\n", " a", "=",
                                  "\xf0\x9f\x98\x80", "\t", "-"}) {
      runs(ranks, unit, 400);
      for (std::size_t n = 401; n < 2000; n += 1 + rng() % 97) {
        std::string text;
        while (text.size() < n) text += unit;
        check(ranks, text);
      }
    }
    for (const std::string& alphabet :
         {std::string("e ta\n"), std::string("aaaab"), std::string("  \n")}) {
      for (int i = 0; i < 20; ++i) check(ranks, random_text(alphabet, 65 + rng() % 1500));
    }
  }
}

// Runs long enough for merge_long to skip through repeated blocks, with other text around them,
// against merge_buckets (held against the reference above on shorter pieces).
TEST(BpeEngineTest, RepeatedRunsAgreeWithBucketMerge) {
  std::mt19937 rng(20240503);
  auto check = [&](const BpeRanks& ranks, const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    ASSERT_EQ(ranks.merge_long(p, text.size()), ranks.merge_buckets(p, text.size()))
        << text.size() << " " << text.substr(0, 12);
  };
  auto runs = [&](const BpeRanks& ranks, std::string_view unit, std::string_view head,
                  std::string_view tail) {
    for (std::size_t n = 2000; n < 24000; n += 1 + rng() % 3000) {
      std::string text(head);
      while (text.size() < n) text += unit;
      check(ranks, text + std::string(tail));
    }
  };
  for (int vocab = 0; vocab < 12; ++vocab) {
    const std::string alphabet = vocab % 2 == 0 ? "ab" : "abc";
    const std::vector<std::string> extra = random_vocab(rng, alphabet, 10);
    OwnedRanks owned(extra);
    ASSERT_TRUE(owned.ranks);
    for (std::string_view unit : {"a", "ab", "aab", "abc", "abba", "aaaaaab", "abaabaaab"}) {
      runs(*owned.ranks, unit, "", "");
      runs(*owned.ranks, unit, "b", "ba");
    }
  }
  // Longer tokens ranking below shorter ones: one sweep builds a^len from "aa" on, so the sweep's
  // state repeats every len parts, a period that need not divide a block.
  for (std::size_t len : {9, 11, 13, 16}) {
    std::vector<std::string> extra;
    for (std::size_t n = len; n >= 2; --n) extra.push_back(std::string(n, 'a'));
    extra.push_back("ab");
    OwnedRanks owned(extra);
    ASSERT_TRUE(owned.ranks);
    for (std::string_view unit : {"a", "aab", "aaaaaaaab"}) runs(*owned.ranks, unit, "b", "");
  }
  for (const char* name : {"o200k_base", "cl100k_base"}) {
    const BpeRanks ranks = published_ranks(name);
    for (std::string_view unit : {"a", " ", "\n", "\xef\xbf\xbd", "ab", "12", "\r\n", " a", "=",
                                  "\xf0\x9f\x98\x80", "\t", "-", "abcdefg", "ab ab  "}) {
      runs(ranks, unit, "", "");
      runs(ranks, unit, " ", "x");
    }
  }
}

TEST(BpeEngineTest, MalformedBlobsAreRejected) {
  const std::string good = make_blob({"ab"}, {"<|end|>"});
  std::string duplicate = make_blob({"ab", "ab"}, {"<|end|>"});
  std::string bad_special = make_blob({"ab"}, {"end"});
  std::string bad_split = make_blob({"ab"}, {"<|end|>"}, 7);
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string no_byte = make_blob({"ab"}, {"<|end|>"}, 1, 'A');
  const struct {
    std::string name;
    std::string blob;
    std::string error;
  } cases[] = {
      {"empty", "", "tokenizer vocabulary test is not a vocabulary blob"},
      {"magic", bad_magic, "tokenizer vocabulary test is not a vocabulary blob"},
      {"header", good.substr(0, 12), "tokenizer vocabulary test is truncated"},
      {"tokens", good.substr(0, 300), "tokenizer vocabulary test is truncated"},
      {"specials", good.substr(0, good.size() - 3), "tokenizer vocabulary test is truncated"},
      {"trailing", good + "x", "tokenizer vocabulary test has trailing bytes"},
      {"duplicate", duplicate, "tokenizer vocabulary test: token 257 is repeated"},
      {"special", bad_special,
       "tokenizer vocabulary test has a special token that does not start with <|"},
      {"split", bad_split, "tokenizer vocabulary test has unknown split rules 7"},
      {"byte", no_byte, "tokenizer vocabulary test: byte 65 has no token"},
  };
  for (const auto& c : cases) {
    const auto r = BpeEncoder::from_blob(
        "test", reinterpret_cast<const unsigned char*>(c.blob.data()), c.blob.size());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_TRUE(BpeEncoder::from_blob("test", reinterpret_cast<const unsigned char*>(good.data()),
                                    good.size()));
}

std::vector<std::string> pieces(SplitRules rules, const std::string& text) {
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = next_piece(rules, p, pos, text.size());
    EXPECT_GT(end, pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

using Pieces = std::vector<std::string>;

TEST(BpeEngineTest, Cl100kPieces) {
  const struct {
    std::string text;
    Pieces want;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"don't", {"don", "'t"}},
      {"'sup", {"'s", "up"}},
      {"I'LL", {"I", "'LL"}},
      {"12345", {"123", "45"}},
      {" 42", {" ", "42"}},
      {"a  b", {"a", " ", " b"}},
      {"x   \n\n  y", {"x", "   \n\n", " ", " y"}},
      {"end  ", {"end", "  "}},
      {"\tfoo", {"\tfoo"}},
      {" !!\n\n", {" !!\n\n"}},
      {"(x)", {"(x", ")"}},
      {"caf\xc3\xa9", {"caf\xc3\xa9"}},
      {"e\xcc\x81t\xc3\xa9", {"e", "\xcc\x81t\xc3\xa9"}},  // a mark is no letter here
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(SplitRules::kCl100k, c.text), c.want) << c.text;
}

TEST(BpeEngineTest, O200kPieces) {
  const struct {
    std::string text;
    Pieces want;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"helloWorld", {"hello", "World"}},
      {"HELLOworld", {"HELLOworld"}},
      {"HELLO world", {"HELLO", " world"}},
      {"don't", {"don't"}},
      {"DON'T", {"DON'T"}},
      {"'sup", {"'sup"}},
      {"12345", {"123", "45"}},
      {"a//b\n", {"a", "//", "b", "\n"}},
      {"x !/\n/y", {"x", " !/\n/", "y"}},
      {"e\xcc\x81t\xc3\xa9", {"e\xcc\x81t\xc3\xa9"}},  // marks continue words
      {"\xc7\x85ungla", {"\xc7\x85ungla"}},            // a title-case letter starts a word
      {"ABC\xcc\x81", {"ABC\xcc\x81"}},
      {"x   \n\n  y", {"x", "   \n\n", " ", " y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(SplitRules::kO200k, c.text), c.want) << c.text;
}

TEST(BpeEngineTest, CharacterClasses) {
  const struct {
    std::uint32_t cp;
    CharClass cls;
  } cases[] = {
      {'a', CharClass::kLower},      {'Z', CharClass::kUpper},      {'\n', CharClass::kCrLf},
      {'\r', CharClass::kCrLf},      {'\t', CharClass::kSpace},     {0x85, CharClass::kSpace},
      {0xa0, CharClass::kSpace},     {0x3000, CharClass::kSpace},   {0xfeff, CharClass::kOther},
      {0x200b, CharClass::kOther},   {0x01c5, CharClass::kUpper},   {0x02b0, CharClass::kLetter},
      {0x4e2d, CharClass::kLetter},  {0x0301, CharClass::kMark},    {'7', CharClass::kNumber},
      {0x2167, CharClass::kNumber},  {0x00b2, CharClass::kNumber},  {'!', CharClass::kOther},
      {0x1f600, CharClass::kOther},  {0x10ffff, CharClass::kOther}, {0x110000, CharClass::kOther},
      {0x10d4a, CharClass::kLetter},  // Garay, assigned in Unicode 16.0
      {0x323b0, CharClass::kOther},   // assigned only after Unicode 16.0
  };
  for (const auto& c : cases) EXPECT_EQ(class_of(c.cp), c.cls) << std::hex << c.cp;
}

}  // namespace
}  // namespace quillbeck::tokenizer::bpe
