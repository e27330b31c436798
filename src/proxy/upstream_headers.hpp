#pragma once
// The header rules of forwarding: which of the agent's headers go upstream, which upstream
// headers a cached answer keeps and which a streamed answer passes on. Pure functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/common.hpp"

namespace quillbeck::proxy {

// True exactly for "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
// "te", "trailer", "transfer-encoding" and "upgrade": each a known field, so a parsed field's
// name is matched in any letter case.
bool is_hop_by_hop(http::bhttp::field name) noexcept;
// The same for a name as text.
bool is_hop_by_hop(std::string_view lower_name) noexcept;

// The agent's headers that travel upstream, in order: those whose value is visible ASCII, except
// `accept-encoding` (answers must arrive uncompressed so that their usage can be read). Framing
// headers are left in; the HTTP client sets its own.
http::bhttp::fields upstream_headers(const http::bhttp::fields& agent);
// The same in place: removes from `agent` the fields that do not travel.
void keep_upstream_headers(http::bhttp::fields& agent);

// The upstream headers a cached answer keeps: lower-case names, values as text, in order;
// hop-by-hop, `set-cookie` and values that are not visible ASCII are left out.
std::vector<std::pair<std::string, std::string>> cacheable_headers(
    const http::bhttp::fields& upstream);

}  // namespace quillbeck::proxy
