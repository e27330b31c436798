/*
 * Two passes over a request's fields share one pair of case-insensitive name tests: the first
 * collects the identifying values, the second copies the rest. Because both use the same tests, a
 * header that identifies the request is also one that gets left out of the copy.
 */
#include "proxy/agent_headers.hpp"

#include <boost/beast/core/string.hpp>
#include <string_view>

#include "core/text.hpp"

namespace quillbeck::proxy {
namespace {

constexpr std::string_view kAgentHeader = "quillbeck-agent";
constexpr std::string_view kTagPrefix = "quillbeck-tag-";

bool is_agent(std::string_view name) { return boost::beast::iequals(name, kAgentHeader); }

// The bare prefix counts as a tag too and gives an empty tag name.
bool is_tag(std::string_view name) {
  return name.size() >= kTagPrefix.size() &&
         boost::beast::iequals(name.substr(0, kTagPrefix.size()), kTagPrefix);
}

}  // namespace

QuillbeckMetadata extract_quillbeck_metadata(const http::bhttp::fields& headers) {
  QuillbeckMetadata meta;
  for (const auto& f : headers) {
    const std::string_view name = f.name_string();
    const bool agent = is_agent(name);
    if (!agent && !is_tag(name)) continue;
    const std::string_view value = f.value();
    // Skipping comes before any assignment, so an unusable later value leaves an earlier good one
    // in place.
    if (!core::is_visible_ascii(value)) continue;
    if (agent) {
      meta.agent = std::string(value);
    } else {
      // `Quillbeck-Tag-Team: a` followed by `quillbeck-tag-TEAM: b` leaves one entry, "team" with
      // value "b".
      meta.tags.insert_or_assign(core::ascii_lower(name.substr(kTagPrefix.size())),
                                 std::string(value));
    }
  }
  return meta;
}

http::bhttp::fields without_quillbeck_headers(const http::bhttp::fields& headers) {
  http::bhttp::fields out;
  for (const auto& f : headers) {
    const std::string_view name = f.name_string();
    // A known field's name is never one of ours: its enumerator says so without comparing.
    if (f.name() == http::bhttp::field::unknown && (is_agent(name) || is_tag(name))) continue;
    // insert adds a field without replacing one of the same name, so repeated headers survive;
    // passing the name text as well keeps its spelling.
    out.insert(f.name(), name, f.value());
  }
  return out;
}

}  // namespace quillbeck::proxy
