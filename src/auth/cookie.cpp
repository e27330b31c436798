/*
 * Signs and checks cookie values by recomputing a keyed MAC over the value, so both sides need the
 * same key; the header builder only joins text and does no signing itself.
 */
#include "auth/cookie.hpp"

#include "core/crypto.hpp"

namespace quillbeck::auth::cookie {

std::string sign(std::string_view value, std::string_view key) {
  std::string out(value);
  out += '.';
  out += core::hmac_sha256_hex(key, value);
  return out;
}

std::optional<std::string> verify(std::string_view signed_value, std::string_view key) {
  const auto dot = signed_value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto value = signed_value.substr(0, dot);
  // A trailing '.' is fine here: dot + 1 then equals the length, substr yields an empty view, and
  // the size check rejects it.
  auto mac = core::hex_decode(signed_value.substr(dot + 1));
  if (!mac || mac->size() != 32) return std::nullopt;
  const auto expected = core::hmac_sha256(key, value);
  // Borrows the bytes of expected, which must stay alive through the comparison.
  const std::string_view expected_view(reinterpret_cast<const char*>(expected.data()),
                                       expected.size());
  if (!core::constant_time_equal(*mac, expected_view)) return std::nullopt;
  return std::string(value);
}

std::string session_set_cookie(std::string_view value, std::int64_t max_age, bool secure,
                               SameSite same_site) {
  std::string out(kSessionCookieName);
  out += '=';
  out += value;
  // Max-Age= has to end both literals because the number is appended next; a max_age of 0 makes
  // browsers drop the cookie.
  out += same_site == SameSite::kLax ? "; HttpOnly; SameSite=Lax; Path=/; Max-Age="
                                     : "; HttpOnly; SameSite=Strict; Path=/; Max-Age=";
  out += std::to_string(max_age);
  if (secure) out += "; Secure";
  return out;
}

}  // namespace quillbeck::auth::cookie
