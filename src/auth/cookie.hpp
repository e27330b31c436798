#pragma once
// Signed cookie values: "<value>.<64 lower-case hex digits of HMAC-SHA-256(key, value)>".
//
// The panel signs the session id with its session secret and checks the cookie on every request.
// `verify` splits at the first '.', so a value that itself contains a '.' signs but never
// verifies (session ids never contain one). The MAC digits are accepted in either case and
// compared in constant time. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace quillbeck::auth::cookie {

std::string sign(std::string_view value, std::string_view key);

// The value when the signature holds under `key`; none for any defect (no '.', digits that are
// not hex or not 64 of them, a wrong MAC), without saying which.
std::optional<std::string> verify(std::string_view signed_value, std::string_view key);

}  // namespace quillbeck::auth::cookie
