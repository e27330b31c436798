#pragma once
// The panel's sign-in state: open without sign-in, sign-in required, or waiting for the first-run
// setup. Pure functions, safe from any thread.
#include <cstdint>
#include <string_view>

#include "config/schema.hpp"

namespace quillbeck::auth {

enum class AuthState { kOpen, kLogin, kSetup };

std::string_view as_str(AuthState s) noexcept;  // "open", "login", "setup"

namespace state {

// Once any user exists the state is login, whatever the mode. With no user: open stays open,
// login asks for setup, and auto is open on a loopback bind and setup otherwise. `user_count`
// must come from a successful count: a failed count is the caller's error, never zero users.
AuthState resolve(config::AuthMode mode, std::int64_t user_count, bool bind_is_loopback) noexcept;

// Whether the panel's configured `bind` value, parsed alone as an IP address, is a loopback
// address (127.0.0.0/8 or ::1). A host name, a bracketed IPv6 value or anything that does not
// parse is not loopback.
bool is_loopback_bind(std::string_view bind) noexcept;

}  // namespace state
}  // namespace quillbeck::auth
