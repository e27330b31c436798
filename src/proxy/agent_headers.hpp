#pragma once
// The proxy's own request headers: `quillbeck-agent` names the calling agent and every
// `quillbeck-tag-<name>` header tags the request. They are read for identification and removed
// before the request goes upstream. Pure functions; safe from any thread.
#include <optional>
#include <string>

#include "core/tag_map.hpp"
#include "http/common.hpp"

namespace quillbeck::proxy {

struct QuillbeckMetadata {
  std::optional<std::string> agent;  // the last visible-ASCII `quillbeck-agent` value
  core::TagMap tags;                 // tag name (lower case, may be empty) -> last value
};

// Visits every header in order; names compare in lower case. A value is used only when each of
// its bytes is a tab or within 32..126, else it is skipped; values are taken untrimmed.
QuillbeckMetadata extract_quillbeck_metadata(const http::bhttp::fields& headers);

// A copy of `headers` without any `quillbeck-agent` or `quillbeck-tag-*` header (valid or not);
// every other field is kept, in order.
http::bhttp::fields without_quillbeck_headers(const http::bhttp::fields& headers);

}  // namespace quillbeck::proxy
