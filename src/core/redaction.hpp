#pragma once
// Tag redaction: the [redaction] section of config.toml names tags whose values are not stored
// as given, and whether they become a fixed mask or a short hash.
//
// A RedactionConfig is plain data, read-only after start; apply() works on a tag map its caller
// owns and touches nothing shared.
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_text.hpp"
#include "core/tag_map.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::core {

enum class RedactionMode { kOff, kMask, kHash };

template <>
struct EnumTexts<RedactionMode> {
  static constexpr std::array<std::string_view, 3> kTexts{"off", "mask", "hash"};
};
constexpr std::string_view to_string(RedactionMode m) noexcept { return enum_to_text(m); }
constexpr std::optional<RedactionMode> parse_redaction_mode(std::string_view t) noexcept {
  return enum_from_text<RedactionMode>(t);
}

inline std::ostream& operator<<(std::ostream& os, RedactionMode m) { return os << to_string(m); }

inline constexpr std::string_view kRedactedMask = "[redacted]";

struct RedactionConfig {
  RedactionMode mode = RedactionMode::kOff;
  std::vector<std::string> tag_keys;  // compared exactly with the request's tag names

  // Rewrites in place the values of the listed tags: mask -> "[redacted]", hash -> "sha256:"
  // and the first four bytes of the value's SHA-256 in lower-case hex. Unlisted tags and tag
  // names are never changed. Cannot fail.
  void apply(TagMap& tags) const;

  friend bool operator==(const RedactionConfig&, const RedactionConfig&) = default;
};

// "sha256:" + 8 lower-case hex digits of the value's digest: equal values always give equal
// texts, in every process.
std::string redaction_hash(std::string_view value);

// The [redaction] section: a table (or positional array) with optional `mode` (one of the three
// texts) and `tag_keys` (array of strings); unknown keys ignored. An absent section is the
// default, which the caller handles by leaving the field as it is.
template <>
struct TomlValue<RedactionConfig> {
  static Result<RedactionConfig, TomlError> read(const toml::node& n, std::string_view path);
};

}  // namespace quillbeck::core
