/*
 * Checks the sign-in state rules and the loopback test as plain tables of inputs and expected
 * results. Both functions are pure, so no database or clock is needed.
 */
#include "auth/state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillbeck::auth::state {
namespace {

using config::AuthMode;

// The first six rows cross the three modes with both bind kinds for zero users. The last three
// give each mode at least one user, where the answer must be login whatever the other inputs are.
TEST(AuthStateTest, Resolve) {
  struct Case {
    AuthMode mode;
    std::int64_t users;
    bool loopback;
    AuthState want;
  };
  for (const Case c : {
           Case{AuthMode::kAuto, 0, true, AuthState::kOpen},
           Case{AuthMode::kAuto, 0, false, AuthState::kSetup},
           Case{AuthMode::kOpen, 0, false, AuthState::kOpen},
           Case{AuthMode::kOpen, 0, true, AuthState::kOpen},
           Case{AuthMode::kLogin, 0, true, AuthState::kSetup},
           Case{AuthMode::kLogin, 0, false, AuthState::kSetup},
           Case{AuthMode::kAuto, 1, true, AuthState::kLogin},
           Case{AuthMode::kOpen, 3, false, AuthState::kLogin},
           Case{AuthMode::kLogin, 1, true, AuthState::kLogin},
       }) {
    EXPECT_EQ(resolve(c.mode, c.users, c.loopback), c.want)
        << config::to_string(c.mode) << " " << c.users << " " << c.loopback;
  }
  EXPECT_EQ(as_str(AuthState::kOpen), "open");
  EXPECT_EQ(as_str(AuthState::kLogin), "login");
  EXPECT_EQ(as_str(AuthState::kSetup), "setup");
}

TEST(AuthStateTest, LoopbackBind) {
  // Parsing is strict: a host name, brackets, a port or a leading space each make the value
  // something other than a bare address, and the result is false.
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"192.168.1.10", false},
      {"localhost", false},
      {"[::1]", false},
      {"::ffff:127.0.0.1", false},
      {"", false},
      {" 127.0.0.1", false},
      {"127.0.0.1:8080", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  // The case with a NUL has an explicit length of 11: nine characters of address, the NUL and one
  // more. Without the length it would shrink to a valid loopback address.
  for (const auto& [bind, want] : cases) EXPECT_EQ(is_loopback_bind(bind), want) << bind;
}

}  // namespace
}  // namespace quillbeck::auth::state
