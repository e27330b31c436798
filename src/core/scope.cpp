/*
 * Decides whether a request falls within a scope predicate, and carries predicates to and from
 * TOML and JSON. matches() tests the conditions in turn and stops at the first that fails. Both
 * readers go through read_fields and both JSON document types through write_json, so the formats
 * agree on the fields. A new field therefore has to be added in those two, in matches() and in the
 * header's kFieldNames and is_empty().
 */
#include "core/scope.hpp"

#include <algorithm>

namespace quillbeck::core {
namespace {

// The star is a wildcard only as the whole text: "agent*" is compared literally and does not match
// "agent-1".
bool text_condition(const std::optional<std::string>& cond, std::string_view value) noexcept {
  return !cond || *cond == "*" || *cond == value;
}

// app / key_id: "*" passes always; anything else needs the request to carry an equal value.
bool optional_condition(const std::optional<std::string>& cond,
                        const std::optional<std::string>& value) noexcept {
  if (!cond || *cond == "*") return true;
  return value && *value == *cond;
}

template <class J>
void write_json(J& j, const ScopePredicate& p) {
  // Starting from an object makes the empty predicate write {}; a default-constructed json value
  // is null.
  j = J::object();
  if (p.agent_id) j["agent_id"] = *p.agent_id;
  if (p.provider) j["provider"] = *p.provider;
  if (p.model_glob) j["model_glob"] = *p.model_glob;
  if (p.app) j["app"] = *p.app;
  if (p.key_id) j["key_id"] = *p.key_id;
  if (!p.tags.empty()) {
    J tags = J::object();
    // The map's own order is unspecified and ordered_json keeps insertion order, so without
    // sorting, equal tags could give different texts.
    for (const auto* kv : sorted_tags(p.tags)) tags[kv->first] = kv->second;
    j["tags"] = std::move(tags);
  }
}

std::vector<std::string_view> field_names() {
  return {std::begin(ScopePredicate::kFieldNames), std::end(ScopePredicate::kFieldNames)};
}

// The fields of a predicate, through either record reader (TOML or JSON; same interface).
template <class Reader>
auto read_fields(Reader& r) {
  ScopePredicate p;
  r.opt("agent_id", p.agent_id);
  r.opt("provider", p.provider);
  r.opt("model_glob", p.model_glob);
  r.opt("app", p.app);
  r.opt("key_id", p.key_id);
  r.opt("tags", p.tags);
  return r.finish(std::move(p));
}

}  // namespace

bool model_glob_matches(std::string_view glob, std::string_view model) noexcept {
  if (glob == "*") return true;
  // back() is undefined on an empty view, hence the first test. "gpt-*" leaves the prefix "gpt-",
  // which accepts "gpt-4o". An empty glob falls through to equality and matches only an empty
  // model.
  if (!glob.empty() && glob.back() == '*') {
    return model.starts_with(glob.substr(0, glob.size() - 1));
  }
  return glob == model;
}

bool ScopePredicate::matches(const ScopeAxes& axes) const noexcept {
  if (!text_condition(agent_id, axes.agent_id.as_str())) return false;
  if (!text_condition(provider, axes.provider)) return false;
  if (model_glob && !model_glob_matches(*model_glob, axes.model)) return false;
  if (!optional_condition(app, axes.app)) return false;
  if (!optional_condition(key_id, axes.key_id)) return false;
  for (const auto& [name, want] : tags) {
    auto it = axes.tags.find(std::string_view(name));
    if (it == axes.tags.end()) return false;
    // A star still needs the tag to be present; the line above has already refused a request
    // without it.
    if (want != "*" && it->second != want) return false;
  }
  return true;
}

Result<ScopePredicate, TomlError> TomlValue<ScopePredicate>::read(const toml::node& n,
                                                                  std::string_view path) {
  RecordReader r(n, std::string(path), field_names());
  return read_fields(r);
}

Result<ScopePredicate, JsonReadError> JsonValue<ScopePredicate>::read(const nlohmann::json& v,
                                                                      std::string_view path) {
  JsonRecordReader r(v, std::string(path), field_names());
  return read_fields(r);
}

void to_json(nlohmann::ordered_json& j, const ScopePredicate& p) { write_json(j, p); }
void to_json(nlohmann::json& j, const ScopePredicate& p) { write_json(j, p); }

std::string scope_to_json_text(const ScopePredicate& p) {
  nlohmann::ordered_json j;
  write_json(j, p);
  return j.dump();
}

Result<ScopePredicate, std::string> scope_from_json_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return Err(parsed.error().to_string());
  // The empty path makes the text's top level the root, so messages name fields without a prefix,
  // as in "tags.a".
  auto p = read_json_value<ScopePredicate>(*parsed, "");
  if (!p) return Err(p.error().to_string());
  return std::move(*p);
}

}  // namespace quillbeck::core
