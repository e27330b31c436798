#pragma once
// ratelimits.toml: the rate-limit rules, as repeated [[ratelimit]] tables. Operators edit it by
// hand; the daemon only reads it (at start, on every change through its watcher, and for the
// panel's listing).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "core/scope.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::policy {

// One rule: the requests its scope selects may make at most max_requests requests and spend at
// most max_tokens tokens per scope instance within a sliding window of window_secs.
struct RateLimit {
  std::string id;  // any text, unique in the file
  core::ScopePredicate scope;
  std::uint64_t window_secs = 0;
  std::optional<std::uint64_t> max_requests;
  std::optional<std::uint64_t> max_tokens;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

enum class RateLimitsFileErrorKind { kIo, kToml, kDuplicateId, kZeroWindow, kNoLimit };

struct RateLimitsFileError {
  RateLimitsFileErrorKind kind;
  std::string detail;    // the system's or parser's text, or the rule id
  std::error_code code;  // kIo
  // "io: {e}", "toml: {e}", "duplicate ratelimit id: {id}",
  // "ratelimit '{id}': window_secs must be > 0",
  // "ratelimit '{id}': at least one of max_requests / max_tokens is required"
  std::string to_string() const;
  // The variant name and its payload: DuplicateId("r1").
  std::string debug_string() const;
};
std::ostream& operator<<(std::ostream& os, const RateLimitsFileError& e);

struct RateLimitsFile {
  std::vector<RateLimit> ratelimit;

  // A missing file (or one whose metadata cannot be read) is an empty one.
  [[nodiscard]] static core::Result<RateLimitsFile, RateLimitsFileError> load_from_path(
      const std::filesystem::path& path);
  [[nodiscard]] static core::Result<RateLimitsFile, RateLimitsFileError> from_toml_str(
      std::string_view text);
  // Rule by rule in file order: a repeated id, then a zero window, then a rule without limit.
  [[nodiscard]] core::Result<void, RateLimitsFileError> validate() const;
};

}  // namespace quillbeck::policy

namespace quillbeck::core {
template <>
struct TomlValue<policy::RateLimit> {
  static Result<policy::RateLimit, TomlError> read(const toml::node& n, std::string_view path);
};
}  // namespace quillbeck::core
