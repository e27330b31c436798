// The spend read routes through the whole router: team filtering per role, query refusals, the
// window, failing statements, and the CSV export read back by Python's csv module.
#include <fstream>

#include "core/test_log_capture.hpp"
#include "panel/routes_query.hpp"
#include "panel/routes_test_support.hpp"

namespace quillbeck::panel::testing {
namespace {

using nlohmann::json;

// Adds nothing to RoutesFixture; it only gives these tests a suite name of their own.
class SpendRoutes : public RoutesFixture {};

TEST_F(SpendRoutes, ScopeFollowsRoleAndTeams) {
  make_users();
  add_event("e1", "a-red", 5, "100", std::to_string(red_));
  add_event("e2", "a-blue", 5, "30", std::to_string(blue_));
  // With no team given, this event is visible to the administrator alone, which is why 7 appears
  // in no other caller's total.
  add_event("e3", "a-none", 5, "7");
  add_event("e4", "a-red", 5, "1000", std::to_string(red_), "error");  // not a success
  add_event("e5", "a-red", 500, "1000", std::to_string(red_));         // outside the window
  struct Case {
    std::string who, cookie;
    std::int64_t total;
    std::string per_agent;
  };
  // The administrator's total is 100 + 30 + 7 = 137, with e4 and e5 left out. A user without a
  // team gets a total of 0 and an empty list, not a refusal. The agents come in falling order of
  // cost.
  const std::vector<Case> cases = {
      {"admin", admin_, 137,
       R"({"rows":[{"agent_id":"a-red","cost_cents":100},{"agent_id":"a-blue","cost_cents":30},)"
       R"({"agent_id":"a-none","cost_cents":7}]})"},
      {"member red", member_red_, 100, R"({"rows":[{"agent_id":"a-red","cost_cents":100}]})"},
      {"viewer red", viewer_red_, 100, R"({"rows":[{"agent_id":"a-red","cost_cents":100}]})"},
      {"member blue", member_blue_, 30, R"({"rows":[{"agent_id":"a-blue","cost_cents":30}]})"},
      {"no team", lonely_, 0, R"({"rows":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto t = get_as(c.cookie, "/api/spend/period_total");
    EXPECT_EQ(t.status, 200u);
    EXPECT_EQ(t.header("content-type"), "application/json");
    // Bodies are compared as exact text, so a change in key order or spacing fails here too.
    EXPECT_EQ(t.body, R"({"total_cents":)" + std::to_string(c.total) + "}");
    EXPECT_EQ(get_as(c.cookie, "/api/spend/per_agent").body, c.per_agent);
  }
  // Rows of by_model begin with "cost_cents"; limits follow SQLite.
  EXPECT_EQ(get_as(admin_, "/api/spend/by_model").body,
            R"({"rows":[{"cost_cents":137,"model":"gpt-4o"}]})");
  EXPECT_EQ(get_as(admin_, "/api/spend/per_agent?limit=0").body, R"({"rows":[]})");
  // SQLite reads a negative LIMIT as no limit, so all three agents come back.
  EXPECT_EQ(json::parse(get_as(admin_, "/api/spend/per_agent?limit=-1").body)["rows"].size(), 3u);
  // The wider window takes in e5, 500 minutes old: 137 + 1000 = 1137. The failed e4 still does not
  // count.
  EXPECT_EQ(get_as(admin_, "/api/spend/period_total?since_minutes=1000").body,
            R"({"total_cents":1137})");
  // Negative minutes put the start an hour in the future, so no event qualifies and the sum is 0,
  // not null.
  EXPECT_EQ(get_as(admin_, "/api/spend/period_total?since_minutes=-60").body,
            R"({"total_cents":0})");
}

TEST_F(SpendRoutes, QueryRefusalsAndHugeWindows) {
  add_event("e1", "a1", 5, "10");
  // Covers text, an empty value, a repeated key, a fraction, a number beyond 64 bits, a doubled
  // sign and a sign without digits. limit=x is refused even though period_total uses no limit.
  for (const char* q :
       {"limit=x", "since_minutes=", "since_minutes=1&since_minutes=2", "since_minutes=1.5",
        "since_minutes=99999999999999999999", "limit=+-1", "since_minutes=%2B"}) {
    SCOPED_TRACE(q);
    auto a = call(verb::get, std::string("/api/spend/period_total?") + q);
    EXPECT_EQ(a.status, 400u);
    EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string: ")) << a.body;
  }
  // Any value that fits 64 bits is a window: held at the ends of the representable range.
  EXPECT_EQ(call(verb::get, "/api/spend/period_total?since_minutes=9223372036854775807").body,
            R"({"total_cents":10})");
  // The most negative value moves the start to the latest time there is, leaving nothing to count.
  EXPECT_EQ(call(verb::get, "/api/spend/period_total?since_minutes=-9223372036854775808").body,
            R"({"total_cents":0})");
  // %2B decodes to a plus sign, so this reads as +120 and is accepted, unlike the bare plus above.
  // The unknown key is ignored.
  EXPECT_EQ(call(verb::get, "/api/spend/period_total?since_minutes=%2B120&other=1").body,
            R"({"total_cents":10})");
}

// Passing the current time in, rather than reading the clock inside since_from, lets these
// comparisons be exact.
TEST(SinceFrom, HeldAtTheRangeEnds) {
  const auto now = core::now_utc();
  EXPECT_EQ(routes::since_from(std::nullopt, now), now - std::chrono::minutes(60));
  EXPECT_EQ(routes::since_from(0, now), now);
  // The ends cross over because the minutes are subtracted: the largest count gives the earliest
  // time, the smallest the latest.
  EXPECT_EQ(routes::since_from(INT64_MAX, now), core::kMinUtcTime);
  EXPECT_EQ(routes::since_from(INT64_MIN, now), core::kMaxUtcTime);
}

TEST_F(SpendRoutes, FailingStatementsAnswerAuditError) {
  core::testing::LogCapture capture({std::string(routes::kLogTarget)});
  // Without the table each statement below fails in the database, after the query string has been
  // accepted.
  store::testing::exec_ok(*db_.pool, "DROP TABLE spend_events");
  // The list is kept by hand and matches the twelve paths of mount_spend_routes; a new route needs
  // an entry here to be covered.
  for (const char* path : {"/api/spend/period_total", "/api/spend/per_agent", "/api/spend/per_app",
                           "/api/spend/by_model", "/api/spend/by_provider", "/api/spend/by_key",
                           "/api/spend/series", "/api/spend/recent", "/api/spend/outcomes",
                           "/api/spend/latency", "/api/spend/events", "/api/spend/export.csv"}) {
    SCOPED_TRACE(path);
    // Cleared for each path, so that the count of one line below belongs to this request alone.
    capture.sink().clear();
    auto a = call(verb::get, path);
    EXPECT_EQ(a.status, 500u);
    // The caller sees only a fixed text; the database's own message goes to the log, as the last
    // check shows.
    EXPECT_EQ(a.body, "audit error");
    EXPECT_EQ(capture.sink().lines().size(), 1u);
    EXPECT_EQ(capture.sink().count(spdlog::level::err, "no such table"), 1u);
  }
}

TEST_F(SpendRoutes, RecentOutcomesLatencyAndFilters) {
  // Cost, team and model are passed as SQL text, so "NULL" stores an absent value. The ages of 5,
  // 4 and 3 minutes make e3 the newest event.
  add_event("e1", "a1", 5, "10", "NULL", "success", "allowed", "NULL", R"({"team":"blue"})");
  add_event("e2", "a1", 4, "NULL", "NULL", "blocked", "blocked");
  add_event("e3", "a2", 3, "NULL", "NULL", "success", "allowed_with_alert");
  auto recent = json::parse(call(verb::get, "/api/spend/recent").body)["rows"];
  // The decision selects these rows, not the outcome: e1 is plainly allowed and drops out, while
  // e3 was allowed with an alert and stays. The assertion stops the test before a short list is
  // indexed.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["id"], "e3");
  EXPECT_TRUE(recent[0]["actual_cost_cents"].is_null());
  // Here the outcome counts, not the decision, so e3 is a success: 2 successes + 1 blocked = 3.
  EXPECT_EQ(call(verb::get, "/api/spend/outcomes").body,
            R"({"blocked":1,"failures":[{"count":1,"outcome":"blocked"}],"success":2,"total":3})");
  // With no measured latency the percentiles are null, not 0, which would read as an instant
  // answer.
  EXPECT_EQ(call(verb::get, "/api/spend/latency").body,
            R"({"total_count":0,"total_p50_ms":null,"total_p90_ms":null,"total_p99_ms":null,)"
            R"("ttft_count":0,"ttft_p50_ms":null,"ttft_p90_ms":null,"ttft_p99_ms":null})");
  // Suits only queries that answer 200: error bodies are plain text, on which json::parse would
  // throw.
  auto ids = [&](const std::string& q) {
    std::vector<std::string> out;
    auto a = call(verb::get, "/api/spend/events?" + q);
    EXPECT_EQ(a.status, 200u) << a.body;
    // The parsed document needs a name, because a loop directly over the "rows" of a temporary
    // could outlive the document.
    const json body = json::parse(a.body);
    for (const auto& r : body["rows"]) out.push_back(r["id"]);
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"e3", "e2", "e1"}));
  EXPECT_EQ(ids("agent=a1"), (std::vector<std::string>{"e2", "e1"}));
  // An empty agent is a filter for the empty id, not a missing filter, so nothing matches.
  EXPECT_EQ(ids("agent="), std::vector<std::string>{});
  EXPECT_EQ(ids("app=x"), std::vector<std::string>{});
  EXPECT_EQ(ids("tag_key=team&tag_value=blue"), std::vector<std::string>{"e1"});
  // A tag key without a value filters nothing, and all three events return.
  EXPECT_EQ(ids("tag_key=team"), (std::vector<std::string>{"e3", "e2", "e1"}));
  EXPECT_EQ(ids("limit=1"), std::vector<std::string>{"e3"});
  EXPECT_EQ(call(verb::get, "/api/spend/events?agent=a&agent=b").status, 400u);
  // A dotted key is a nested path the flat tags never match; a malformed path fails the
  // statement, which is an error, not an empty window.
  EXPECT_EQ(ids("tag_key=a.b&tag_value=blue"), std::vector<std::string>{});
  // %5B decodes to an opening bracket, which makes the tag path malformed.
  auto malformed = call(verb::get, "/api/spend/events?tag_key=%5B&tag_value=x");
  EXPECT_EQ(malformed.status, 500u);
  EXPECT_EQ(malformed.body, "audit error");
}

// A cell starting with =, +, -, @, tab or carriage return first gets an apostrophe; then a comma,
// quote or line break causes quoting, with inner quotes doubled. The order shows in "=a,b", where
// the apostrophe lands inside the quotes. Only the first character triggers the guard, so "a=b" is
// unchanged.
TEST(CsvField, QuotesAndFormulaGuard) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"plain", "plain"},
                                         {"gpt-4o, mini", "\"gpt-4o, mini\""},
                                         {"a\"b", "\"a\"\"b\""},
                                         {"x\ny", "\"x\ny\""},
                                         {"=SUM(A1)", "'=SUM(A1)"},
                                         {"+1", "'+1"},
                                         {"-2", "'-2"},
                                         {"@x", "'@x"},
                                         {"\tx", "'\tx"},
                                         {"\rx", "\"'\rx\""},
                                         {"=a,b", "\"'=a,b\""},
                                         {"a=b", "a=b"}}) {
    EXPECT_EQ(routes::csv_field(c.in), c.out) << c.in;
  }
}

TEST_F(SpendRoutes, ExportMatchesEventsThroughPythonCsv) {
  make_users();
  add_event("e1", "a1", 3, "12", std::to_string(red_), "success", "allowed", "'gpt-4o, mini'");
  // This model needs both the formula guard and the doubling of inner quotes.
  add_event("e2", "a2", 2, "NULL", std::to_string(red_), "success", "allowed",
            "'=HYPERLINK(\"x\")'");
  // The cost of -4 checks that numeric cells do not get the apostrophe that csv_field puts before
  // a leading minus.
  add_event("e3", "a3", 1, "-4", std::to_string(red_), "error", "blocked", "NULL");
  add_event("e4", "a4", 1, "9", std::to_string(blue_));
  auto csv = get_as(member_red_, "/api/spend/export.csv");
  ASSERT_EQ(csv.status, 200u);
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"quillbeck-events.csv\"");
  EXPECT_EQ(csv.body.find('\r'), std::string::npos);
  EXPECT_TRUE(csv.body.ends_with("\n"));
  const auto file = dir_.path() / "export.csv";
  // Binary mode keeps the line feeds as they are. The temporary stream closes at the end of this
  // statement, so the file is complete before Python opens it.
  std::ofstream(file, std::ios::binary) << csv.body;
  auto parsed = json::parse(run_python(
      "import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))",
      file.string()));
  // Same user and same default window as the export, so both hold the same events, newest first.
  // The export's line i + 1 matches event i because of the header.
  auto events = json::parse(get_as(member_red_, "/api/spend/events").body)["rows"];
  ASSERT_EQ(parsed.size(), 4u);  // header and three rows of team red
  EXPECT_EQ(parsed[0], json::parse(R"(["ts","agent_id","provider","model","decision","outcome",)"
                                   R"("input_tokens","output_tokens","estimated_cost_cents",)"
                                   R"("actual_cost_cents"])"));
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& line = parsed[i + 1];
    const auto& ev = events[i];
    EXPECT_EQ(line[0], ev["ts"]);
    EXPECT_EQ(line[1], ev["agent_id"]);
    EXPECT_EQ(line[4], ev["decision"]);
    EXPECT_EQ(line[5], ev["outcome"]);
    EXPECT_EQ(line[8], std::to_string(ev["estimated_cost_cents"].get<std::int64_t>()));
    EXPECT_EQ(line[9], ev["actual_cost_cents"].is_null()
                           ? ""
                           : std::to_string(ev["actual_cost_cents"].get<std::int64_t>()));
  }
  EXPECT_EQ(parsed[1][3], "");                    // no model
  EXPECT_EQ(parsed[2][3], "'=HYPERLINK(\"x\")");  // guarded formula
  EXPECT_EQ(parsed[3][3], "gpt-4o, mini");
  // An empty result is still a valid file with its header, whether the scope or the limit removed
  // the rows.
  const std::string header_only = csv.body.substr(0, csv.body.find('\n') + 1);
  EXPECT_EQ(get_as(lonely_, "/api/spend/export.csv").body, header_only);
  EXPECT_EQ(get_as(admin_, "/api/spend/export.csv?limit=0").body, header_only);
}

}  // namespace
}  // namespace quillbeck::panel::testing
