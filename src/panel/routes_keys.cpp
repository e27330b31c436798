/*
 * Lists, issues and revokes the virtual keys kept in auth.toml. Each handler loads the records
 * afresh on the worker pool, decides from the caller's role and the team on the stored record, and
 * then answers or hands an edit to the same pool. A token leaves the server only in the answer to
 * the post that made it. Posting an existing id replaces that key and its token, so the caller
 * must be allowed to manage both the old team and the new one.
 */
#include "panel/routes_keys.hpp"

#include <optional>
#include <string>

#include "auth/keys.hpp"
#include "auth/keys_write.hpp"
#include "core/json_strict.hpp"
#include "core/time.hpp"
#include "http/extract.hpp"
#include "http/json_body.hpp"
#include "panel/auth.hpp"
#include "panel/authz.hpp"
#include "panel/routes_common.hpp"
#include "policy/key_caps.hpp"

namespace quillbeck::panel::routes {
namespace {

using nlohmann::json;

// Holds only what a caller may choose; the token and the creation time are set by put_key. Without
// a team_id the key belongs to no team, and without expires_at it does not expire.
struct CreateKeyBody {
  std::string id;
  core::ScopePredicate scope;
  std::optional<auth::KeyBudget> budget;
  std::optional<core::UtcTime> expires_at;
  std::optional<std::int64_t> team_id;
};

// Field errors are collected in the reader and come out of finish(), so b is returned only if
// every field was read without a failure.
core::Result<CreateKeyBody, core::JsonReadError> read_create_body(const json& v) {
  if (!v.is_object()) return core::Err{core::json_type_error(v, "", "a key object")};
  core::JsonRecordReader r(v, "", {"id", "scope", "budget", "expires_at", "team_id"});
  CreateKeyBody b;
  r.req("id", b.id);
  r.opt("scope", b.scope);
  r.opt("budget", b.budget);
  std::optional<std::string> expires;
  // The value is tested as well as the call, because a successful read of an optional field may
  // still have produced nothing to parse.
  if (r.opt("expires_at", expires) && expires) {
    auto t = core::parse_rfc3339(*expires);
    if (t) {
      b.expires_at = *t;
    } else {
      // Recorded under the field's name, so the caller sees a detail that begins with "expires_at:
      // ".
      r.fail("expires_at", t.error().message);
    }
  }
  r.opt("team_id", b.team_id);
  return r.finish(std::move(b));
}

// Times are shown in UTC whatever offset they were given in: 2000-01-01T00:00:00+02:00 becomes
// 1999-12-31T22:00:00Z.
std::string instant_text(core::UtcTime t) { return core::format_rfc3339(t, core::UtcOffset::kZ); }
json opt_instant(const std::optional<core::UtcTime>& t) {
  return t ? json(instant_text(*t)) : json(nullptr);
}

// The row leaves out the token on purpose: a listing must not reveal it. Unset values are written
// as null, so each row has the same keys.
json key_row(const auth::KeyRecord& k, core::UtcTime now) {
  json row = json::object();
  if (k.budget) {
    row["budget"] = json{{"action", k.budget->action},
                         {"limit_cents", k.budget->limit_cents},
                         {"period", k.budget->period}};
  } else {
    row["budget"] = nullptr;
  }
  row["created_at"] = opt_instant(k.created_at);
  row["expires_at"] = opt_instant(k.expires_at);
  row["id"] = k.id;
  row["revoked_at"] = opt_instant(k.revoked_at);
  json scope;
  core::to_json(scope, k.scope);
  row["scope"] = std::move(scope);
  // Revocation is tested first, so a key both revoked and past its expiry shows "revoked". With <=
  // a key counts as expired from the exact instant of its expiry.
  const char* st = k.revoked_at                             ? "revoked"
                   : (k.expires_at && *k.expires_at <= now) ? "expired"
                                                            : "active";
  row["status"] = st;
  row["team_id"] = k.team_id ? json(*k.team_id) : json(nullptr);
  return row;
}

// The records of auth.toml, or none when it does not load.
std::vector<auth::KeyRecord> load_records(const std::filesystem::path& path) {
  auto store = auth::KeyStore::load_from_path(path);
  if (!store) return {};
  return store->records();
}

// An empty result means either a key without a team or no such key; found tells them apart for
// callers that pass it. Legacy records are skipped, so their ids do not match.
std::optional<std::int64_t> team_of(const std::vector<auth::KeyRecord>& records,
                                    std::string_view id, bool* found = nullptr) {
  for (const auto& r : records) {
    if (!r.legacy && r.id == id) {
      if (found) *found = true;
      return r.team_id;
    }
  }
  if (found) *found = false;
  return std::nullopt;
}

http::Task<http::Response> get_keys(AppState state, http::Request& req) {
  const auto* user = auth_layers::session_user(req);
  auto scope = authz::spend_scope(user);
  // Taken once, so that all rows are judged against the same instant.
  const auto now = core::now_utc();
  auto records_job = [path = *state.auth_path] { return load_records(path); };
  auto records = co_await state.pool.run(std::move(records_job));
  json rows = json::array();
  for (const auto& k : records) {
    if (k.legacy) continue;
    if (!scope.allows(k.team_id)) continue;
    rows.push_back(key_row(k, now));
  }
  co_return ok_json(json{{"rows", std::move(rows)}});
}

http::Task<http::Response> put_key(AppState state, http::Request& req) {
  auto body = co_await http::json_body(req);
  if (!body) co_return std::move(body).error();
  const auto* user = auth_layers::session_user(req);
  if (auto c = authz::require_member_or_admin(user); !c) co_return std::move(c).error();
  auto parsed = read_create_body(*body);
  if (!parsed)
    co_return detail_error(status::bad_request, "invalid_key", parsed.error().to_string());
  CreateKeyBody b = std::move(*parsed);
  if (auto c = authz::require_team_manage(user, b.team_id); !c) co_return std::move(c).error();

  auto records_job = [path = *state.auth_path] { return load_records(path); };
  auto records = co_await state.pool.run(std::move(records_job));
  bool exists = false;
  auto current_team = team_of(records, b.id, &exists);
  // The check above covers only the team named in the body. Without this one a member could take
  // over another team's key by posting its id together with their own team.
  if (exists) {
    if (auto c = authz::require_team_manage(user, current_team); !c) co_return std::move(c).error();
  }
  // The cap is built only to validate the budget and is then dropped. This also limits the id: "a
  // b" is refused with a budget but accepted without one.
  if (b.budget) {
    auto cap =
        policy::key_budget_cap(b.id, b.budget->period, b.budget->limit_cents, b.budget->action);
    if (!cap) co_return detail_error(status::bad_request, "invalid_key", cap.error().to_string());
  }
  auto token = auth::generate_token();
  if (!token) co_return detail_error(status::bad_request, "invalid_key", token.error().to_string());

  // revoked_at is left unset, so posting the id of a revoked key makes it active again, with a new
  // token and creation time.
  auth::KeyRecord rec;
  rec.id = b.id;
  rec.token = *token;
  rec.scope = std::move(b.scope);
  rec.budget = std::move(b.budget);
  rec.created_at = core::now_utc();
  rec.expires_at = b.expires_at;
  rec.team_id = b.team_id;
  // rec is copied into the job, not moved, because the answer below still reads its id and token.
  auto written_job = [path = *state.auth_path, rec] {
    return auth::keys_write::upsert_key(path, rec);
  };
  auto written = co_await state.pool.run(std::move(written_job));
  if (!written)
    co_return detail_error(status::bad_request, "invalid_key", written.error().to_string());
  co_return ok_json(json{{"id", rec.id}, {"token", rec.token}});
}

http::Task<http::Response> delete_key(AppState state, http::Request& req) {
  auto id = http::path_param(req, "id");
  if (!id) co_return std::move(id).error();
  const auto* user = auth_layers::session_user(req);
  if (auto c = authz::require_member_or_admin(user); !c) co_return std::move(c).error();
  auto records_job = [path = *state.auth_path] { return load_records(path); };
  auto records = co_await state.pool.run(std::move(records_job));
  // An unknown id counts here as a key without a team. A member is refused before learning whether
  // it exists, while a caller who passes goes on to the 404 below.
  if (auto c = authz::require_team_manage(user, team_of(records, *id)); !c) {
    co_return std::move(c).error();
  }
  auto revoked_job = [path = *state.auth_path, key = *id] {
    return auth::keys_write::revoke_key(path, key, core::now_utc());
  };
  auto revoked = co_await state.pool.run(std::move(revoked_job));
  if (!revoked) {
    // An unknown id is the caller's mistake and gets 404; other failures of the edit are answered
    // with 500.
    if (revoked.error().kind == auth::KeyWriteErrorKind::kNoSuchKey) {
      co_return code_error(status::not_found, "not_found");
    }
    co_return detail_error(status::internal_server_error, "write_failed",
                           revoked.error().to_string());
  }
  co_return ok_json(json{{"revoked", *id}});
}

}  // namespace

// Each handler captures its own copy of the state, so the routes do not depend on the caller's
// object staying alive. POST both creates and replaces.
void mount_keys(http::Router& router, const AppState& state) {
  router.get("/api/keys", [state](http::Request& req) { return get_keys(state, req); });
  router.post("/api/keys", [state](http::Request& req) { return put_key(state, req); });
  router.del("/api/keys/{id}", [state](http::Request& req) { return delete_key(state, req); });
}

}  // namespace quillbeck::panel::routes
