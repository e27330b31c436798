#pragma once
// Price tables: the built-in rows, the operator's pricing.toml and the lookup that prefers the
// operator's rows and falls back to the built-in ones.
//
// Tables are immutable once built and safe to read from any thread.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "core/result.hpp"

namespace quillbeck::config {

// One row: the price of 1,000,000 input and output tokens, in cents, for one provider and one
// model name or name prefix (a name ending in "*").
struct ModelPrice {
  std::string provider;
  std::string name;
  std::int64_t input_cents_per_1m = 0;
  std::int64_t output_cents_per_1m = 0;

  // Cost in cents: per direction, tokens x price / 1,000,000 rounded up to a whole cent (the
  // product saturating at 2^64-1); a count or a price of 0 or less costs 0. Never overflows.
  std::int64_t estimate_cents(std::int64_t input_tokens, std::int64_t output_tokens) const;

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
