// The session cookie as the panel writes and reads it: apart from the handlers of login.cpp, so
// that reading the cookie header needs nothing of the panel's state.
#include "auth/cookie.hpp"
#include "panel/login.hpp"

namespace quillbeck::panel::login {

std::string set_cookie_header(std::string_view value, std::int64_t max_age, bool secure) {
  return auth::cookie::session_set_cookie(value, max_age, secure, auth::cookie::SameSite::kStrict);
}

std::optional<std::string> session_id_from_cookies(const http::bhttp::fields& headers,
                                                   std::string_view secret) {
  auto it = headers.find(http::bhttp::field::cookie);
  if (it == headers.end()) return std::nullopt;
  std::string_view value = it->value();
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  const std::string prefix = std::string(auth::cookie::kSessionCookieName) + "=";
  while (true) {
    auto semi = value.find(';');
    std::string_view piece = value.substr(0, semi);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece.starts_with(prefix)) return auth::cookie::verify(piece.substr(prefix.size()), secret);
    if (semi == std::string_view::npos) return std::nullopt;
    value.remove_prefix(semi + 1);
  }
}

}  // namespace quillbeck::panel::login
