#pragma once
// Price tables: the built-in rows, the operator's pricing.toml and the lookup that prefers the
// operator's rows and falls back to the built-in ones.
//
// Tables are immutable once built and safe to read from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "core/result.hpp"

namespace quillbeck::config {

// The parts of a prompt that providers bill at other rates than plain input: tokens written to
// the provider's prompt cache (`write`, of which `write_1h` with the one-hour lifetime) and
// tokens read from it. Each is a part of the prompt's whole input count.
struct CacheTokens {
  std::int64_t write = 0;
  std::int64_t write_1h = 0;
  std::int64_t read = 0;
  friend bool operator==(const CacheTokens&, const CacheTokens&) = default;
};

// One row: the price of 1,000,000 input and output tokens, in cents, for one provider and one
// model name or name prefix (a name ending in "*"), and optionally the prices of prompt tokens
// written to and read from the provider's cache.
struct ModelPrice {
  std::string provider;
  std::string name;
  std::int64_t input_cents_per_1m = 0;
  std::int64_t output_cents_per_1m = 0;
  std::optional<std::int64_t> cache_write_cents_per_1m{};
  std::optional<std::int64_t> cache_read_cents_per_1m{};

  // Cost in cents: per direction, tokens x price / 1,000,000 rounded up to a whole cent (the
  // product saturating at 2^64-1); a count or a price of 0 or less costs 0. Never overflows.
  std::int64_t estimate_cents(std::int64_t input_tokens, std::int64_t output_tokens) const;

  // The cost of reported usage, where `input_tokens` is the whole prompt and `cache` names the
  // parts of it billed apart (each clamped into what is left of the prompt). Cache writes cost
  // `cache_write_cents_per_1m`, else 1.25 x the input price; one-hour writes 2 x the input
  // price; cache reads `cache_read_cents_per_1m`, else 0.1 x the input price for "anthropic"
  // rows and the full input price for every other provider. The input direction is summed
  // exactly over its parts and rounded up once, as estimate_cents rounds it; without cache
  // parts the result equals estimate_cents. Never overflows.
  std::int64_t usage_cents(std::int64_t input_tokens, std::int64_t output_tokens,
                           const CacheTokens& cache) const;

  friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

// The built-in table as TOML text, in the format of pricing.toml.
extern const std::string_view kDefaultPricingToml;

struct PricingTable {
  std::vector<ModelPrice> model;  // in file order; the order decides prefix ties

  // A copy of the built-in rows.
  static PricingTable defaults();
  // Reads pricing.toml. kIo when it cannot be read, kToml when it does not parse or does not fit
  // the format (the whole file is refused). Nothing else is checked.
  [[nodiscard]] static core::Result<PricingTable, ConfigError> load_from_path(
      const std::filesystem::path& path);
  // Parses the text of a pricing file.
  [[nodiscard]] static core::Result<PricingTable, ConfigError> parse(std::string_view text);

  // The row pricing this provider and model: this table's exact then prefix rows, then (unless
  // this is the built-in table itself) the built-in exact then prefix rows. The pointer stays
  // valid while this table (or, for the fallback, the process) lives.
  const ModelPrice* lookup(std::string_view provider, std::string_view model) const;
  // The two-pass search over one list: the first exact (provider, name) row, else the first row
  // of the provider whose name ends in "*" and whose remaining prefix begins `model`.
  static const ModelPrice* lookup_in(std::span<const ModelPrice> rows, std::string_view provider,
                                     std::string_view model);

  friend bool operator==(const PricingTable&, const PricingTable&) = default;
};

// The process-wide built-in table, parsed once on first use (thread-safe).
const PricingTable& default_pricing_table();

}  // namespace quillbeck::config
