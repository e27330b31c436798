/*
 * Parses in two steps: a flat scan without recursion measures the nesting, and only text within
 * kMaxJsonDepth reaches the strict parser, whose error is passed on as text.
 */
#include "oidc/json_read.hpp"

#include "core/json_strict.hpp"

namespace quillbeck::oidc {
namespace {

// Whether arrays and objects nest at most `limit` deep; strings are skipped with their escapes.
bool depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A surplus closing bracket must not wrap the unsigned counter below 0.
      --depth;
    }
  }
  return true;
}

}  // namespace

core::Result<nlohmann::json, std::string> parse_provider_json(std::string_view text) {
  if (!depth_within(text, kMaxJsonDepth)) return core::Err(std::string("JSON nested too deeply"));
  auto doc = core::parse_json(text);
  if (!doc) return core::Err(doc.error().to_string());
  return std::move(*doc);
}

}  // namespace quillbeck::oidc
