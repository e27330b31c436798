/*
 * Converts a scope predicate to a TOML table. Optional fields that are set are added in a fixed
 * order, then non-empty tags as an inline sub-table in sorted_tags order; an empty predicate gives
 * an empty table.
 */
#include "toml_edit/scope.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillbeck::toml_edit {

TomlTable scope_to_toml_table(const core::ScopePredicate& p) {
  TomlTable t;
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    // Presence decides, not content: a field set to "" is still written.
    if (v) t.set(std::string(key), TomlItem(*v));
  };
  text("agent_id", p.agent_id);
  text("provider", p.provider);
  text("model_glob", p.model_glob);
  text("app", p.app);
  text("key_id", p.key_id);
  if (!p.tags.empty()) {
    TomlTable tags = TomlTable::inline_table();
    for (const auto* kv : core::sorted_tags(p.tags)) tags.set(kv->first, TomlItem(kv->second));
    t.set("tags", TomlItem(std::move(tags)));
  }
  return t;
}

}  // namespace quillbeck::toml_edit
