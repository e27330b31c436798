// User and session administration for local tools: list, create and delete users, set a
// password, list and revoke sessions. Only the operator's bearer tokens may use them (a virtual
// key belongs to an agent, which must not administer the panel); the owner-only socket is the
// other barrier.
#include "http/extract.hpp"
#include "sdk_api/auth_check.hpp"
#include "sdk_api/handlers.hpp"
#include "sdk_api/request_body.hpp"

namespace quillbeck::sdk_api {

namespace bhttp = http::bhttp;

namespace {

// The role stays empty when the field is missing or null; create_user() decides what that means.
struct UserBody {
  std::string username;
  std::string password;
  std::optional<std::string> role;
};

struct PasswordBody {
  std::string password;
};

// Fields are read without a check after each one; finish() gives either the filled record or the
// error, so the partly filled record never reaches a handler.
core::Result<UserBody, core::JsonReadError> read_user(const nlohmann::json& v) {
  core::JsonRecordReader r(v, "", {"username", "password", "role"});
  UserBody out;
  r.req("username", out.username);
  r.req("password", out.password);
  r.opt("role", out.role);
  return r.finish(std::move(out));
}

core::Result<PasswordBody, core::JsonReadError> read_password(const nlohmann::json& v) {
  core::JsonRecordReader r(v, "", {"password"});
  PasswordBody out;
  r.req("password", out.password);
  return r.finish(std::move(out));
}

// Unicode characters of a UTF-8 text (JSON strings are valid UTF-8).
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that do not continue a character; continuation bytes have the form 10xxxxxx.
  // For "é" (C3 A9), C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so two bytes give 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Returns the finished 400 answer when the password is refused and nothing when it passes. The
// limit itself passes: with a minimum of 12, twelve characters are accepted and eleven are not.
std::optional<http::Response> too_short(const SdkApiState& state, std::string_view password) {
  if (char_count(password) >= state.min_password_len) return std::nullopt;
  return text(bhttp::status::bad_request,
              "password must be >= " + std::to_string(state.min_password_len) + " chars");
}

http::Response store_error(const store::DbError& e) {
  return text(bhttp::status::internal_server_error, e.to_string());
}

// The answer for a state whose user or session store pointer is not set; handlers test the pointer
// before using it.
http::Response no_store() {
  return text(bhttp::status::internal_server_error, "database unavailable");
}

}  // namespace

Task<http::Response> list_users(const SdkApiState& state, http::Request& req) {
  // The token is checked before the store pointer, so a caller without operator rights gets the
  // refusal whether or not a store is present.
  if (auto refused = require_operator(req.headers(), state)) co_return std::move(*refused);
  if (!state.users) co_return no_store();
  auto users = co_await state.users->list();
  if (!users) co_return store_error(users.error());
  // Created as an array up front so that an empty list is sent as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& u : *users) {
    // Fields are picked one by one, so whatever else a user record holds stays out of the answer.
    // A new field in the record must be added here to be seen.
    nlohmann::json e = nlohmann::json::object();
    e["created_at"] = core::format_rfc3339(u.created_at);
    e["username"] = u.username;
    out.push_back(std::move(e));
  }
  co_return json_answer(bhttp::status::ok, out);
}

// The checks run in a fixed order: body, token, password length, store. A request with several
// problems is answered for the first of them, so a malformed body gets its own error even with a
// wrong token.
Task<http::Response> create_user(const SdkApiState& state, http::Request& req) {
  auto body = co_await read_record<UserBody>(req, read_user);
  if (!body) co_return std::move(body).error();
  if (auto refused = require_operator(req.headers(), state)) co_return std::move(*refused);
  if (auto refused = too_short(state, body->password)) co_return std::move(*refused);
  // No role is an administrator; other texts map as the stored roles do.
  const auth::Role role = body->role ? auth::parse_role(*body->role) : auth::Role::kAdmin;
  if (!state.users) co_return no_store();
  // The username is moved into the store call below, and the answer still needs it afterwards.
  std::string name = body->username;
  auto created =
      co_await state.users->create(std::move(body->username), std::move(body->password), role);
  if (!created) {
    // A taken name is the caller's to resolve and gets 409; other creation failures are answered
    // as 500.
    if (created.error().kind == auth::CreateErrorKind::kDuplicate) {
      co_return text(bhttp::status::conflict, "username already exists");
    }
    co_return text(bhttp::status::internal_server_error,
                   "create failed: " + created.error().to_string());
  }
  nlohmann::json out = nlohmann::json::object();
  out["id"] = created->id;
  out["username"] = std::move(name);
  co_return json_answer(bhttp::status::created, out);
}

Task<http::Response> delete_user(const SdkApiState& state, http::Request& req) {
  auto name = http::path_param(req, "username");
  if (!name) co_return std::move(name).error();
  if (auto refused = require_operator(req.headers(), state)) co_return std::move(*refused);
  if (!state.users) co_return no_store();
  // The store decides whether this is the last user and reports it as an outcome; the handler
  // takes no count of its own.
  auto outcome = co_await state.users->delete_checked(std::move(*name));
  if (!outcome) co_return store_error(outcome.error());
  switch (*outcome) {
    case auth::DeleteOutcome::kDeleted:
      co_return http::Response::empty(bhttp::status::no_content);
    case auth::DeleteOutcome::kNotFound:
      co_return text(bhttp::status::not_found, "no such user");
    // Leaves the switch for the return below, which also gives the function an answer on its final
    // path.
    case auth::DeleteOutcome::kLastUser:
      break;
  }
  co_return text(bhttp::status::conflict, "refusing to delete the last user");
}

Task<http::Response> set_password(const SdkApiState& state, http::Request& req) {
  auto name = http::path_param(req, "username");
  if (!name) co_return std::move(name).error();
  auto body = co_await read_record<PasswordBody>(req, read_password);
  if (!body) co_return std::move(body).error();
  if (auto refused = require_operator(req.headers(), state)) co_return std::move(*refused);
  // Runs before the lookup of the user, so a short password gets 400 even when the name is
  // unknown.
  if (auto refused = too_short(state, body->password)) co_return std::move(*refused);
  if (!state.users) co_return no_store();
  auto changed = co_await state.users->set_password(std::move(*name), std::move(body->password));
  // The result has two levels: an error means the database failed, while a false value means it
  // worked but no user had that name.
  if (!changed) co_return store_error(changed.error());
  if (!*changed) co_return text(bhttp::status::not_found, "no such user");
  co_return http::Response::empty(bhttp::status::no_content);
}

Task<http::Response> list_sessions(const SdkApiState& state, http::Request& req) {
  if (auto refused = require_operator(req.headers(), state)) co_return std::move(*refused);
  if (!state.sessions) co_return no_store();
  auto sessions = co_await state.sessions->list();
  if (!sessions) co_return store_error(sessions.error());
  nlohmann::json out = nlohmann::json::array();
  // Sessions are listed as the store returns them, with no filter on expiry here; a caller has to
  // compare expires_at itself.
  for (const auto& s : *sessions) {
    nlohmann::json e = nlohmann::json::object();
    e["created_at"] = core::format_rfc3339(s.created_at);
    e["expires_at"] = core::format_rfc3339(s.expires_at);
    e["id"] = s.id;
    e["username"] = s.username;
    out.push_back(std::move(e));
  }
  co_return json_answer(bhttp::status::ok, out);
}

Task<http::Response> revoke_session(const SdkApiState& state, http::Request& req) {
  auto id = http::path_param(req, "id");
  if (!id) co_return std::move(id).error();
  if (auto refused = require_operator(req.headers(), state)) co_return std::move(*refused);
  if (!state.sessions) co_return no_store();
  // The id goes to the store exactly as it came from the path, with no change of case.
  auto deleted = co_await state.sessions->delete_session(std::move(*id));
  if (!deleted) co_return store_error(deleted.error());
  // False means that nothing was deleted, so revoking the same session twice gives 204 and then
  // 404.
  if (!*deleted) co_return text(bhttp::status::not_found, "no such session");
  co_return http::Response::empty(bhttp::status::no_content);
}

}  // namespace quillbeck::sdk_api
