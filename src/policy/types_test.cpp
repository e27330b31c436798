/*
 * Checks period parsing and printing, calendar windows at their boundary instants, the cap built
 * from a key budget, the cap readers for TOML and JSON, and the exact snapshot JSON. Most tests
 * walk a table of cases, and many stream the input into the failure message so that a failing row
 * can be told apart. Results are asserted before they are dereferenced in the parsing loops, so a
 * refusal ends the test instead of reading a missing value.
 */
#include "policy/types.hpp"

#include <gtest/gtest.h>

#include "policy/key_caps.hpp"

// Records are built with designated initializers that leave defaults out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillbeck::policy {
namespace {

using namespace std::chrono;

// The result is dereferenced unchecked, so pass only well-formed RFC 3339 text.
core::UtcTime at(const char* rfc3339) { return *core::parse_rfc3339(rfc3339); }

TEST(Period, ParsesCountAndUnit) {
  struct Case {
    const char* text;
    std::uint64_t secs;
  };
  // The last row surrounds the text with a no-break space and an ideographic space, so trimming
  // must cover Unicode white space and not just ASCII. The first expects 30 * 86400 = 2592000.
  for (const Case& c : std::vector<Case>{{"30d", 2'592'000},
                                         {" 1h ", 3600},
                                         {"\t2h  ", 7200},
                                         {"+5m", 300},
                                         {"0s", 0},
                                         {"90m", 5400},
                                         {"\u00a012s\u3000", 12}}) {
    auto r = Period::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.secs) << c.text;
  }
}

TEST(Period, RefusesWithTheTrimmedText) {
  // The entries break different rules: wrong-case unit, missing unit or count, inner space,
  // fraction, minus sign, long unit, repeated sign, a count beyond 64 bits, seconds beyond 64
  // bits, and a byte that is not UTF-8.
  for (const char* bad : {"5M", "5", "s", "d5", "5 s", "1.5h", "-5s", "5sec", "", "+", "+s", "++5s",
                          "99999999999999999999s", "213503982334602d", "5\xff"}) {
    auto r = Period::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, PolicyErrorKind::kInvalidPeriod);
  }
  // The spaces around the text are gone from the message, so the error carries the trimmed form.
  EXPECT_EQ(Period::parse("  5x  ").error().to_string(), "invalid period: 5x");
  EXPECT_EQ(Period::parse("  5x  ").error().debug_string(), "InvalidPeriod(\"5x\")");
}

TEST(Period, PrintsInTheLargestExactUnitAndReadsBack) {
  struct Case {
    std::uint64_t secs;
    const char* shown;    // format_period (snapshot)
    const char* written;  // write_period (caps editor)
  };
  // The two printers differ for 5400, 120 and 0: the editor form has no minutes and writes zero in
  // days.
  for (const Case& c : std::vector<Case>{{86400, "1d", "1d"},
                                         {5400, "90m", "5400s"},
                                         {120, "2m", "120s"},
                                         {7200, "2h", "2h"},
                                         {0, "0s", "0d"},
                                         {59, "59s", "59s"}}) {
    EXPECT_EQ(format_period(c.secs), c.shown);
    EXPECT_EQ(write_period(c.secs), c.written);
    // Whatever either printer writes must parse back to the same seconds, so a new unit in a
    // printer also needs one in the parser.
    EXPECT_EQ(*Period::parse(format_period(c.secs)), c.secs);
    EXPECT_EQ(*Period::parse(write_period(c.secs)), c.secs);
  }
}

TEST(CapWindow, CalendarWindowsAndResets) {
  struct Case {
    BudgetReset reset;
    const char* now;
    seconds window;
    std::optional<std::int64_t> until_reset;
  };
  // For each calendar row the window and the time to reset add up to the whole period. Sunday noon
  // is 6 * 86400 + 43200 = 561600 s into the week with 43200 s left, together 604800. The December
  // row must roll over into January of the next year, and the 2024 row falls on a leap day, 28
  // full days and 6 hours into February.
  const std::vector<Case> cases{
      {BudgetReset::kDaily, "2026-03-10T23:59:30Z", seconds(86370), 30},
      {BudgetReset::kDaily, "2026-03-10T00:00:00Z", seconds(0), 86400},
      {BudgetReset::kWeekly, "2026-03-09T00:00:00Z", seconds(0), 604800},      // a Monday
      {BudgetReset::kWeekly, "2026-03-15T12:00:00Z", seconds(561600), 43200},  // Sunday noon
      {BudgetReset::kMonthly, "2026-12-31T23:59:30Z", seconds(30 * 86400 + 86370), 30},
      {BudgetReset::kMonthly, "2024-02-29T06:00:00Z", seconds(28 * 86400 + 21600), 64800},
      {BudgetReset::kRolling, "2026-03-10T12:00:00Z", seconds(3600), std::nullopt},
  };
  for (const Case& c : cases) {
    // Every row gets the same one-hour period, yet only the rolling row has a 3600 s window, which
    // shows that calendar caps ignore period_secs.
    Cap cap{.id = *core::CapId::parse("c"), .period_secs = 3600, .reset = c.reset};
    EXPECT_EQ(cap.window_len(at(c.now)), c.window) << c.now;
    EXPECT_EQ(cap.secs_until_reset(at(c.now)), c.until_reset) << c.now;
  }
  EXPECT_EQ(start_of_utc_iso_week(at("2026-03-15T12:00:00Z")), at("2026-03-09T00:00:00Z"));
  EXPECT_EQ(start_of_utc_month(at("2024-02-29T06:00:00Z")), at("2024-02-01T00:00:00Z"));
  // Sub-second precision is kept in the window, truncated in the time to reset.
  Cap daily{.id = *core::CapId::parse("d"), .reset = BudgetReset::kDaily};
  EXPECT_EQ(daily.window_len(at("2026-03-10T00:00:00.5Z")), milliseconds(500));
  EXPECT_EQ(daily.secs_until_reset(at("2026-03-10T23:59:59.5Z")), 0);
  // A period beyond the nanosecond range is the longest window there is.
  Cap huge{.id = *core::CapId::parse("h"), .period_secs = 18'000'000'000'000'000'000u};
  // This value fits an unsigned 64-bit integer but not a signed one, so the range check has to
  // come before the cast to signed seconds.
  EXPECT_EQ(huge.window_len(at("2026-03-10T00:00:00Z")), nanoseconds::max());
}

TEST(KeyBudgetCap, ChecksPeriodActionLimitAndIdInOrder) {
  auto cap = key_budget_cap("k1", "30d", 5000, "block");
  ASSERT_TRUE(cap);
  // The cap id is the key id with a "key_" prefix, while the scope below keeps the bare key id.
  EXPECT_EQ(cap->id.as_str(), "key_k1");
  EXPECT_EQ(cap->scope, (core::ScopePredicate{.key_id = "k1"}));
  EXPECT_EQ(cap->period_secs, 2'592'000u);
  EXPECT_EQ(cap->action, core::Action::kBlock);
  EXPECT_TRUE(is_rolling(cap->reset));
  EXPECT_FALSE(cap->team_id);

  struct Case {
    const char* id;
    const char* period;
    std::int64_t limit;
    const char* action;
    const char* text;
  };
  // The first row has a bad period, limit and action but reports only the period, and the second
  // has a bad action and limit but reports the action. The order of the checks therefore decides
  // which message a caller sees.
  for (const Case& c : std::vector<Case>{
           {"k", "5x", 0, "nope", "invalid period: 5x"},
           {"k", "1d", 0, "Block", "invalid cap action: Block (want alert|block|require_approval)"},
           {"k", "1d", 0, "alert", "invalid budget limit_cents: 0 (must be > 0)"},
           {"k", "1d", -3, "alert", "invalid budget limit_cents: -3 (must be > 0)"},
           {"a.b", "1d", 10, "alert",
            "key id not usable as a cap id: a.b (allowed: a-z A-Z 0-9 _ -)"},
       }) {
    auto r = key_budget_cap(c.id, c.period, c.limit, c.action);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_EQ(PolicyError::mailbox_closed().to_string(), "policy mailbox closed");
}

// The text must define a top-level "cap", as the node is dereferenced without a check. Text that
// is not valid TOML comes back as an error.
core::Result<Cap, core::TomlError> read_cap(const std::string& text) {
  auto doc = core::parse_toml(text);
  if (!doc) return core::Err(doc.error());
  return core::read_toml_value<Cap>(*doc->get("cap"), "cap");
}

TEST(CapToml, ReadsTablesAndPositionalArrays) {
  // The unknown key note is ignored, and the missing reset falls back to rolling.
  auto c = read_cap(R"([cap]
id = "a"
period = "1h"
limit_cents = 10
action = "alert"
note = "ignored"
team_id = 7
scope = { agent_id = "bot" })");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->id.as_str(), "a");
  EXPECT_EQ(c->period_secs, 3600u);
  EXPECT_EQ(c->scope.agent_id, "bot");
  EXPECT_EQ(c->team_id, 7);
  EXPECT_TRUE(is_rolling(c->reset));

  // Values follow the order of Cap::kFieldNames. The empty table stands in the scope position, and
  // the last field, team_id, is left out.
  auto positional = read_cap(R"(cap = ["p", {}, "2d", 5, "block", ["slack"], "weekly"])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->period_secs, 172800u);
  EXPECT_EQ(positional->reset, BudgetReset::kWeekly);
  EXPECT_EQ(positional->alert_channels, std::vector<std::string>{"slack"});
}

TEST(CapToml, RefusesBadValuesNamingTheProblem) {
  struct Case {
    const char* text;
    const char* part;
  };
  // The first four rows each drop one required field and expect its name in the error. The rest
  // give bad values, including a numeric period and wrong-case enum texts, which are refused
  // rather than folded to lower case.
  for (
      const Case& c : std::vector<Case>{
          {R"(cap = { period = "1h", limit_cents = 1, action = "alert" })", "`id`"},
          {R"(cap = { id = "a", limit_cents = 1, action = "alert" })", "`period`"},
          {R"(cap = { id = "a", period = "1h", action = "alert" })", "`limit_cents`"},
          {R"(cap = { id = "a", period = "1h", limit_cents = 1 })", "`action`"},
          {R"(cap = { id = "a b", period = "1h", limit_cents = 1, action = "alert" })",
           "invalid characters"},
          {R"(cap = { id = "a", period = "1x", limit_cents = 1, action = "alert" })",
           "invalid period: 1x"},
          {R"(cap = { id = "a", period = 3600, limit_cents = 1, action = "alert" })", "string"},
          {R"(cap = { id = "a", period = "1h", limit_cents = 1, action = "Block" })", "`block`"},
          {R"(cap = { id = "a", period = "1h", limit_cents = 1, action = "alert", reset = "Daily" })",
           "expected one of `rolling`, `daily`, `weekly`, `monthly`"},
      }) {
    auto r = read_cap(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only a fragment is compared, so the wording around it may change.
    EXPECT_NE(r.error().to_string().find(c.part), std::string::npos) << r.error().to_string();
  }
}

TEST(CapJson, ReadsThePanelBody) {
  // A null team_id reads as no team, and the unknown key extra is ignored.
  auto j = nlohmann::json::parse(R"({"id":"a","period":"90m","limit_cents":100,"action":
      "require_approval","team_id":null,"reset":"monthly","extra":1})");
  auto c = core::read_json_value<Cap>(j, "");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->period_secs, 5400u);
  EXPECT_EQ(c->reset, BudgetReset::kMonthly);
  EXPECT_FALSE(c->team_id);
  auto bad = core::read_json_value<Cap>(
      nlohmann::json::parse(R"({"id":"a","period":"1w","limit_cents":1,"action":"alert"})"), "");
  ASSERT_FALSE(bad);
  // The message of Period::parse must survive inside the JSON read error; w is not a unit.
  EXPECT_NE(bad.error().to_string().find("invalid period: 1w"), std::string::npos);
}

TEST(Snapshot, JsonKeepsDeclaredOrder) {
  SerializableSnapshot s{{SerializableCap{"a", "1d", 10, 4, 6, "alert", "rolling", std::nullopt}},
                         true};
  // Comparing the dumped text catches a changed key order, which comparing parsed objects could
  // miss.
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"caps":[{"id":"a","period":"1d","limit_cents":10,"used_cents":4,)"
            R"("remaining_cents":6,"action":"alert","reset":"rolling","secs_until_reset":null}],)"
            R"("kill_switch_global":true})");
}

}  // namespace
}  // namespace quillbeck::policy
