#pragma once
// Who may talk to the MCP server. Nothing authenticates an MCP client, so a web page open in a
// local browser must not reach the tools: a request whose Origin header is present and names
// anything but a loopback origin is refused. When the listener is bound to a loopback address,
// the Host header must also name a loopback address or "localhost", which defeats DNS
// rebinding; behind a reverse proxy (a non-loopback bind) Host is not checked. Clients that send
// no Origin (every client but a browser) are unaffected. Pure functions, safe from any thread.
// The loopback names are those of http/browser_guard.hpp, which every listener shares.
#include "http/handler.hpp"

namespace quillbeck::mcp {

// The layer that answers 403 to a refused request before any processing.
http::Middleware origin_guard(bool check_host);

}  // namespace quillbeck::mcp
