/*
 * Resolves a sign-in name to a stored external account and, in a separate call, turns team names
 * into memberships. provision_oidc_user looks the name up, then either brings the role of the
 * found row in line or creates a new row, and passes the team names through untouched.
 * assign_teams_from_groups needs a user id, so it comes after the account exists. A store failure
 * ends either coroutine at once and is returned as an error value.
 */
#include "oidc/provision.hpp"

#include <map>
#include <optional>
#include <utility>

namespace quillbeck::oidc {
namespace {

ProvisionError not_external(const auth::User& u) {
  return ProvisionError{"account " + std::to_string(u.id) +
                        " signs in with a password, not through OpenID Connect"};
}

}  // namespace

boost::asio::awaitable<core::Result<ProvisionedUser, ProvisionError>> provision_oidc_user(
    const auth::UserStore& users, std::string username, auth::Role role,
    std::vector<std::string> team_names) {
  using R = core::Result<ProvisionedUser, ProvisionError>;
  auto found = co_await users.find_by_username(username);
  if (!found) co_return R(core::Err(ProvisionError{found.error().to_string()}));
  if (*found) {
    auth::User user = std::move(**found);
    // Tested before set_role, so a refused password account keeps its stored role.
    if (!user.external) co_return R(core::Err(not_external(user)));
    if (user.role != role) {
      auto set = co_await users.set_role(user.username, role);
      if (!set) co_return R(core::Err(ProvisionError{set.error().to_string()}));
    }
    // set_role does not touch the local copy, so the row is read back by id; an empty result keeps
    // the copy already held.
    auto again = co_await users.find_by_id(user.id);
    if (!again) co_return R(core::Err(ProvisionError{again.error().to_string()}));
    if (*again) user = std::move(**again);
    co_return ProvisionedUser{std::move(user), std::move(team_names)};
  }
  auto created = co_await users.create_external(username, role);
  if (created) co_return ProvisionedUser{std::move(*created), std::move(team_names)};
  // Only a duplicate name justifies a second lookup; other creation errors are final.
  if (created.error().kind != auth::CreateErrorKind::kDuplicate) {
    co_return R(core::Err(ProvisionError{created.error().to_string()}));
  }
  // Another sign-in created the name in the meantime: use its account as it is.
  auto winner = co_await users.find_by_username(username);
  if (!winner) co_return R(core::Err(ProvisionError{winner.error().to_string()}));
  if (!*winner) {
    co_return R(core::Err(ProvisionError{"user vanished after duplicate-username race"}));
  }
  if (!(*winner)->external) co_return R(core::Err(not_external(**winner)));
  co_return ProvisionedUser{std::move(**winner), std::move(team_names)};
}

boost::asio::awaitable<store::DbResult<void>> assign_teams_from_groups(
    const auth::TeamStore& teams, std::int64_t user_id, std::vector<std::string> team_names) {
  auto all = co_await teams.list_teams();
  if (!all) co_return store::DbResult<void>(core::Err(std::move(all).error()));
  std::map<std::string, std::int64_t> by_name;  // exact names
  for (const auth::Team& t : *all) by_name.emplace(t.name, t.id);
  std::vector<std::int64_t> ids;
  for (const auto& name : team_names) {
    // With Dev=1 and Ops=2, the names {"ops", "Ops"} yield just {2}.
    if (auto it = by_name.find(name); it != by_name.end()) ids.push_back(it->second);
  }
  // An empty list is passed on too, which is how a user loses all memberships.
  co_return co_await teams.set_memberships(user_id, std::move(ids));
}

}  // namespace quillbeck::oidc
