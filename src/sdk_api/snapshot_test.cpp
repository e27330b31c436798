// GET /v1/policy/snapshot, /v1/policy/forecast and /v1/pricing/lookup.
#include <gtest/gtest.h>

#include "sdk_api/test_support.hpp"

namespace quillbeck::sdk_api {
namespace {

using testing::Answer;
using testing::Harness;

// The default policy state holds no caps, so both routes answer with empty arrays. The bodies are
// compared as whole strings, which also pins key order and spacing.
TEST(Snapshot, NoCaps) {
  Harness h;
  Answer s = h.call("GET", "/v1/policy/snapshot");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.content_type, "application/json");
  EXPECT_EQ(s.body, R"({"caps":[],"kill_switch_global":false})");
  // The unread `x=1` shows that a query string does not upset the route.
  EXPECT_EQ(h.call("GET", "/v1/policy/forecast?x=1").body, R"({"rows":[]})");
  // An empty token makes the harness send no Authorization header at all.
  EXPECT_EQ(h.call("GET", "/v1/policy/snapshot", std::nullopt, "").status, 401);
  EXPECT_EQ(h.call("GET", "/v1/policy/forecast", std::nullopt, "").body, "unauthorized");
}

// One check of 60 cents is charged to two caps, and then both routes are read. The snapshot is
// expected in declared order and with its fields in a fixed order, the forecast with its keys
// sorted.
TEST(Snapshot, CapsInDeclaredAndSortedOrder) {
  Harness::Options opts;
  policy::Cap rolling{core::CapId::parse("roll").value()};
  // 5400 s is 90 minutes, which the answers render as "90m".
  rolling.period_secs = 5400;
  rolling.limit_cents = 100;
  rolling.action = core::Action::kBlock;
  policy::Cap daily{core::CapId::parse("day").value()};
  daily.period_secs = 86400;
  daily.limit_cents = 50;
  daily.action = core::Action::kAlert;
  daily.reset = policy::BudgetReset::kDaily;
  // The caps go in before the harness is built, because its constructor hands this state to the
  // engine. The rolling cap is declared first, so it is expected at index 0 of both answers.
  opts.policy_state.caps = {rolling, daily};
  Harness h(opts);
  // 60 cents: over the daily cap, 60% of the rolling one.
  ASSERT_EQ(h.call("POST", "/v1/policy/check",
                   std::string(
                       R"({"agent_id":"a","provider":"p","model":"m","estimated_cost_cents":60})"))
                .status,
            200);
  Answer s = h.call("GET", "/v1/policy/snapshot");
  nlohmann::json snap = nlohmann::json::parse(s.body);
  ASSERT_EQ(snap["caps"].size(), 2u);
  // The text is cut at the first ",{", where the second cap begins, so the daily cap's
  // time-dependent countdown stays out of the exact comparison. The rolling cap has 100 - 60 = 40
  // cents left, and null stands where it has no reset moment.
  EXPECT_EQ(s.body.substr(0, s.body.find(",{")),
            R"({"caps":[{"id":"roll","period":"90m","limit_cents":100,"used_cents":60,)"
            R"("remaining_cents":40,"action":"block","reset":"rolling","secs_until_reset":null})");
  // The seconds left depend on when the test runs, so only the type is checked.
  EXPECT_TRUE(snap["caps"][1]["secs_until_reset"].is_number_integer());

  Answer f = h.call("GET", "/v1/policy/forecast");
  EXPECT_EQ(f.status, 200);
  nlohmann::json rows = nlohmann::json::parse(f.body)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(f.body.rfind(R"({"rows":[{"eta_to_breach_secs":)", 0), 0u);
  // 60 cents used against a limit of 50 is already a breach, so there is no time to breach left to
  // predict and the field is null.
  EXPECT_EQ(rows[1]["status"], "over");
  EXPECT_TRUE(rows[1]["eta_to_breach_secs"].is_null());
  EXPECT_EQ(rows[0]["used_cents"], 60);
  EXPECT_EQ(rows[0]["period"], "90m");
  // Keys sorted: used_cents last.
  const std::string first_row =
      f.body.substr(f.body.find('{', 1), f.body.find('}') - f.body.find('{', 1) + 1);
  // The row is cut from the second opening brace, as index 0 is the outer object, to the first
  // closing one. That works only while a row holds no nested object.
  EXPECT_NE(first_row.find(R"("status":)"), std::string::npos);
  // The searched text is 16 characters long, so a match at size - 16 means that the row ends with
  // it.
  EXPECT_EQ(first_row.rfind(R"("used_cents":60})"), first_row.size() - 16);
}

// Stopping the engine must affect only the routes that ask it; prices come from a separate handle
// in the state.
TEST(Snapshot, EngineStoppedAnswers503WhilePricesStillAnswer) {
  Harness h;
  h.stop_engine();
  for (const std::string path : {"/v1/policy/snapshot", "/v1/policy/forecast"}) {
    Answer a = h.call("GET", path);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, R"({"error":"policy_unavailable"})");
  }
  EXPECT_EQ(h.call("GET", "/v1/pricing/lookup?provider=openai&model=gpt-4o").status, 200);
}

TEST(PricingLookup, Answers) {
  auto table = config::PricingTable::parse(
      "[[model]]\nprovider = \"openai\"\nname = \"gpt-4o\"\ninput_cents_per_1m = 1\n"
      "output_cents_per_1m = 2\n"
      "[[model]]\nprovider = \"anthropic\"\nname = \"claude-c\"\ninput_cents_per_1m = 300\n"
      "output_cents_per_1m = 1500\ncache_write_cents_per_1m = 375\ncache_read_cents_per_1m = 30\n"
      "[[model]]\nprovider = \"openai\"\nname = \"gpt-r\"\ninput_cents_per_1m = 250\n"
      "output_cents_per_1m = 1000\ncache_read_cents_per_1m = 125\n");
  ASSERT_TRUE(table);
  Harness::Options opts;
  // The harness runs this after installing the default prices and before serving, so the test's
  // table replaces them. The reference to `table` is used only during construction.
  opts.adjust = [&](SdkApiState& s) { s.pricing.emplace(*table); };
  Harness h(opts);
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The low price of 1 tells the exact row from the "gpt-4o*" row at 250, which the dated name
  // gets and which is not in the TOML above. Parameter order and an unknown parameter make no
  // difference, and cache prices a row lacks are left out. A missing model is a 400, while an
  // empty one counts as given and is a 404.
  const std::vector<Case> cases = {
      {"provider=openai&model=gpt-4o", 200,
       R"({"input_cents_per_1m":1,"model":"gpt-4o","output_cents_per_1m":2,"provider":"openai"})"},
      {"provider=openai&model=gpt-4o-2024-08-06", 200,
       R"({"input_cents_per_1m":250,"model":"gpt-4o*","output_cents_per_1m":1000,"provider":"openai"})"},
      {"model=gpt-4o&provider=openai&other=1", 200,
       R"({"input_cents_per_1m":1,"model":"gpt-4o","output_cents_per_1m":2,"provider":"openai"})"},
      // A row's cache prices are given beside the others.
      {"provider=anthropic&model=claude-c", 200,
       R"({"cache_read_cents_per_1m":30,"cache_write_cents_per_1m":375,"input_cents_per_1m":300,)"
       R"("model":"claude-c","output_cents_per_1m":1500,"provider":"anthropic"})"},
      {"provider=openai&model=gpt-r", 200,
       R"({"cache_read_cents_per_1m":125,"input_cents_per_1m":250,"model":"gpt-r",)"
       R"("output_cents_per_1m":1000,"provider":"openai"})"},
      {"provider=openai", 400, R"({"error":"missing_provider_or_model"})"},
      {"", 400, R"({"error":"missing_provider_or_model"})"},
      {"provider=openai&model=", 404, R"({"error":"unknown_model"})"},
      {"provider=nobody&model=x", 404, R"({"error":"unknown_model"})"},
  };
  for (const auto& c : cases) {
    Answer a = h.call("GET", "/v1/pricing/lookup?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
    // Refusals in this table are JSON too; only the missing key below is answered in plain text.
    EXPECT_EQ(a.content_type, "application/json");
  }
  EXPECT_EQ(h.call("GET", "/v1/pricing/lookup?provider=openai&model=gpt-4o", std::nullopt, "").body,
            "unauthorized");
}

}  // namespace
}  // namespace quillbeck::sdk_api
