#pragma once
// Signed cookie values: "<value>.<64 lower-case hex digits of HMAC-SHA-256(key, value)>".
//
// The panel signs the session id with its session secret and checks the cookie on every request.
// `verify` splits at the first '.', so a value that itself contains a '.' signs but never
// verifies (session ids never contain one). The MAC digits are accepted in either case and
// compared in constant time. Pure functions, safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeck::auth::cookie {

std::string sign(std::string_view value, std::string_view key);

// The value when the signature holds under `key`; none for any defect (no '.', digits that are
// not hex or not 64 of them, a wrong MAC), without saying which.
std::optional<std::string> verify(std::string_view signed_value, std::string_view key);

// The name of the panel's session cookie.
inline constexpr std::string_view kSessionCookieName = "quillbeck_session";

// Strict for the password sign-in; Lax for OpenID Connect, whose callback arrives as a top-level
// navigation from the provider's site, which a Strict cookie would not survive.
enum class SameSite { kStrict, kLax };

// The text of the Set-Cookie header of the session cookie: "quillbeck_session=<value>; HttpOnly;
// SameSite=<Strict|Lax>; Path=/; Max-Age=<max_age>", then "; Secure" when `secure`. `value` is
// written as given; callers pass a signed session id or nothing.
std::string session_set_cookie(std::string_view value, std::int64_t max_age, bool secure,
                               SameSite same_site);

}  // namespace quillbeck::auth::cookie
