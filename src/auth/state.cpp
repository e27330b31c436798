#include "auth/state.hpp"

#include <boost/asio/ip/address.hpp>
#include <string>

namespace quillbeck::auth {

std::string_view as_str(AuthState s) noexcept {
  switch (s) {
    case AuthState::kOpen:
      return "open";
    case AuthState::kLogin:
      return "login";
    case AuthState::kSetup:
      break;
  }
  return "setup";
}

namespace state {

AuthState resolve(config::AuthMode mode, std::int64_t user_count, bool bind_is_loopback) noexcept {
  if (user_count > 0) return AuthState::kLogin;
  switch (mode) {
    case config::AuthMode::kOpen:
      return AuthState::kOpen;
    case config::AuthMode::kLogin:
      return AuthState::kSetup;
    case config::AuthMode::kAuto:
      break;
  }
  return bind_is_loopback ? AuthState::kOpen : AuthState::kSetup;
}

bool is_loopback_bind(std::string_view bind) noexcept {
  boost::system::error_code ec;
  // make_address takes a C string; a value holding a NUL byte is not an address.
  if (bind.find('\0') != std::string_view::npos) return false;
  const auto addr = boost::asio::ip::make_address(std::string(bind), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  // Only ::1 itself: an IPv4-mapped loopback is not the IPv6 loopback address.
  return addr.to_v6().is_loopback();
}

}  // namespace state
}  // namespace quillbeck::auth
