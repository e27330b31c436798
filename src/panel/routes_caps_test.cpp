// The cap routes over caps.toml (read back by Python's tomllib) and the forecast: visibility by
// team, the member's limits on creating, replacing and deleting, and refused bodies.
#include <fstream>
#include <sstream>

#include "panel/routes_test_support.hpp"
#include "policy/caps_file.hpp"

namespace quillbeck::panel::testing {
namespace {

using nlohmann::json;

// Checks caps.toml both as raw text, which proves that a refused edit left it untouched, and
// through Python's TOML parser, so that a mistake shared by the project's own writer and reader
// would still show.
class CapRoutes : public RoutesFixture {
 protected:
  std::filesystem::path caps() const { return dir_.path() / "caps.toml"; }
  // Gives an empty string when the file cannot be opened, so comparing two snapshots proves
  // something only if the file was written before the first one.
  std::string caps_text() const {
    std::ifstream in(caps());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The caps file as tomllib reads it.
  json toml() const {
    // The path travels as argv[1], not inside the script text, so it needs no Python quoting.
    auto out = run_python(
        "import tomllib,json,sys; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))",
        caps().string());
    return json::parse(out);
  }
};

TEST_F(CapRoutes, AdminWritesTheFileInItsLayout) {
  EXPECT_EQ(call(verb::get, "/api/caps").body, R"({"rows":[]})");
  // The spaces around the period are trimmed and the value is stored in another unit: 90 minutes
  // are 90 * 60 = 5400 seconds, not a whole number of hours, hence "5400s" below. A limit of 0 is
  // accepted.
  auto a =
      post_json("/api/caps", R"({"id":"c1","period":" 90m ","limit_cents":0,"action":"block"})");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"id":"c1"})");
  // Sets the optional fields that c1 leaves out, and a negative limit, which is stored as given.
  ASSERT_EQ(post_json("/api/caps", R"({"id":"c2","scope":{"model_glob":"gpt-*","agent_id":"a"},)"
                                   R"("period":"1d","limit_cents":-5,"action":"require_approval",)"
                                   R"("alert_channels":["slack"],"reset":"monthly","team_id":7})")
                .status,
            200u);
  // Compared as parsed values, so key order in the file does not matter here. alert_channels and
  // scope are written even when empty, while reset and team_id appear only for the cap that set
  // them.
  EXPECT_EQ(toml(), json::parse(R"({"cap":[
      {"id":"c1","period":"5400s","limit_cents":0,"action":"block","alert_channels":[],"scope":{}},
      {"id":"c2","period":"1d","limit_cents":-5,"action":"require_approval",
       "alert_channels":["slack"],"reset":"monthly","team_id":7,
       "scope":{"agent_id":"a","model_glob":"gpt-*"}}]})"));
  // Compared as text, unlike the file above, so this also pins the sorted keys of the answer.
  EXPECT_EQ(call(verb::get, "/api/caps").body,
            R"({"rows":[{"action":"block","alert_channels":[],"id":"c1","limit_cents":0,)"
            R"("period":"5400s","scope":{}},{"action":"require_approval","alert_channels":)"
            R"(["slack"],"id":"c2","limit_cents":-5,"period":"1d","reset":"monthly",)"
            R"("scope":{"agent_id":"a","model_glob":"gpt-*"},"team_id":7}]})");
  // Replacing keeps the position.
  ASSERT_EQ(post_json("/api/caps", R"({"id":"c1","period":"2h","limit_cents":9,"action":"alert"})")
                .status,
            200u);
  // c1 is still at index 0 and the count is still 2, so posting a known id overwrites its entry
  // and does not append a second one.
  auto t = toml();
  EXPECT_EQ(t["cap"][0]["id"], "c1");
  EXPECT_EQ(t["cap"][0]["period"], "2h");
  EXPECT_EQ(t["cap"].size(), 2u);
}

TEST_F(CapRoutes, RefusedBodiesWriteNothing) {
  // Seeds one valid cap so that the file exists and the comparison at the end has real content to
  // compare.
  ASSERT_EQ(
      post_json("/api/caps", R"({"id":"keep","period":"1h","limit_cents":1,"action":"alert"})")
          .status,
      200u);
  const auto before = caps_text();
  struct Case {
    std::string body, detail_prefix;
  };
  // An empty prefix matches any detail, so those rows pin only the status and the error code. The
  // long day count fits a signed 64-bit integer, but multiplied by 86400 seconds it is about
  // 8.6e22, far above the maximum of about 9.2e18.
  const std::vector<Case> cases = {
      {R"({"id":"c","period":"1H","limit_cents":1,"action":"alert"})", "invalid period: 1H"},
      {R"({"id":"c","period":"1.5h","limit_cents":1,"action":"alert"})", "invalid period: 1.5h"},
      {R"({"id":"c","period":"h","limit_cents":1,"action":"alert"})", "invalid period: h"},
      {R"({"id":"c","period":"-1h","limit_cents":1,"action":"alert"})", "invalid period: -1h"},
      {R"({"id":"c","period":"999999999999999999d","limit_cents":1,"action":"alert"})",
       "invalid period: 999999999999999999d"},
      {R"({"id":"c","period":"1h","limit_cents":1})", "missing field"},
      {R"({"id":"","period":"1h","limit_cents":1,"action":"alert"})", "id must be non-empty"},
      {R"({"id":"a b","period":"1h","limit_cents":1,"action":"alert"})",
       "id contains invalid characters"},
      {R"({"id":"c","period":"1h","limit_cents":"1","action":"alert"})", ""},
      {R"({"id":"c","period":"1h","limit_cents":1,"action":"stop"})", ""},
      {R"({"id":"c","period":"1h","limit_cents":1,"action":"alert","reset":"yearly"})", ""},
      {R"([1])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = post_json("/api/caps", c.body);
    EXPECT_EQ(a.status, 400u);
    auto j = json::parse(a.body);
    EXPECT_EQ(j["error"], "invalid_cap");
    EXPECT_TRUE(j["detail"].get<std::string>().starts_with(c.detail_prefix)) << a.body;
  }
  // The CSRF token is sent but no content type, so the answer is 415 and not the 400 that a bad
  // cap gets.
  EXPECT_EQ(call(verb::post, "/api/caps", {{"x-csrf-token", csrf()}}, "{}").status, 415u);
  EXPECT_EQ(caps_text(), before);
}

TEST_F(CapRoutes, MembersTouchOnlyTheirTeamsCaps) {
  make_users();
  const auto red = std::to_string(red_), blue = std::to_string(blue_);
  // An empty team leaves team_id out altogether; otherwise the id is spliced in without quotes, as
  // a JSON number.
  auto body = [](const std::string& id, const std::string& team) {
    return R"({"id":")" + id + R"(","period":"1d","limit_cents":100,"action":"block")" +
           (team.empty() ? "" : R"(,"team_id":)" + team) + "}";
  };
  // These two caps take positions 0 and 1 in the file, which the index used further down relies
  // on.
  ASSERT_EQ(post_as(admin_, "/api/caps", body("global", "")).status, 200u);
  ASSERT_EQ(post_as(admin_, "/api/caps", body("blue-cap", blue)).status, 200u);
  const std::string team_refusal = "forbidden: not a member of the resource's team";
  struct Case {
    std::string who, cookie, body;
    unsigned status;
    std::string answer;
  };
  // In the "takes over" and "replaces" rows the body names the member's own team, so a check of
  // the body alone would let them through. They are refused because of the cap already stored
  // under that id. Only the last row changes the file.
  const std::vector<Case> cases = {
      {"viewer", viewer_red_, body("v", red), 403, "forbidden: requires member or admin role"},
      {"no team on the cap", member_red_, body("m", ""), 403, team_refusal},
      {"another team", member_red_, body("m", blue), 403, team_refusal},
      {"takes over blue's id", member_red_, body("blue-cap", red), 403, team_refusal},
      {"replaces a teamless cap", member_red_, body("global", red), 403, team_refusal},
      {"own team", member_red_, body("red-cap", red), 200, R"({"id":"red-cap"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto a = post_as(c.cookie, "/api/caps", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  auto ids = [&](const std::string& cookie) {
    std::vector<std::string> out;
    // Kept in a named variable because the loop below refers into it; looping over a member of a
    // temporary would leave the reference dangling.
    const json j = json::parse(get_as(cookie, "/api/caps").body);
    for (const auto& r : j["rows"]) out.push_back(r["id"]);
    return out;
  };
  // Rows come in file order. The teamless cap is listed for the administrator only, a viewer can
  // read the team's cap without being able to change it, and a user with no matching team gets an
  // empty list.
  EXPECT_EQ(ids(admin_), (std::vector<std::string>{"global", "blue-cap", "red-cap"}));
  EXPECT_EQ(ids(member_red_), std::vector<std::string>{"red-cap"});
  EXPECT_EQ(ids(viewer_red_), std::vector<std::string>{"red-cap"});
  EXPECT_EQ(ids(lonely_), std::vector<std::string>{});
  EXPECT_EQ(toml()["cap"][1]["team_id"], blue_);  // blue's cap unchanged

  // A member gets the same refusal for another team's cap and for an id that does not exist, so
  // the answer does not tell the two apart.
  EXPECT_EQ(delete_as(member_red_, "/api/caps/blue-cap").body, team_refusal);
  EXPECT_EQ(delete_as(member_red_, "/api/caps/nothing").body, team_refusal);
  EXPECT_EQ(delete_as(viewer_red_, "/api/caps/red-cap").status, 403u);
  EXPECT_EQ(delete_as(member_red_, "/api/caps/red-cap").body, R"({"removed":"red-cap"})");
  // For an administrator, deleting an unknown id succeeds and leaves the other caps as they were.
  EXPECT_EQ(delete_as(admin_, "/api/caps/nothing").body, R"({"removed":"nothing"})");
  EXPECT_EQ(ids(admin_), (std::vector<std::string>{"global", "blue-cap"}));
}

TEST_F(CapRoutes, DuplicateIdsAndMissingFile) {
  // Even a delete that finds nothing writes the file, which then parses as an empty table.
  EXPECT_EQ(call(verb::delete_, "/api/caps/x", {{"x-csrf-token", csrf()}}).body,
            R"({"removed":"x"})");
  EXPECT_TRUE(std::filesystem::exists(caps()));
  EXPECT_EQ(toml(), json::object());
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // caps_text() reads it.
  std::ofstream(caps()) << "# mine\n[[cap]]\nid = \"d\"\nperiod = \"1h\"\nlimit_cents = 1\n"
                           "action = \"alert\"\n\n[[cap]]\nid = \"d\"\nperiod = \"2h\"\n"
                           "limit_cents = 2\naction = \"block\"\n";
  const auto before = caps_text();
  // A file with duplicate ids lists as no caps instead of failing the request.
  EXPECT_EQ(call(verb::get, "/api/caps").body, R"({"rows":[]})");
  // The posted cap is valid by itself. The edit is refused because the whole resulting file is
  // checked, so the message names d and not n.
  auto a = post_json("/api/caps", R"({"id":"n","period":"1h","limit_cents":1,"action":"alert"})");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body,
            R"({"detail":"invalid caps after edit: duplicate cap id: d","error":"invalid_cap"})");
  EXPECT_EQ(caps_text(), before);
  // One delete removes both entries with the id d, which makes the file valid again.
  EXPECT_EQ(call(verb::delete_, "/api/caps/d", {{"x-csrf-token", csrf()}}).status, 200u);
  // Holds for an empty array as well as for an absent key, since operator[] on a mutable json adds
  // a null, whose size is 0.
  EXPECT_EQ(toml()["cap"].size(), 0u);
  EXPECT_TRUE(caps_text().starts_with("# mine\n"));
}

TEST_F(CapRoutes, ForecastFollowsTheEngineAndTeams) {
  make_users();
  ASSERT_EQ(
      post_as(admin_, "/api/caps",
              R"({"id":"red-cap","period":"90m","limit_cents":100,"action":"block","team_id":)" +
                  std::to_string(red_) + "}")
          .status,
      200u);
  ASSERT_EQ(
      post_as(admin_, "/api/caps", R"({"id":"all","period":"1d","limit_cents":0,"action":"alert"})")
          .status,
      200u);
  // What the caps watcher does after an edit.
  auto file = policy::CapsFile::load_from_path(caps());
  ASSERT_TRUE(file);
  ASSERT_TRUE(io_.run(policy_.replace_file_caps(file->cap)));
  auto rows = json::parse(get_as(admin_, "/api/forecast").body)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  // With nothing spent, the remainder is 100 - 0 = 100 and there is no time to breach, hence null.
  // The forecast prints the period as 90m, where the cap list writes the same span as 5400s.
  EXPECT_EQ(rows[0].dump(),
            R"({"eta_to_breach_secs":null,"id":"red-cap","limit_cents":100,"pct_used":0.0,)"
            R"("period":"90m","rate_cents_per_day":0,"remaining_cents":100,"status":"on_track",)"
            R"("used_cents":0})");
  // The member sees red-cap but not the teamless cap, and the blue member sees neither.
  EXPECT_EQ(json::parse(get_as(member_red_, "/api/forecast").body)["rows"].size(), 1u);
  EXPECT_EQ(get_as(member_blue_, "/api/forecast").body, R"({"rows":[]})");
}

}  // namespace
}  // namespace quillbeck::panel::testing
