#pragma once
// Helpers of the data-route tests: requests as a given user (cookie, CSRF token, JSON body),
// signed-in users of each role with their teams, seeded spend events, and Python (tomllib, csv)
// as an independent reader of what the routes wrote.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/time.hpp"
#include "http/test_util.hpp"
#include "panel/test_support.hpp"

namespace quillbeck::panel::testing {

class RoutesFixture : public PanelFixture {
 protected:
  // A request as the user of `cookie` (empty: no cookie); non-GET requests carry a CSRF token.
  Answer as(const std::string& cookie, verb method, const std::string& target,
            const std::string& body = "") {
    Headers h;
    if (!cookie.empty()) h.emplace_back("cookie", cookie);
    if (method != verb::get) {
      h.emplace_back("x-csrf-token", csrf_for(cookie));
      h.emplace_back("content-type", "application/json");
    }
    return call(method, target, h, body);
  }
  static nlohmann::json js(const Answer& a) { return nlohmann::json::parse(a.body); }

  std::filesystem::path data(const char* name) const { return dir_.path() / name; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // The file as Python's tomllib reads it, as JSON (times as text); null when it does not read.
  static nlohmann::json tomllib(const std::filesystem::path& p) {
    auto r = http::testing::run_command(
        "python3 -c 'import tomllib,json,sys; print(json.dumps(tomllib.load(open(sys.argv[1],"
        "\"rb\")), default=str))' '" +
        p.string() + "' 2>/dev/null");
    if (r.status != 0) return nullptr;
    return nlohmann::json::parse(r.out);
  }

  // Teams 1 ("red") and 2 ("blue"); admin, a member of red, a member of blue, a viewer of red,
  // a member of no team. Each has a session cookie.
  void make_users() {
    red_ = io_.run(teams_.create_team("red"))->id;
    blue_ = io_.run(teams_.create_team("blue"))->id;
    admin_ = cookie_for(add_user("admin", auth::Role::kAdmin));
    auto m_red = add_user("mred", auth::Role::kMember);
    auto m_blue = add_user("mblue", auth::Role::kMember);
    auto v_red = add_user("vred", auth::Role::kViewer);
    lonely_ = cookie_for(add_user("lonely", auth::Role::kMember));
    ASSERT_TRUE(io_.run(teams_.add_member(red_, m_red)));
    ASSERT_TRUE(io_.run(teams_.add_member(blue_, m_blue)));
    ASSERT_TRUE(io_.run(teams_.add_member(red_, v_red)));
    member_red_ = cookie_for(m_red);
    member_blue_ = cookie_for(m_blue);
    viewer_red_ = cookie_for(v_red);
  }

  Answer get_as(const std::string& cookie, const std::string& target) {
    return call(verb::get, target, cookie.empty() ? Headers{} : Headers{{"cookie", cookie}});
  }
  Answer post_as(const std::string& cookie, const std::string& target, const std::string& body) {
    Headers h;
    if (!cookie.empty()) h.emplace_back("cookie", cookie);
    h.emplace_back("x-csrf-token", csrf_for(cookie));
    h.emplace_back("content-type", "application/json");
    return call(verb::post, target, h, body);
  }
  Answer delete_as(const std::string& cookie, const std::string& target) {
    Headers h;
    if (!cookie.empty()) h.emplace_back("cookie", cookie);
    h.emplace_back("x-csrf-token", csrf_for(cookie));
    return call(verb::delete_, target, h);
  }
  std::string csrf_for(const std::string& cookie) {
    auto a = get_as(cookie, "/api/auth/check");
    return nlohmann::json::parse(a.body).at("csrf_token").get<std::string>();
  }

  // One spend event `minutes_ago` minutes back; SQL fragments are given as SQL literals.
  void add_event(const std::string& id, const std::string& agent, std::int64_t minutes_ago,
                 const std::string& actual, const std::string& team = "NULL",
                 const std::string& outcome = "success", const std::string& decision = "allowed",
                 const std::string& model = "'gpt-4o'", const std::string& tags = "{}") {
    const auto ts = core::format_rfc3339(core::now_utc() - std::chrono::minutes(minutes_ago));
    store::testing::exec_ok(
        *db_.pool,
        "INSERT INTO spend_events (id, ts, agent_id, provider, model, source, input_tokens, "
        "output_tokens, estimated_cost_cents, actual_cost_cents, decision, tags, outcome, "
        "team_id) VALUES ('" +
            id + "', '" + ts + "', '" + agent + "', 'openai', " + model + ", 'proxy', 10, 20, 5, " +
            actual + ", '" + decision + "', '" + tags + "', '" + outcome + "', " + team + ")");
  }

  static std::string run_python(const std::string& script, const std::string& arg) {
    std::string cmd = "python3 -c '" + script + "' '" + arg + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buf{};
    while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    return out;
  }

  std::int64_t red_ = 0, blue_ = 0;
  std::string admin_, member_red_, member_blue_, viewer_red_, lonely_;
};

}  // namespace quillbeck::panel::testing
