/*
 * Replaces the values of configured tags with a mask or a short digest, and reads that
 * configuration from TOML.
 */
#include "core/redaction.hpp"

#include <span>

#include "core/crypto.hpp"

namespace quillbeck::core {

std::string redaction_hash(std::string_view value) {
  const Sha256Digest digest = sha256(value);
  // Four bytes give eight hex digits, so the text is 7 + 8 = 15 characters long.
  return "sha256:" + hex_encode(std::span<const std::uint8_t>(digest.data(), 4));
}

void RedactionConfig::apply(TagMap& tags) const {
  if (mode == RedactionMode::kOff || tag_keys.empty() || tags.empty()) return;
  for (const auto& name : tag_keys) {
    auto it = tags.find(std::string_view(name));
    if (it == tags.end()) continue;
    if (mode == RedactionMode::kMask) {
      it->second = kRedactedMask;
    } else {
      it->second = redaction_hash(it->second);
    }
  }
}

Result<RedactionConfig, TomlError> TomlValue<RedactionConfig>::read(const toml::node& n,
                                                                    std::string_view path) {
  // The order of these names is also the order of a positional array: ["mask", ["a"]] sets mode,
  // then tag_keys.
  RecordReader r(n, std::string(path), {"mode", "tag_keys"});
  RedactionConfig c;
  r.opt("mode", c.mode);
  r.opt("tag_keys", c.tag_keys);
  return r.finish(std::move(c));
}

}  // namespace quillbeck::core
