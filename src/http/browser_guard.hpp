#pragma once
// What a listener needs to tell a browser's request from a local client's: the names a loopback
// listener answers to (against DNS rebinding, where a page's own host name comes to resolve to
// 127.0.0.1 and the browser then treats the listener as that page's origin) and the origins
// that count as a listener's own. Every listener on a loopback bind checks `Host`; clients that
// are not browsers send no `Origin` and are unaffected by the origin checks.
//
// Pure functions over texts; safe from any thread.
#include <string>
#include <string_view>

namespace quillbeck::http {

// "localhost" (any letter case), an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1 (in
// brackets), optionally followed by ":port".
bool is_loopback_authority(std::string_view authority);
// "scheme://" followed by a loopback authority; "null" and anything else are not.
bool is_loopback_origin(std::string_view origin);

// The `Host` values a listener answers. With `check` off, any; otherwise a loopback authority or
// the bind address itself, either with any port.
struct HostRule {
  bool check = false;
  std::string bind;  // the configured bind address, as written ("127.0.0.1", "::1")
};

// The rule of a listener bound to `bind`: checked when `bind` is an IPv4 loopback address or ::1.
HostRule host_rule_for_bind(std::string_view bind);
bool host_allowed(const HostRule& rule, std::string_view host);

// `origin` ("scheme://authority") names `host` (a `Host` value): letter case and the scheme's
// default port aside. An absent origin is not handled here.
bool same_origin(std::string_view origin, std::string_view host);
// The origin is the listener's own: the same origin as `host`, or, when `host` is a loopback
// authority, any loopback origin with the same port (a page opened at http://localhost:4747 is
// the same listener as one opened at http://127.0.0.1:4747).
bool is_own_origin(std::string_view origin, std::string_view host);

// A media type of JSON: "application/json" or any "+json" type, parameters and letter case
// aside.
bool is_json_media_type(std::string_view content_type);

}  // namespace quillbeck::http
