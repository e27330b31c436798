/*
 * Pins down how prices are found, turned into cents, read from TOML and swapped while in use.
 * Lookup cases run against either the built-in table or a small operator table whose prices differ
 * from the built-in ones, so the price found shows which table answered. The cents cases settle
 * rounding and saturation for plain usage, then for prompts with cached parts, and check that both
 * calculations agree when no part is cached. Parsing is driven by literal text, by files on disk
 * and by randomly damaged input. The handle test shows that a table already handed out survives a
 * swap.
 */
#include "config/pricing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

#include "config/pricing_handle.hpp"

namespace quillbeck::config {
namespace {

namespace fs = std::filesystem;

// Changing a built-in price or moving a row must be matched here. The position of a prefix row
// matters because lookup takes the first prefix that fits, not the longest.
TEST(PricingDefaults, FourteenBuiltInRowsInOrder) {
  const auto& t = default_pricing_table();
  const std::vector<ModelPrice> expected = {
      {"openai", "gpt-4o", 250, 1000},
      {"openai", "gpt-4o-mini", 15, 60},
      {"openai", "gpt-4.1", 200, 800},
      {"openai", "gpt-4.1-mini", 40, 160},
      {"openai", "gpt-4.1-nano", 10, 40},
      {"openai", "o3", 200, 800},
      {"openai", "o3-mini", 110, 440},
      {"openai", "o4-mini", 55, 220},
      {"openai", "gpt-4o*", 250, 1000},
      {"openai", "gpt-4.1*", 200, 800},
      {"anthropic", "claude-opus-4-*", 500, 2500},
      {"anthropic", "claude-sonnet-4-*", 300, 1500},
      {"anthropic", "claude-haiku-4-*", 100, 500},
      {"anthropic", "claude-3-5-sonnet-*", 300, 1500},
  };
  EXPECT_EQ(t.model, expected);
  // The static factory and the shared built-in table must hold equal rows, so callers may use
  // either.
  EXPECT_EQ(PricingTable::defaults(), t);
}

// Which row prices (provider, model) and at what prices; an empty name means no row.
struct LookupCase {
  const char* name;
  std::vector<ModelPrice> operator_rows;  // empty: the built-in table itself
  const char* provider;
  const char* model;
  const char* row_name;
  std::int64_t in, out;
};

// Adds nothing to the gtest base; it only ties LookupCase to the TEST_P below.
class PricingLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(PricingLookup, FindsTheRightRow) {
  const auto& tc = GetParam();
  PricingTable table{tc.operator_rows};
  // An empty operator list selects the built-in table directly, so those cases test its own rows
  // and not the fallback from an empty table. The local table stays in scope until the end, which
  // keeps a row pointer into it valid for the checks.
  const PricingTable& t = tc.operator_rows.empty() ? default_pricing_table() : table;
  const ModelPrice* row = t.lookup(tc.provider, tc.model);
  if (std::string(tc.row_name).empty()) {
    // gtest evaluates the streamed text only when the check fails, and then row is not null, so
    // reading row->name does not dereference a null pointer.
    EXPECT_EQ(row, nullptr) << row->name;
    return;
  }
  // ASSERT leaves the test here on null; EXPECT would go on to the dereferences below.
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->name, tc.row_name);
  EXPECT_EQ(row->input_cents_per_1m, tc.in);
  EXPECT_EQ(row->output_cents_per_1m, tc.out);
}

// Prices 1 and 2 stand apart from the built-in 250 and 1000 for the same prefix, so a result shows
// whether the operator row won.
const std::vector<ModelPrice> kOperatorGpt4oPrefix = {{"openai", "gpt-4o*", 1, 2}};
// A lone star leaves an empty prefix, which fits any model name of that provider but not the
// models of another provider.
const std::vector<ModelPrice> kOperatorStar = {{"openai", "*", 7, 8}};
// Both prefixes fit "gpt-4o-x". The shorter one is listed first and has to win with 3 and 4, which
// rules out a longest-match search.
const std::vector<ModelPrice> kOperatorTwoPrefixes = {{"openai", "gpt-*", 3, 4},
                                                      {"openai", "gpt-4o-*", 5, 6}};
// Two names that must not act as prefixes: a star that is not the last character, and an empty
// name.
const std::vector<ModelPrice> kOperatorOdd = {{"openai", "a*b", 1, 1}, {"openai", "", 2, 2}};

// The dated name "gpt-4o-mini-2024-07-18" shows the price of prefix matching: the exact row
// "gpt-4o-mini" at 15 and 60 does not fit, so "gpt-4o*" charges 250 and 1000. "o3-2025-04-16"
// finds nothing because o3 has an exact row only. "claude-sonnet-4" lacks the final dash of its
// prefix. With an operator table, both its passes come before the built-in rows, so an operator
// prefix beats a built-in exact name. The lambda turns the case name into the test name, so names
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, PricingLookup,
    ::testing::Values(
        LookupCase{"ExactBuiltIn", {}, "openai", "gpt-4o", "gpt-4o", 250, 1000},
        LookupCase{"DatedByPrefix", {}, "openai", "gpt-4o-2024-08-06", "gpt-4o*", 250, 1000},
        LookupCase{
            "FirstPrefixNotLongest", {}, "openai", "gpt-4o-mini-2024-07-18", "gpt-4o*", 250, 1000},
        LookupCase{"Gpt41MiniDated", {}, "openai", "gpt-4.1-mini-2025-04-14", "gpt-4.1*", 200, 800},
        LookupCase{"O3DatedUnpriced", {}, "openai", "o3-2025-04-16", "", 0, 0},
        LookupCase{"Claude35HaikuUnpriced", {}, "anthropic", "claude-3-5-haiku-latest", "", 0, 0},
        LookupCase{
            "SonnetPrefix", {}, "anthropic", "claude-sonnet-4-5", "claude-sonnet-4-*", 300, 1500},
        LookupCase{"ShorterThanPrefix", {}, "anthropic", "claude-sonnet-4", "", 0, 0},
        LookupCase{"ProviderCaseSensitive", {}, "OpenAI", "gpt-4o", "", 0, 0},
        LookupCase{"ModelCaseSensitive", {}, "openai", "GPT-4o", "", 0, 0},
        LookupCase{"OperatorPrefixBeatsBuiltInExact", kOperatorGpt4oPrefix, "openai", "gpt-4o",
                   "gpt-4o*", 1, 2},
        LookupCase{"OperatorFallsBackToBuiltIn", kOperatorGpt4oPrefix, "openai", "o3", "o3", 200,
                   800},
        LookupCase{"OperatorStarPricesEveryOpenAi", kOperatorStar, "openai", "gpt-4.1", "*", 7, 8},
        LookupCase{"OperatorStarLeavesAnthropic", kOperatorStar, "anthropic", "claude-opus-4-1",
                   "claude-opus-4-*", 500, 2500},
        LookupCase{"FirstListedPrefixWins", kOperatorTwoPrefixes, "openai", "gpt-4o-x", "gpt-*", 3,
                   4},
        LookupCase{"InnerStarIsLiteral", kOperatorOdd, "openai", "a*b", "a*b", 1, 1},
        LookupCase{"InnerStarNoPrefix", kOperatorOdd, "openai", "axb", "", 0, 0},
        LookupCase{"EmptyNameIsNoPrefix", kOperatorOdd, "openai", "x", "", 0, 0}),
    [](const ::testing::TestParamInfo<LookupCase>& i) { return std::string(i.param.name); });

// The empty row is still reachable by an exact match. The price 2 proves that the second row
// answered and not "a*b", which costs 1.
TEST(PricingLookup, EmptyNameMatchesOnlyEmptyModel) {
  PricingTable t{kOperatorOdd};
  ASSERT_NE(t.lookup("openai", ""), nullptr);
  EXPECT_EQ(t.lookup("openai", "")->input_cents_per_1m, 2);
}

// The prefix row is listed first on purpose: "gpt-4o" must still get 2 from the exact row, so
// exact names are tried over the whole operator table before prefixes. "gpt-4o-x" has no exact row
// and gets 1.
TEST(PricingLookup, OperatorExactBeforeOperatorPrefix) {
  PricingTable t{{{"openai", "gpt-4o*", 1, 1}, {"openai", "gpt-4o", 2, 2}}};
  EXPECT_EQ(t.lookup("openai", "gpt-4o")->input_cents_per_1m, 2);
  EXPECT_EQ(t.lookup("openai", "gpt-4o-x")->input_cents_per_1m, 1);
}

// Prices are in cents per million tokens, and cents is the expected total of both directions.
struct CentsCase {
  std::int64_t tokens_in, tokens_out, price_in, price_out, cents;
};

class EstimateCents : public ::testing::TestWithParam<CentsCase> {};

// The rule for one direction is tokens times price over a million, rounded up; a count or price of
// zero or less contributes nothing.
TEST_P(EstimateCents, RoundsUpPerDirectionAndSaturates) {
  const auto& c = GetParam();
  ModelPrice p{"openai", "m", c.price_in, c.price_out};
  EXPECT_EQ(p.estimate_cents(c.tokens_in, c.tokens_out), c.cents);
}

// The product of two such values is 2^124, far beyond 64 bits, so it forces saturation.
constexpr std::int64_t k62 = std::int64_t{1} << 62;
constexpr std::int64_t kMax = INT64_MAX;

// 1'000'001 tokens at 250 come to 250.00025 cents and round up to 251. One token each way costs
// 0.00025 and 0.001 cents; rounding each alone gives 2, where rounding the sum would give 1. The
// limit for one direction, 18'446'744'073'710, is 2^64 - 1 divided by a million and rounded up.
// Two saturated directions add up to twice that, which still fits a signed 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, EstimateCents,
    ::testing::Values(CentsCase{1, 0, 250, 1000, 1},            // any usage costs a cent
                      CentsCase{1'000'000, 0, 250, 1000, 250},  // exact
                      CentsCase{1'000'001, 0, 250, 1000, 251},  // just over
                      CentsCase{999'999, 0, 1, 0, 1}, CentsCase{0, 1'000'000, 250, 1000, 1000},
                      CentsCase{1, 1, 250, 1000, 2},  // each direction rounds alone
                      CentsCase{0, 0, 250, 1000, 0}, CentsCase{-5, -1, 250, 1000, 0},
                      CentsCase{100, 100, 0, -3, 0}, CentsCase{k62, 0, k62, 0, 18'446'744'073'710},
                      CentsCase{kMax, kMax, kMax, kMax, 2 * 18'446'744'073'710}));

// The cost of reported usage whose prompt holds cache writes and reads: each part at its own
// price, the input direction summed exactly and rounded up once.
TEST(UsageCents, PricesEachPartOfThePrompt) {
  const ModelPrice sonnet{"anthropic", "claude-sonnet-4-*", 300, 1500};
  const ModelPrice gpt{"openai", "gpt-4o", 250, 1000};
  ModelPrice sonnet_priced = sonnet;
  // The default multipliers would give 375 for writes and 30 for reads at an input price of 300.
  // Using 400 and 50 makes the row's own prices visible in the result.
  sonnet_priced.cache_write_cents_per_1m = 400;
  sonnet_priced.cache_read_cents_per_1m = 50;
  ModelPrice gpt_priced = gpt;
  gpt_priced.cache_read_cents_per_1m = 125;
  struct Case {
    const char* name;
    // Held by reference, so the rows above must be declared before the cases and outlive them.
    const ModelPrice& row;
    std::int64_t in, out;
    // The values are the tokens written to the cache, how many of those writes are one-hour ones,
    // and the tokens read from it. The second is a share of the first, not an addition to it.
    CacheTokens cache;
    std::int64_t cents;
  };
  // In the mixed case, 5 plain tokens at 300, 90,000 reads at 50, 6,000 default writes at 400 and
  // 4,000 one-hour writes at 600 come to 9.3015 cents, so 10. For the openai row with a read
  // price, 400,000 tokens at 250 and 600,000 at 125 give 100 + 75 = 175. In the clamped case even
  // 100 tokens at the dearest rate, 600, cost 0.06 cents, which rounds up to 1.
  const Case cases[] = {
      // 5 plain + 90,000 read at 0.1 x + 10,000 written at 1.25 x = 6.4515, output 3.
      {"anthropic default multipliers", sonnet, 100'005, 2000, {10'000, 0, 90'000}, 7 + 3},
      {"one-hour writes at 2 x", sonnet, 100'005, 0, {10'000, 10'000, 90'000}, 9},
      {"the row's own cache prices", sonnet_priced, 100'005, 0, {10'000, 0, 90'000}, 9},
      // The row's write price is that of the default lifetime; one-hour writes stay at 2 x.
      {"one-hour writes beside the row's prices", sonnet_priced, 100'005, 0,
       {10'000, 4'000, 90'000}, 10},
      {"openai: cached tokens at the full input price", gpt, 1'000'000, 0, {0, 0, 600'000}, 250},
      {"openai: the row's cache read price", gpt_priced, 1'000'000, 0, {0, 0, 600'000}, 175},
      {"no cache parts is estimate_cents", sonnet, 1'000'001, 1, {}, 301 + 1},
      {"parts beyond the prompt are clamped", sonnet, 100, 0, {500, 900, 700}, 1},
      {"negative parts count as none", sonnet, 1'000'000, 0, {-1, -1, -1}, 300},
      {"reads only", sonnet, 1'000'000, 0, {0, 0, 1'000'000}, 30},
      {"saturates like estimate_cents", sonnet, INT64_MAX, INT64_MAX, {0, 0, INT64_MAX / 2},
       2 * 18'446'744'073'710},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.row.usage_cents(c.in, c.out, c.cache), c.cents);
  }
  // Without cache parts both rules agree everywhere estimate_cents is pinned down.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1}, std::int64_t{999'999},
                         std::int64_t{1} << 40, std::int64_t{1} << 62, INT64_MAX}) {
    // Crossing these prices with the token counts covers a negative price, results below one cent
    // and products that saturate.
    for (std::int64_t price : {std::int64_t{-3}, std::int64_t{1}, std::int64_t{250},
                               std::int64_t{1} << 62, INT64_MAX}) {
      // The anthropic provider has default cache multipliers, so an empty cache record that still
      // affected the sum would show up here.
      const ModelPrice row{"anthropic", "m", price, price};
      EXPECT_EQ(row.usage_cents(t, t, {}), row.estimate_cents(t, t)) << t << " " << price;
    }
  }
}

// ---- the file -------------------------------------------------------------------------------

struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
  const char* error_part;  // for failures: part of the "toml: ..." text
};

// Ties ParseCase to the test below and holds no state of its own.
class PricingParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PricingParse, WholeFileOrNothing) {
  const auto& tc = GetParam();
  auto t = PricingTable::parse(tc.text);
  if (tc.ok) {
    // The error is read only if the check fails, which is when the result holds one.
    EXPECT_TRUE(t) << t.error().to_string();
    return;
  }
  ASSERT_FALSE(t);
  // Both syntax errors and wrongly shaped values must carry this kind; the cases tell them apart
  // by message text.
  EXPECT_EQ(t.error().kind(), ConfigError::Kind::kToml);
  // Searches for a part of the message, so the wording around it may change without breaking the
  // case.
  EXPECT_NE(t.error().to_string().find(tc.error_part), std::string::npos) << t.error().to_string();
}

// In MissingOutput the first row is complete, yet the bad second row fails the whole file. A price
// of 7.5 is refused rather than cut to 7, and the message names the row by its index. Unknown
// keys, unknown providers and negative prices are accepted. A row may also be an array in the
// order provider, name, input, output: a fifth value is ignored, but a missing fourth is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, PricingParse,
    ::testing::Values(
        ParseCase{"Empty", "", true, ""},
        ParseCase{"OtherKeysOnly", "title = \"x\"\n[other]\na = 1\n", true, ""},
        ParseCase{"MissingOutput",
                  "[[model]]\nprovider = \"openai\"\nname = \"a\"\ninput_cents_per_1m = 1\n"
                  "output_cents_per_1m = 2\n[[model]]\nprovider = \"openai\"\nname = \"b\"\n"
                  "input_cents_per_1m = 1\n",
                  false, "missing field `output_cents_per_1m`"},
        ParseCase{"FractionalPrice",
                  "[[model]]\nprovider = \"openai\"\nname = \"a\"\ninput_cents_per_1m = 7.5\n"
                  "output_cents_per_1m = 2\n",
                  false, "model[0].input_cents_per_1m"},
        ParseCase{"ModelNotArray", "model = 5\n", false, "invalid type"},
        ParseCase{"Syntax", "[[model]\n", false, "line 1"},
        ParseCase{"NegativeAndOddAccepted",
                  "[[model]]\nprovider = \"azure\"\nname = \"*\"\ninput_cents_per_1m = -1\n"
                  "output_cents_per_1m = 0\nnote = \"ignored\"\n",
                  true, ""},
        ParseCase{"PositionalRow", "model = [[\"openai\", \"x\", 1, 2, \"surplus\"]]\n", true, ""},
        ParseCase{"CachePriceFractional",
                  "[[model]]\nprovider = \"openai\"\nname = \"a\"\ninput_cents_per_1m = 1\n"
                  "output_cents_per_1m = 2\ncache_read_cents_per_1m = 0.5\n",
                  false, "model[0].cache_read_cents_per_1m"},
        ParseCase{"PositionalRowTooShort", "model = [[\"openai\", \"x\", 1]]\n", false,
                  "missing field `output_cents_per_1m`"}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

TEST(PricingParse, ReadsRowsInOrder) {
  auto t = PricingTable::parse("model = [[\"anthropic\", \"c*\", 3, 4]]\n");
  ASSERT_TRUE(t);
  // Comparing whole rows also proves that the positional values landed in the right fields.
  EXPECT_EQ(t->model, (std::vector<ModelPrice>{{"anthropic", "c*", 3, 4}}));
  // An empty operator table falls back to the built-in rows.
  PricingTable empty;
  EXPECT_EQ(empty.lookup("openai", "gpt-4o")->input_cents_per_1m, 250);
}

TEST(PricingParse, CachePricesAreOptional) {
  auto t = PricingTable::parse(
      "[[model]]\nprovider = \"anthropic\"\nname = \"c*\"\ninput_cents_per_1m = 300\n"
      "output_cents_per_1m = 1500\ncache_write_cents_per_1m = 375\ncache_read_cents_per_1m = 30\n"
      "[[model]]\nprovider = \"openai\"\nname = \"g\"\ninput_cents_per_1m = 250\n"
      "output_cents_per_1m = 1000\ncache_read_cents_per_1m = 125\n"
      "[[model]]\nprovider = \"openai\"\nname = \"old\"\ninput_cents_per_1m = 1\n"
      "output_cents_per_1m = 2\n");
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_EQ(t->model.size(), 3u);
  EXPECT_EQ(t->model[0].cache_write_cents_per_1m, 375);
  EXPECT_EQ(t->model[0].cache_read_cents_per_1m, 30);
  // Absent must stay distinct from zero: an absent price selects the default rule, while zero
  // would be a price.
  EXPECT_FALSE(t->model[1].cache_write_cents_per_1m.has_value());
  EXPECT_EQ(t->model[1].cache_read_cents_per_1m, 125);
  EXPECT_FALSE(t->model[2].cache_write_cents_per_1m.has_value());
  EXPECT_FALSE(t->model[2].cache_read_cents_per_1m.has_value());
  // The positional form keeps ignoring values past the fourth.
  auto positional = PricingTable::parse("model = [[\"openai\", \"x\", 1, 2, 3, 4]]\n");
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->model[0].cache_read_cents_per_1m.has_value());
  // The built-in rows give no cache prices: the multipliers apply.
  for (const auto& row : default_pricing_table().model) {
    // Tests presence, not value, so even a built-in cache price of zero would fail here.
    EXPECT_FALSE(row.cache_write_cents_per_1m || row.cache_read_cents_per_1m) << row.name;
  }
}

TEST(PricingParse, LoadFromPathErrors) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = fs::temp_directory_path() / ("qb_pricing_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto missing = PricingTable::load_from_path(dir / "pricing.toml");
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(missing.error().to_string().rfind("io: ", 0), 0u);
  // The byte c3 opens a two-byte UTF-8 sequence, but 28 cannot continue it. It sits in a TOML
  // comment, so only the encoding can be at fault. The temporary stream closes at the end of the
  // statement, before the file is read.
  std::ofstream(dir / "bad.toml", std::ios::binary) << "# \xc3\x28\n";
  auto bad = PricingTable::load_from_path(dir / "bad.toml");
  ASSERT_FALSE(bad);
  // Bad encoding counts as a failure to read the file, so it is reported as kIo and not as kToml.
  EXPECT_EQ(bad.error().kind(), ConfigError::Kind::kIo);
  std::ofstream(dir / "good.toml") << "[[model]]\nprovider = \"openai\"\nname = \"z\"\n"
                                      "input_cents_per_1m = 1\noutput_cents_per_1m = 1\n";
  auto good = PricingTable::load_from_path(dir / "good.toml");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->model.size(), 1u);
  fs::remove_all(dir);
}

TEST(PricingParse, ArbitraryInputNeverCrashes) {
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(99);
  // Starting from valid text keeps many damaged inputs close to TOML, which takes them deeper into
  // the parser than random bytes would.
  const std::string base(kDefaultPricingToml);
  for (int i = 0; i < 2000; ++i) {
    std::string text = base;
    for (int e = 0; e < 6; ++e) {
      // The extra position allows an insertion at the very end; the overwrite branch has to
      // exclude it because no character stands there.
      std::size_t at = rng() % (text.size() + 1);
      if (rng() % 2) {
        text.insert(at, 1, static_cast<char>(rng() % 256));
      } else if (at < text.size()) {
        // Picks one of 14 characters that carry meaning in TOML or in row names. The modulus must
        // match the length of the string.
        text[at] = "[]{}=\",.\n#0-*'"[rng() % 14];
      }
    }
    auto t = PricingTable::parse(text);
    if (t) {
      // Tables that still parse are searched too; the added "x" makes rows ending in a star go
      // through prefix matching. The result does not matter, only that the call returns.
      for (const auto& row : t->model) (void)t->lookup(row.provider, row.name + "x");
    }
  }
}

// ---- the handle -----------------------------------------------------------------------------

TEST(PricingHandle, SnapshotKeepsItsTableAcrossSwaps) {
  PricingHandle h(PricingTable{{{"openai", "a", 1, 1}}});
  // Copying the handle copies the pointer to the slot, not the table, so a swap through either
  // handle is seen by both.
  PricingHandle clone = h;
  // Taken before the swap, this shared pointer is what keeps the old table alive afterwards.
  auto before = h.snapshot();
  clone.swap(PricingTable{{{"openai", "b", 2, 2}}});
  EXPECT_EQ(before->model.front().name, "a");
  EXPECT_EQ(h.snapshot()->model.front().name, "b");
  // The row pointer does not own anything; it stays valid after the swap because before still
  // holds the table.
  const ModelPrice* row = before->lookup("openai", "a");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->input_cents_per_1m, 1);
}

}  // namespace
}  // namespace quillbeck::config
