#include "config/labels.hpp"

#include <sys/stat.h>

#include "config/config_error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/toml_record.hpp"

namespace quillbeck::config {

LabelOverrides load_label_overrides(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "labels.toml";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};  // absent (or cannot be examined): silent

  auto log = core::logger("quillbeck_daemon::wire");
  const std::string shown = core::debug_quoted(path.string());
  auto text = read_utf8_file(path);
  if (!text) {
    log->warn("labels.toml unreadable; ignoring error={} path={}", text.error().message(), shown);
    return {};
  }

  auto parse_error = [&](const std::string& error) {
    log->warn("labels.toml parse error; ignoring error={} path={}", error, shown);
    return LabelOverrides{};
  };
  auto doc = core::parse_toml(*text);
  if (!doc) return parse_error(doc.error().to_string());
  LabelOverrides out;
  for (auto& [key, node] : core::toml_keys_in_document_order(*doc)) {
    // Only string values: a nested table (a [header] or a dotted key), an array or any other
    // value makes the whole file unusable.
    const auto* s = node->as_string();
    if (s == nullptr) {
      return parse_error(core::toml_type_error(*node, key, "a string").to_string());
    }
    out.insert_or_assign(std::string(key), s->get());
  }
  log->info("loaded label overrides count={} path={}", out.size(), shown);
  return out;
}

}  // namespace quillbeck::config
