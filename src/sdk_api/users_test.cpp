// User and session administration.
#include <gtest/gtest.h>

#include "auth/sessions.hpp"
#include "sdk_api/test_support.hpp"

namespace quillbeck::sdk_api {
namespace {

using testing::Answer;
using testing::Harness;
using testing::query_text;

// Joins the JSON by hand without escaping, so names and passwords must not contain quotes or
// backslashes. The extra text has to begin with its own comma, as in ,"role":"member". The default
// password has 13 characters, just over the minimum of 12.
std::string user(const std::string& name, const std::string& extra = "",
                 const std::string& password = "correct horse") {
  return R"({"username":")" + name + R"(","password":")" + password + "\"" + extra + "}";
}

// An agent's virtual key must not make itself an administrator of the panel, nor see or end the
// panel's sessions; the operator's bearer token still can.
TEST(Users, AVirtualKeyAdministersNothing) {
  Harness h;
  // Gives the delete and password calls below a real target, so a 403 there cannot be mistaken for
  // a missing user.
  ASSERT_EQ(h.call("POST", "/v1/users", user("owner")).status, 201);
  // One call for each handler of user and session administration. Session x does not exist, so its
  // 403 also shows that the token is judged before the lookup.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"GET", "/v1/users"},          {"POST", "/v1/users"},
      {"DELETE", "/v1/users/owner"}, {"POST", "/v1/users/owner/password"},
      {"GET", "/v1/sessions"},       {"DELETE", "/v1/sessions/x"},
  };
  for (const auto& [method, path] : calls) {
    std::optional<std::string> body;
    // The bodies are complete and valid because the handlers read them before the token; a broken
    // one would be answered with its own error and never reach the 403.
    if (path == "/v1/users") body = user("mallory", R"(,"role":"admin")", "long enough password");
    if (path.ends_with("/password")) body = R"({"password":"long enough password"})";
    Answer a = h.call(method, path, body, testing::kAgentToken);
    EXPECT_EQ(a.status, 403) << method << " " << path;
    EXPECT_EQ(a.body, "forbidden") << method << " " << path;
  }
  // The joined list being exactly "owner" shows both that mallory was not created and that owner
  // was not deleted.
  EXPECT_EQ(query_text(h.pool(), "SELECT group_concat(username) FROM users"), "owner");
  Answer list = h.call("GET", "/v1/users");
  EXPECT_EQ(list.status, 200);
}

TEST(Users, CreateListDeleteWithRoles) {
  Harness h;
  Answer empty = h.call("GET", "/v1/users");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  // The role is the text expected in the database, not the one sent.
  struct Case {
    std::string body;
    std::string role;
  };
  // A missing or null role gives admin. A text that is not recognised falls back to viewer, and
  // matching is by exact case, so "Admin" becomes viewer too.
  const std::vector<Case> cases = {
      {user("alice"), "admin"},
      {user("bob", R"(,"role":null)"), "admin"},
      {user("carol", R"(,"role":"member")"), "member"},
      {user("dave", R"(,"role":"Admin")"), "viewer"},
      {user("erin", R"(,"role":"viewer")"), "viewer"},
      {user("frank", R"(,"role":"boss")"), "viewer"},
  };
  std::int64_t last_id = 0;
  for (const auto& c : cases) {
    Answer a = h.call("POST", "/v1/users", c.body);
    ASSERT_EQ(a.status, 201) << c.body << a.body;
    nlohmann::json j = nlohmann::json::parse(a.body);
    // Ids must be positive and grow with each creation; last_id starts at 0 and follows the latest
    // one.
    EXPECT_GT(j["id"].get<std::int64_t>(), last_id);
    last_id = j["id"];
    const std::string name = j["username"];
    // Compares the raw text, which fixes the field order and the absence of spaces as well as the
    // values.
    EXPECT_EQ(a.body, R"({"id":)" + std::to_string(last_id) + R"(,"username":")" + name + "\"}");
    EXPECT_EQ(query_text(h.pool(), "SELECT role FROM users WHERE username = '" + name + "'"),
              c.role);
  }
  // Differs from the stored "alice" only in case, so the conflict shows that names are unique
  // regardless of case.
  Answer dup = h.call("POST", "/v1/users", user("ALICE"));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, "username already exists");

  nlohmann::json list = nlohmann::json::parse(h.call("GET", "/v1/users").body);
  // Six cases were created, and the refused duplicate added no row.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0]["username"], "alice");
  // Just created_at and username: a further field leaking into the list would fail here.
  EXPECT_EQ(list[0].size(), 2u);
  const std::string created = list[0]["created_at"];
  // The last six characters are the offset, so times are sent in UTC written as +00:00 and not as
  // Z.
  EXPECT_EQ(created.substr(created.size() - 6), "+00:00");

  // Removes the user stored as "bob"; the repeat below, in the stored spelling, then finds nobody.
  Answer del = h.call("DELETE", "/v1/users/BOB");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(h.call("DELETE", "/v1/users/bob").body, "no such user");
  EXPECT_EQ(h.call("DELETE", "/v1/users/a%20b").status, 404);
}

TEST(Users, PasswordLengthInCharacters) {
  Harness h;
  // Twelve accented letters are twelve characters, though 24 bytes.
  EXPECT_EQ(h.call("POST", "/v1/users",
                   user("u1", "",
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"))
                .status,
            201);
  // Eleven such letters are 22 bytes, so a check that counted bytes would let this one through.
  Answer short_pw =
      h.call("POST", "/v1/users",
             user("u2", "", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"));
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.body, "password must be >= 12 chars");
  // Checked before any database access, even for a user that does not exist.
  Answer set_short =
      h.call("POST", "/v1/users/nobody/password", std::string(R"({"password":"short"})"));
  EXPECT_EQ(set_short.body, "password must be >= 12 chars");
  EXPECT_EQ(
      h.call("POST", "/v1/users/nobody/password", std::string(R"({"password":"long enough pw"})"))
          .body,
      "no such user");
  // The user was stored as "u1", so the lookup for a password change ignores case as well.
  EXPECT_EQ(h.call("POST", "/v1/users/U1/password", std::string(R"({"password":"long enough pw"})"))
                .status,
            204);
  // The password is too short and the token is empty; the 401 shows that the token is judged
  // before the length.
  EXPECT_EQ(h.call("POST", "/v1/users/u1/password", std::string(R"({"password":"x"})"), "").status,
            401);
}

TEST(Users, TheLastUserStays) {
  Harness h;
  ASSERT_EQ(h.call("POST", "/v1/users", user("only")).status, 201);
  // With one user left, an unknown name is still reported as missing and not as the last user.
  EXPECT_EQ(h.call("DELETE", "/v1/users/ghost").body, "no such user");
  Answer last = h.call("DELETE", "/v1/users/only");
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.body, "refusing to delete the last user");
}

TEST(Sessions, ListAndRevoke) {
  Harness h;
  EXPECT_EQ(h.call("GET", "/v1/sessions").body, "[]");
  ASSERT_EQ(h.call("POST", "/v1/users", user("alice")).status, 201);
  // Only one user exists, so the query needs no condition.
  const auto uid = testing::query_int(h.pool(), "SELECT id FROM users");
  // One live session and one already expired (a negative lifetime).
  auth::SessionStore live(h.pool(), 3600);
  auth::SessionStore expired(h.pool(), -10);
  auto s1 = h.io().run(live.create(uid));
  auto s2 = h.io().run(expired.create(uid));
  ASSERT_TRUE(s1 && s2);
  Answer list = h.call("GET", "/v1/sessions");
  EXPECT_EQ(list.status, 200);
  nlohmann::json j = nlohmann::json::parse(list.body);
  // Both sessions appear, so the expired one is listed too.
  ASSERT_EQ(j.size(), 2u);
  std::vector<std::string> keys;
  // The JSON library keeps object keys sorted, so they can be compared as a list. The exact match
  // also means that no other session field is sent.
  for (auto it = j[0].begin(); it != j[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "expires_at", "id", "username"}));
  EXPECT_EQ(j[0]["username"], "alice");

  std::string upper = s1->id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Session ids are matched by exact case, unlike user names, so the upper-case form finds nothing
  // and the session survives for the next call.
  EXPECT_EQ(h.call("DELETE", "/v1/sessions/" + upper).body, "no such session");
  EXPECT_EQ(h.call("DELETE", "/v1/sessions/" + s1->id).status, 204);
  // The first call removed the row, so the repeat has nothing to revoke.
  EXPECT_EQ(h.call("DELETE", "/v1/sessions/" + s1->id).status, 404);
  EXPECT_EQ(h.call("GET", "/v1/sessions", std::nullopt, "").status, 401);
}

}  // namespace
}  // namespace quillbeck::sdk_api
