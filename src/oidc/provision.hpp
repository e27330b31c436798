#pragma once
// The account behind an OpenID Connect sign-in: created as an external user at the first
// sign-in, its role following the groups at every later one, and its team memberships replaced
// by the mapped teams.
//
// The steps are separate store statements; a concurrent first sign-in of the same user is
// handled by taking the account the other sign-in created. Safe to call from any thread (the
// stores are).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "auth/teams.hpp"
#include "auth/users.hpp"
#include "core/result.hpp"
#include "store/db_error.hpp"

namespace quillbeck::oidc {

struct ProvisionedUser {
  auth::User user;
  std::vector<std::string> team_names;
};

struct ProvisionError {
  std::string message;  // "password account ... cannot sign in through OpenID Connect", ...
  std::string to_string() const { return message; }
};

// Finds the account by name (ASCII letter case ignored) or creates it with `role`.
boost::asio::awaitable<core::Result<ProvisionedUser, ProvisionError>> provision_oidc_user(
    const auth::UserStore& users, std::string username, auth::Role role,
    std::vector<std::string> team_names);

// Replaces the user's memberships with the teams of these exact names; unknown names are
// skipped and no team is created.
boost::asio::awaitable<store::DbResult<void>> assign_teams_from_groups(
    const auth::TeamStore& teams, std::int64_t user_id, std::vector<std::string> team_names);

}  // namespace quillbeck::oidc
