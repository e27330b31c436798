#pragma once
// Who may talk to the MCP server. Nothing authenticates an MCP client, so a web page open in a
// local browser must not reach the tools: a request whose Origin header is present and names
// anything but a loopback origin is refused. When the listener is bound to a loopback address,
// the Host header must also name a loopback address or "localhost", which defeats DNS
// rebinding; behind a reverse proxy (a non-loopback bind) Host is not checked. Clients that send
// no Origin (every client but a browser) are unaffected. Pure functions, safe from any thread.
#include <string_view>

#include "http/handler.hpp"

namespace quillbeck::mcp {

// "localhost" (any letter case), an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1 (in
// brackets), optionally followed by ":port".
bool is_loopback_authority(std::string_view authority);
// "scheme://" followed by a loopback authority; "null" and anything else are not.
bool is_loopback_origin(std::string_view origin);

// The layer that answers 403 to a refused request before any processing.
http::Middleware origin_guard(bool check_host);

}  // namespace quillbeck::mcp
