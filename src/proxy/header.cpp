/*
 * Reads the proxy's own request headers into metadata and takes them off a header set. Both
 * directions share the same tests for names, which ignore case, so what is recognised on reading
 * is also what gets removed. Reading skips a header whose value has control or non-ASCII bytes,
 * whereas removal looks at the name alone.
 */
#include "proxy/header.hpp"

#include <boost/beast/core/string.hpp>
#include <string_view>
#include <vector>

namespace quillbeck::proxy {
namespace {

constexpr std::string_view kAgentHeader = "quillbeck-agent";
constexpr std::string_view kTagPrefix = "quillbeck-tag-";

// Allows tab and 32 to 126. Going through unsigned char makes bytes from 128 up compare as large
// numbers, not negative ones.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool is_agent(std::string_view name) { return boost::beast::iequals(name, kAgentHeader); }

bool is_tag(std::string_view name) {
  return name.size() >= kTagPrefix.size() &&
         boost::beast::iequals(name.substr(0, kTagPrefix.size()), kTagPrefix);
}

std::string lower_tag(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

QuillbeckMetadata extract_quillbeck_metadata(const http::bhttp::fields& headers) {
  QuillbeckMetadata meta;
  for (const auto& f : headers) {
    const std::string_view name = f.name_string();
    const bool agent = is_agent(name);
    if (!agent && !is_tag(name)) continue;
    const std::string_view value = f.value();
    if (!visible_ascii(value)) continue;
    if (agent) {
      meta.agent = std::string(value);
    } else {
      // Later values win: "Quillbeck-Tag-Team: a" followed by "quillbeck-tag-team: b" leaves team
      // = b.
      meta.tags.insert_or_assign(lower_tag(name.substr(kTagPrefix.size())), std::string(value));
    }
  }
  return meta;
}

void strip_quillbeck_headers(http::bhttp::fields& headers) {
  // Names are copied first, because erasing while iterating would destroy the field the loop
  // stands on.
  std::vector<std::string> names;
  for (const auto& f : headers) {
    const std::string_view name = f.name_string();
    if (is_agent(name) || is_tag(name)) names.emplace_back(name);
  }
  for (const auto& n : names) headers.erase(n);
}

}  // namespace quillbeck::proxy
