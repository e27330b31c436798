/*
 * Parses price tables from TOML, finds the row for a provider and model, and turns token counts
 * into whole cents. Built-in and operator text go through the same PricingTable::parse, which
 * reads the rows one by one and refuses the whole text on the first bad one. A lookup tries its
 * own table, then the built-in one, which is parsed on first use and shared by the process. The
 * row found then prices plain counts or cache-aware usage, both saturating instead of overflowing.
 */
#include "config/pricing.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/toml_record.hpp"

namespace quillbeck::config {

// Initialised from a literal at compile time, so static initialisers elsewhere can already use it.
// The order of prefix rows matters: a broader prefix placed above a narrower one for the same
// provider would hide it.
const std::string_view kDefaultPricingToml = R"(# Built-in model prices.
#
# Unit: cents per 1,000,000 tokens (US dollars per million tokens times 100).
# The rows are a snapshot of the providers' public list prices.
# An operator's pricing.toml overrides the models it lists; lookups fall back to this table for
# every other model. Exact names are matched before prefix rows (a name ending in "*"), and among
# prefix rows the first listed wins.
# An entry may also give cache_write_cents_per_1m and cache_read_cents_per_1m, the prices of
# prompt tokens written to and read from the provider's prompt cache. Without them, Anthropic
# cache writes cost 1.25 x the input price (2 x for the one-hour lifetime) and cache reads
# 0.1 x; OpenAI's cached input costs the full input price.

[[model]]
provider = "openai"
name = "gpt-4o"
input_cents_per_1m = 250
output_cents_per_1m = 1000

[[model]]
provider = "openai"
name = "gpt-4o-mini"
input_cents_per_1m = 15
output_cents_per_1m = 60

[[model]]
provider = "openai"
name = "gpt-4.1"
input_cents_per_1m = 200
output_cents_per_1m = 800

[[model]]
provider = "openai"
name = "gpt-4.1-mini"
input_cents_per_1m = 40
output_cents_per_1m = 160

[[model]]
provider = "openai"
name = "gpt-4.1-nano"
input_cents_per_1m = 10
output_cents_per_1m = 40

[[model]]
provider = "openai"
name = "o3"
input_cents_per_1m = 200
output_cents_per_1m = 800

[[model]]
provider = "openai"
name = "o3-mini"
input_cents_per_1m = 110
output_cents_per_1m = 440

[[model]]
provider = "openai"
name = "o4-mini"
input_cents_per_1m = 55
output_cents_per_1m = 220

[[model]]
provider = "openai"
name = "gpt-4o*"
input_cents_per_1m = 250
output_cents_per_1m = 1000

[[model]]
provider = "openai"
name = "gpt-4.1*"
input_cents_per_1m = 200
output_cents_per_1m = 800

[[model]]
provider = "anthropic"
name = "claude-opus-4-*"
input_cents_per_1m = 500
output_cents_per_1m = 2500

[[model]]
provider = "anthropic"
name = "claude-sonnet-4-*"
input_cents_per_1m = 300
output_cents_per_1m = 1500

[[model]]
provider = "anthropic"
name = "claude-haiku-4-*"
input_cents_per_1m = 100
output_cents_per_1m = 500

[[model]]
provider = "anthropic"
name = "claude-3-5-sonnet-*"
input_cents_per_1m = 300
output_cents_per_1m = 1500
)";

namespace {

// One direction: ceil(t * p / 1e6) with the product saturating; 0 for t <= 0 or p <= 0.
std::int64_t direction_cents(std::int64_t tokens, std::int64_t price) {
  // Must come before the casts below, which would turn a negative count or price into a huge
  // unsigned one.
  if (tokens <= 0 || price <= 0) return 0;
  std::uint64_t product;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(tokens), static_cast<std::uint64_t>(price),
                             &product)) {
    product = UINT64_MAX;
  }
  // Rounds up by remainder, because adding 999,999 first would wrap for a saturated product. At a
  // price of 250, 4,000 tokens make exactly 1 cent and 4,001 make 2.
  std::uint64_t cents = product / 1'000'000 + (product % 1'000'000 != 0 ? 1 : 0);
  return static_cast<std::int64_t>(cents);  // at most 18,446,744,073,710
}

// One row, from a table or from an array of the four values in field order. The cache prices
// are read from a table only: the positional form always ignored values past the fourth.
core::Result<ModelPrice, core::TomlError> read_row(const toml::node& n, std::string_view path) {
  core::RecordReader r(n, std::string(path),
                       {"provider", "name", "input_cents_per_1m", "output_cents_per_1m",
                        "cache_write_cents_per_1m", "cache_read_cents_per_1m"});
  ModelPrice row;
  r.req("provider", row.provider);
  r.req("name", row.name);
  r.req("input_cents_per_1m", row.input_cents_per_1m);
  r.req("output_cents_per_1m", row.output_cents_per_1m);
  if (n.is_table()) {
    r.opt("cache_write_cents_per_1m", row.cache_write_cents_per_1m);
    r.opt("cache_read_cents_per_1m", row.cache_read_cents_per_1m);
  }
  return r.finish(std::move(row));
}

// Has the shape RecordReader::opt takes as a reader for the model key. The index goes into each
// row's path, so an error can point at the row that caused it.
core::Result<std::vector<ModelPrice>, core::TomlError> read_rows(const toml::node& n,
                                                                 std::string_view path) {
  const toml::array* a = n.as_array();
  if (a == nullptr) return core::Err(core::toml_type_error(n, path, "a sequence"));
  std::vector<ModelPrice> rows;
  rows.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto row = read_row(*a->get(i), core::toml_index_path(path, i));
    if (!row) return core::Err(std::move(row).error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

// The directions are rounded separately: one input and one output token at 250 and 1000 cost 1 + 1
// = 2 cents. Two capped directions still fit easily in 64 bits.
std::int64_t ModelPrice::estimate_cents(std::int64_t input_tokens,
                                        std::int64_t output_tokens) const {
  return direction_cents(input_tokens, input_cents_per_1m) +
         direction_cents(output_tokens, output_cents_per_1m);
}

namespace {

using u128 = unsigned __int128;

// Even 128 bits can overflow here: two factors near 2^63 times a multiple of 40 pass 2^128. A
// saturated sum still ends at kDirectionMax after the division.
constexpr u128 sat_mul_128(u128 a, u128 b) {
  u128 r;
  return __builtin_mul_overflow(a, b, &r) ? ~u128{0} : r;
}
constexpr u128 sat_add_128(u128 a, u128 b) {
  u128 r;
  return __builtin_add_overflow(a, b, &r) ? ~u128{0} : r;
}

// A price in twentieths of a cent per million tokens: the published cache multipliers (1.25,
// 2 and 0.1) are whole twentieths, so a prompt's parts are summed without rounding.
constexpr u128 twentieths(std::int64_t cents_per_1m, unsigned multiple) {
  // Multiple 20 is the price itself: 300 cents becomes 6,000, and a multiple of 25 gives 7,500,
  // which is 375 cents.
  return cents_per_1m <= 0 ? 0 : static_cast<u128>(cents_per_1m) * multiple;
}

// The largest cost of one direction: 2^64-1 divided by 1,000,000, rounded up.
constexpr std::int64_t kDirectionMax =
    static_cast<std::int64_t>(UINT64_MAX / 1'000'000 + (UINT64_MAX % 1'000'000 != 0 ? 1 : 0));

}  // namespace

// Splits the prompt into plain, read, write and one-hour write tokens, prices each in twentieths
// and rounds the sum once. For an "anthropic" row at 300 without cache prices, 10,000 tokens with
// 6,000 read and 2,000 written, 500 of them one-hour, give 12,000,000 + 3,600,000 + 11,250,000 +
// 6,000,000 = 32,850,000. Divided by 20,000,000 that is 1.64, so 2 cents; rounding each part would
// give 4.
std::int64_t ModelPrice::usage_cents(std::int64_t input_tokens, std::int64_t output_tokens,
                                     const CacheTokens& cache) const {
  // The prompt's parts, each clamped into what the others left.
  auto clamp = [](std::int64_t v, std::int64_t hi) { return v <= 0 ? 0 : (v > hi ? hi : v); };
  const std::int64_t whole = input_tokens <= 0 ? 0 : input_tokens;
  // Reads are taken first and writes get what remains, so plain below cannot go negative. A prompt
  // of 100 with 80 read and 50 written becomes 80 read, 20 written and 0 plain.
  const std::int64_t read = clamp(cache.read, whole);
  const std::int64_t write = clamp(cache.write, whole - read);
  const std::int64_t write_1h = clamp(cache.write_1h, write);
  const std::int64_t plain = whole - read - write;

  const bool anthropic = provider == "anthropic";
  const u128 in_price = twentieths(input_cents_per_1m, 20);
  // A price given as 0 still counts as given and makes these writes free; only an absent one falls
  // back to the multiplier.
  const u128 write_price = cache_write_cents_per_1m ? twentieths(*cache_write_cents_per_1m, 20)
                                                    : twentieths(input_cents_per_1m, 25);
  // Based on the input price even when the row gives its own cache write price, which covers only
  // the other writes.
  const u128 write_1h_price = twentieths(input_cents_per_1m, 40);
  const u128 read_price = cache_read_cents_per_1m ? twentieths(*cache_read_cents_per_1m, 20)
                          : anthropic             ? twentieths(input_cents_per_1m, 2)
                                                  : in_price;
  u128 sum = sat_mul_128(static_cast<u128>(plain), in_price);
  sum = sat_add_128(sum, sat_mul_128(static_cast<u128>(read), read_price));
  sum = sat_add_128(sum, sat_mul_128(static_cast<u128>(write - write_1h), write_price));
  sum = sat_add_128(sum, sat_mul_128(static_cast<u128>(write_1h), write_1h_price));
  constexpr u128 kUnit = 20 * 1'000'000;
  const u128 cents = sum / kUnit + (sum % kUnit != 0 ? 1 : 0);
  // Capped where direction_cents tops out, so that without cache parts this agrees with
  // estimate_cents even for huge counts.
  const std::int64_t input_cents =
      cents > static_cast<u128>(kDirectionMax) ? kDirectionMax : static_cast<std::int64_t>(cents);
  return input_cents + direction_cents(output_tokens, output_cents_per_1m);
}

const PricingTable& default_pricing_table() {
  // A function-local static is initialised exactly once; concurrent first callers wait for it.
  static const PricingTable table = [] {
    auto parsed = PricingTable::parse(kDefaultPricingToml);
    if (!parsed) {
      // The built-in text is part of the program, so a failure to parse it ends the process
      // instead of leaving lookups without prices.
      std::fputs("DEFAULT_PRICING_TOML must be valid TOML\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return table;
}

PricingTable PricingTable::defaults() { return default_pricing_table(); }

core::Result<PricingTable, ConfigError> PricingTable::load_from_path(
    const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return core::Err(std::move(text).error());
  return parse(*text);
}

// Syntax errors and rows of the wrong shape both come back as the toml kind of ConfigError. Prices
// are not range-checked here; the cost functions count a negative one as 0.
core::Result<PricingTable, ConfigError> PricingTable::parse(std::string_view text) {
  auto doc = core::parse_toml(text);
  if (!doc) return core::Err(ConfigError::toml(doc.error().to_string()));
  core::RecordReader r(*doc, "", {"model"});
  PricingTable table;  // no `model` key: an empty table
  r.opt("model", table.model, read_rows);
  auto read = r.finish(std::move(table));
  if (!read) return core::Err(ConfigError::toml(read.error().to_string()));
  return std::move(*read);
}

// Two passes let an exact row win even when a matching prefix row stands above it. The result
// points into rows, so it is valid only as long as they are.
const ModelPrice* PricingTable::lookup_in(std::span<const ModelPrice> rows,
                                          std::string_view provider, std::string_view model) {
  for (const auto& row : rows) {
    if (row.provider == provider && row.name == model) return &row;
  }
  for (const auto& row : rows) {
    // The empty check must precede back(), which is undefined on an empty string. A name of just
    // "*" leaves an empty prefix and so matches every model of its provider.
    if (row.provider != provider || row.name.empty() || row.name.back() != '*') continue;
    std::string_view prefix(row.name.data(), row.name.size() - 1);
    if (model.starts_with(prefix)) return &row;
  }
  return nullptr;
}

const ModelPrice* PricingTable::lookup(std::string_view provider, std::string_view model) const {
  if (const auto* hit = lookup_in(this->model, provider, model)) return hit;
  const auto& builtin = default_pricing_table();
  // Compares addresses, not contents: the built-in table skips a pointless second search, while a
  // copy from defaults() repeats it with the same result.
  if (this == &builtin) return nullptr;
  return lookup_in(builtin.model, provider, model);
}

}  // namespace quillbeck::config
