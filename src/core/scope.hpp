#pragma once
// Scope predicates: the one selection of requests shared by caps, rate-limit rules, virtual keys
// and approval grants. A predicate is a conjunction of optional conditions; the default one has
// none and selects every request.
//
// Predicates and axes are plain values; matches() only reads them and may run on any thread.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/tag_map.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::core {

// The request as a predicate sees it. app and key_id are present only for requests through the
// agent SDK interface (a labelled calling process; a virtual key).
struct ScopeAxes {
  AgentId agent_id;
  std::string provider;
  std::string model;
  std::optional<std::string> app;
  std::optional<std::string> key_id;
  TagMap tags;
};

// Fields in declared order; this is also the order in which they are written.
struct ScopePredicate {
  std::optional<std::string> agent_id;
  std::optional<std::string> provider;
  std::optional<std::string> model_glob;  // "*", "prefix*" or an exact model name
  std::optional<std::string> app;         // fail-closed: a named app needs a labelled request
  std::optional<std::string> key_id;      // likewise for the virtual key
  TagMap tags;                            // each key required; value "*" accepts any value

  static constexpr std::string_view kFieldNames[] = {"agent_id", "provider", "model_glob",
                                                     "app",      "key_id",   "tags"};

  // True when every present condition holds. Exact byte comparisons; only the single-character
  // value "*" is a wildcard (and a trailing '*' of model_glob). Allocates nothing.
  bool matches(const ScopeAxes& axes) const noexcept;

  // No condition at all: selects every request.
  bool is_empty() const noexcept {
    return !agent_id && !provider && !model_glob && !app && !key_id && tags.empty();
  }

  friend bool operator==(const ScopePredicate&, const ScopePredicate&) = default;
};

// The model_glob rule on its own.
bool model_glob_matches(std::string_view glob, std::string_view model) noexcept;

// TOML: a table (or positional array) of the field names; each present key a string, tags a
// table of strings; unknown keys ignored. JSON: the same, and the five text fields may be null.
template <>
struct TomlValue<ScopePredicate> {
  static Result<ScopePredicate, TomlError> read(const toml::node& n, std::string_view path);
};
template <>
struct JsonValue<ScopePredicate> {
  static Result<ScopePredicate, JsonReadError> read(const nlohmann::json& v,
                                                    std::string_view path);
};

// JSON writing leaves out absent fields and an empty tags map; the empty predicate is {}.
// ordered_json keeps the declared field order (tags members sorted by name); json sorts keys.
void to_json(nlohmann::ordered_json& j, const ScopePredicate& p);
void to_json(nlohmann::json& j, const ScopePredicate& p);

// The compact text stored in the approvals table: declared order, e.g. {"provider":"openai"}.
std::string scope_to_json_text(const ScopePredicate& p);
// Reads a stored text back (duplicate keys refused). The error is a display text.
[[nodiscard]] Result<ScopePredicate, std::string> scope_from_json_text(std::string_view text);

}  // namespace quillbeck::core
