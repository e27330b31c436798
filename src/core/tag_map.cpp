/*
 * Reads a tag map from TOML or JSON, and lists one in name order for writing. Both readers refuse
 * a value that is not a map and return at the first tag whose value fails to read as a string, so
 * a caller gets a full map or an error.
 */
#include "core/tag_map.hpp"

#include <algorithm>

namespace quillbeck::core {

// The pointers refer to entries inside tags, so the map must outlive the result and keep those
// entries.
std::vector<const TagMap::value_type*> sorted_tags(const TagMap& tags) {
  std::vector<const TagMap::value_type*> out;
  out.reserve(tags.size());
  for (const auto& kv : tags) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

Result<TagMap, TomlError> TomlValue<TagMap>::read(const toml::node& n, std::string_view path) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return Err(toml_type_error(n, path, "a map"));
  TagMap out;
  out.reserve(t->size());
  for (auto& [k, v] : toml_keys_in_document_order(*t)) {
    // The child path adds the tag's name, so a bad value is reported as, say, "scope.tags.team".
    auto r = read_toml_value<std::string>(*v, toml_child_path(path, k));
    if (!r) return Err(std::move(r).error());
    out.emplace(std::string(k), std::move(*r));
  }
  return out;
}

Result<TagMap, JsonReadError> JsonValue<TagMap>::read(const nlohmann::json& v,
                                                      std::string_view path) {
  if (!v.is_object()) return Err(json_type_error(v, path, "a map"));
  TagMap out;
  out.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto r = read_json_value<std::string>(it.value(), json_child_path(path, it.key()));
    if (!r) return Err(std::move(r).error());
    out.emplace(it.key(), std::move(*r));
  }
  return out;
}

}  // namespace quillbeck::core
