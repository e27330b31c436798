/*
 * Drives the panel's routes the way a browser would, for tests that need a given user. A
 * state-changing request first makes a GET to `/api/auth/check` for a CSRF token, then sends that
 * token with the same cookie. The `make_users` cookies stay empty until it has run, and an empty
 * cookie means a request without one. Users and teams are seeded through the stores, spend events
 * by direct SQL, and files are read back as raw bytes or through Python.
 */
#include "panel/routes_test_support.hpp"

namespace quillbeck::panel::testing {

Answer RoutesFixture::as(const std::string& cookie, verb method, const std::string& target,
                         const std::string& body) {
  Headers h;
  if (!cookie.empty()) h.emplace_back("cookie", cookie);
  if (method != verb::get) {
    h.emplace_back("x-csrf-token", csrf_for(cookie));
    h.emplace_back("content-type", "application/json");
  }
  return call(method, target, h, body);
}

nlohmann::json RoutesFixture::js(const Answer& a) { return nlohmann::json::parse(a.body); }

std::filesystem::path RoutesFixture::data(const char* name) const { return dir_.path() / name; }

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check existence itself.
std::string RoutesFixture::read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void RoutesFixture::write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps the permission bits alone: a regular file with st_mode 0100600 gives 0600. When stat fails
// the zeroed struct gives 0.
unsigned RoutesFixture::mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

nlohmann::json RoutesFixture::tomllib(const std::filesystem::path& p) {
  auto r = http::testing::run_command(
      "python3 -c 'import tomllib,json,sys; print(json.dumps(tomllib.load(open(sys.argv[1],"
      "\"rb\")), default=str))' '" +
      p.string() + "' 2>/dev/null");
  // A missing file and invalid TOML both make Python exit non-zero, so both come back as JSON
  // null.
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out);
}

void RoutesFixture::make_users() {
  red_ = io_.run(teams_.create_team("red"))->id;
  blue_ = io_.run(teams_.create_team("blue"))->id;
  admin_ = cookie_for(add_user("admin", auth::Role::kAdmin));
  auto m_red = add_user("mred", auth::Role::kMember);
  auto m_blue = add_user("mblue", auth::Role::kMember);
  auto v_red = add_user("vred", auth::Role::kViewer);
  lonely_ = cookie_for(add_user("lonely", auth::Role::kMember));
  // A failed ASSERT returns from this function only; the calling test runs on, with the three
  // cookies below still empty.
  ASSERT_TRUE(io_.run(teams_.add_member(red_, m_red)));
  ASSERT_TRUE(io_.run(teams_.add_member(blue_, m_blue)));
  ASSERT_TRUE(io_.run(teams_.add_member(red_, v_red)));
  member_red_ = cookie_for(m_red);
  member_blue_ = cookie_for(m_blue);
  viewer_red_ = cookie_for(v_red);
}

// Needs no CSRF token, which is what lets `csrf_for` call it without recursing.
Answer RoutesFixture::get_as(const std::string& cookie, const std::string& target) {
  return call(verb::get, target, cookie.empty() ? Headers{} : Headers{{"cookie", cookie}});
}

Answer RoutesFixture::post_as(const std::string& cookie, const std::string& target,
                              const std::string& body) {
  Headers h;
  if (!cookie.empty()) h.emplace_back("cookie", cookie);
  h.emplace_back("x-csrf-token", csrf_for(cookie));
  h.emplace_back("content-type", "application/json");
  return call(verb::post, target, h, body);
}

Answer RoutesFixture::delete_as(const std::string& cookie, const std::string& target) {
  Headers h;
  if (!cookie.empty()) h.emplace_back("cookie", cookie);
  h.emplace_back("x-csrf-token", csrf_for(cookie));
  return call(verb::delete_, target, h);
}

std::string RoutesFixture::csrf_for(const std::string& cookie) {
  auto a = get_as(cookie, "/api/auth/check");
  return nlohmann::json::parse(a.body).at("csrf_token").get<std::string>();
}

void RoutesFixture::add_event(const std::string& id, const std::string& agent,
                              std::int64_t minutes_ago, const std::string& actual,
                              const std::string& team, const std::string& outcome,
                              const std::string& decision, const std::string& model,
                              const std::string& tags) {
  const auto ts = core::format_rfc3339(core::now_utc() - std::chrono::minutes(minutes_ago));
  // `model`, `actual` and `team` go in unquoted, so the caller writes the literal: "NULL" for no
  // team, "1" for team 1, "'gpt-4o'" with its own quotes. The other texts are quoted here and must
  // hold no single quote.
  store::testing::exec_ok(
      *db_.pool,
      "INSERT INTO spend_events (id, ts, agent_id, provider, model, source, input_tokens, "
      "output_tokens, estimated_cost_cents, actual_cost_cents, decision, tags, outcome, "
      "team_id) VALUES ('" +
          id + "', '" + ts + "', '" + agent + "', 'openai', " + model + ", 'proxy', 10, 20, 5, " +
          actual + ", '" + decision + "', '" + tags + "', '" + outcome + "', " + team + ")");
}

// The script sits inside single quotes for the shell, so it has to use double quotes for its own
// strings. If popen fails the result is empty, and the exit status is not reported.
std::string RoutesFixture::run_python(const std::string& script, const std::string& arg) {
  std::string cmd = "python3 -c '" + script + "' '" + arg + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  return out;
}

}  // namespace quillbeck::panel::testing
