/*
 * Exercises the approval store against a migrated database, with time supplied by a clock that the
 * tests move by hand. A row usually starts as a pending approval, is resolved, and is then drawn
 * from, linked, expired or listed. Results are checked twice: through the store's own readers and,
 * for columns those don't return, through raw SQL. Raw SQL also builds states that the store's
 * calls would not produce, such as a grant without a budget or an unreadable time. Expected times
 * and budgets are exact, so changing the fixture's defaults shifts many of them.
 */
#include "policy/approval_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/test_support.hpp"

namespace quillbeck::policy::approval_store {
namespace {

using namespace std::chrono_literals;
using store::testing::exec_ok;
using store::testing::query_int;
using store::testing::query_text;

// A whole second, so times written at this instant carry no fraction in the expected texts.
const core::UtcTime kStart = core::UtcTime(std::chrono::seconds(1772366400));  // 2026-03-01 12:00

// GoogleTest builds a new fixture object for every test, so rows and clock changes don't carry
// over from one test to the next.
class ApprovalStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so `pool()` never dereferences a
  // pool that could not be opened.
  void SetUp() override { ASSERT_TRUE(db_.pool); }
  const store::Pool& pool() { return *db_.pool; }

  // Times come from the manual clock, so advancing it between two calls decides which row is
  // older. The wait ends after 300 s, and a grant made from the row is valid for 3600 s. The
  // fields are filled by position and must follow the order in `ApprovalRow`.
  ApprovalRow pending(const std::string& id, std::int64_t cents = 500) {
    return ApprovalRow{id,  clock_.now(), clock_.now() + 300s, "agent-1", "spend", cents,
                       "because", R"({"agent_id":"agent-1"})", 300, 3600};
  }
  // Inserts a pending approval and grants it.
  void grant(const std::string& id, std::int64_t cents = 500) {
    // An ASSERT returns from the function it stands in, which is why this helper returns void;
    // after a failure the calling test still goes on.
    ASSERT_TRUE(insert_pending(pool(), pending(id, cents)));
    auto r = mark_resolved(pool(), id, true, "1", clock_);
    // `r` says that the call worked, `*r` that this call resolved the row; both are needed before
    // the row counts as a grant.
    ASSERT_TRUE(r && *r);
  }

  store::testing::MigratedDb db_;
  // Stands still unless a test calls `advance` or `set`, so two calls in a row see the same "now".
  core::ManualClock clock_{kStart};
};

TEST_F(ApprovalStoreTest, PendingRowsRoundTrip) {
  auto row = pending("qba_a");
  row.created_at += 123456789ns;  // sub-second precision survives
  row.justification.reset();
  ASSERT_TRUE(insert_pending(pool(), row));
  // Puts "qba_b" at 12:00:01, after "qba_a" at 12:00:00.123456789, so the oldest-first order is
  // settled.
  clock_.advance(1s);
  ASSERT_TRUE(insert_pending(pool(), pending("qba_b")));

  EXPECT_EQ(*get_status(pool(), "qba_a"), "pending");
  EXPECT_EQ(*get_agent_id(pool(), "qba_a"), "agent-1");
  // The outer `*` unwraps the database result and leaves the optional: an unknown id is a
  // successful call with no value, not an error.
  EXPECT_EQ(*get_status(pool(), "qba_missing"), std::nullopt);
  EXPECT_EQ(*get_agent_id(pool(), "qba_missing"), std::nullopt);
  auto list = list_pending(pool());
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  // Compares every field, so the nanoseconds and the absent justification must both come back
  // unchanged.
  EXPECT_EQ((*list)[0], row);
  EXPECT_EQ((*list)[1].id, "qba_b");
  EXPECT_EQ(
      store::testing::query_text(pool(), "SELECT created_at FROM approvals WHERE id = 'qba_a'"),
      "2026-03-01T12:00:00.123456789+00:00");
  // `quote` turns NULL into the text "NULL"; without it a single NULL would make the whole
  // concatenation NULL.
  EXPECT_EQ(store::testing::query_text(pool(),
                                       "SELECT quote(remaining_cents) || quote(resolved_at) || "
                                       "quote(resolver_user_id) FROM approvals WHERE id = 'qba_a'"),
            "NULLNULLNULL");
  // A duplicate id is the database's error, returned as is.
  auto dup = insert_pending(pool(), row);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos);
}

TEST_F(ApprovalStoreTest, ResolutionChangesOnlyPendingRows) {
  ASSERT_TRUE(insert_pending(pool(), pending("qba_deny")));
  EXPECT_EQ(mark_resolved(pool(), "qba_deny", false, std::nullopt, clock_).value(), true);
  EXPECT_EQ(*get_status(pool(), "qba_deny"), "denied");
  EXPECT_EQ(
      store::testing::query_text(pool(),
                                 "SELECT resolved_at || quote(resolver_user_id) || "
                                 "quote(remaining_cents) FROM approvals WHERE id = 'qba_deny'"),
      "2026-03-01T12:00:00+00:00NULLNULL");

  // Neither an unknown id nor an already resolved row changes anything or fails.
  EXPECT_EQ(mark_resolved(pool(), "qba_deny", true, "7", clock_).value(), false);
  // Granting and denying are each tried on both the resolved and the unknown row, since the two
  // outcomes write different columns.
  EXPECT_EQ(mark_resolved(pool(), "qba_deny", false, "7", clock_).value(), false);
  EXPECT_EQ(mark_resolved(pool(), "qba_unknown", true, "7", clock_).value(), false);
  EXPECT_EQ(mark_resolved(pool(), "qba_unknown", false, "7", clock_).value(), false);
  EXPECT_EQ(*get_status(pool(), "qba_deny"), "denied");
  // Still one row: resolving "qba_unknown" did not create it.
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT count(*) FROM approvals"), 1);

  // A wait that has ended but not been timed out yet can still be granted; the grant's validity
  // runs from the grant.
  ASSERT_TRUE(insert_pending(pool(), pending("qba_late")));
  // The wait ended at 12:05 and it is now 12:10, but `expire_stale` has not run, so the row is
  // still pending.
  clock_.advance(10min);
  EXPECT_EQ(mark_resolved(pool(), "qba_late", true, "7", clock_).value(), true);
  auto g = get_grant(pool(), "qba_late");
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->status, "granted");
  EXPECT_EQ((*g)->remaining_cents, 500);
  // 12:10 plus one hour is 13:10; counted from creation it would have been 13:00.
  EXPECT_EQ((*g)->expires_at, kStart + 10min + 3600s);
  // The expected text is the resolver "7" directly followed by the time of the grant.
  EXPECT_EQ(store::testing::query_text(pool(),
                                       "SELECT resolver_user_id || resolved_at FROM approvals "
                                       "WHERE id = 'qba_late'"),
            "72026-03-01T12:10:00+00:00");
}

TEST_F(ApprovalStoreTest, ExpiryOfWaitsAndGrants) {
  ASSERT_TRUE(insert_pending(pool(), pending("qba_wait")));
  grant("qba_grant");
  store::testing::exec_ok(
      pool(),  // a grant from before budgets existed: never expired, never drawn
      "INSERT INTO approvals (id, created_at, expires_at, agent_id, requested_action, "
      "estimated_cost_cents, scope_predicate, status) VALUES ('qba_legacy', "
      "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 'agent-1', 'x', 1, '{}', "
      "'granted')");
  // Nothing is due at 12:00. "qba_legacy" has a time in the past but is granted, and this call
  // only looks at pending rows.
  EXPECT_EQ(*expire_stale(pool(), clock_), 0u);
  // One second past the 300 s wait, while the grant still has 3299 s to run.
  clock_.advance(301s);
  EXPECT_EQ(*expire_stale(pool(), clock_), 1u);
  EXPECT_EQ(*get_status(pool(), "qba_wait"), "timeout");
  EXPECT_EQ(
      store::testing::query_text(pool(), "SELECT resolved_at FROM approvals WHERE id = 'qba_wait'"),
      "2026-03-01T12:05:01+00:00");
  EXPECT_EQ(mark_resolved(pool(), "qba_wait", true, "1", clock_).value(), false);  // final
  EXPECT_EQ(*get_status(pool(), "qba_wait"), "timeout");

  EXPECT_EQ(*expire_granted(pool(), clock_), 0u);
  // Now 3901 s after the start, which is 301 s past the end of the grant.
  clock_.advance(3600s);
  // Past its validity a grant gives nothing even before the expirer has run.
  EXPECT_EQ(*cas_decrement(pool(), "qba_grant", 1, "qbr_x", clock_), std::nullopt);
  EXPECT_TRUE(list_consumable(pool(), "agent-1", clock_)->empty());
  EXPECT_EQ(*expire_granted(pool(), clock_), 1u);
  EXPECT_EQ(*get_status(pool(), "qba_grant"), "expired");
  // Its validity ended in January, yet it stays granted because its `remaining_cents` is NULL and
  // only rows with a budget are expired.
  EXPECT_EQ(*get_status(pool(), "qba_legacy"), "granted");
  EXPECT_EQ(*cas_decrement(pool(), "qba_legacy", 1, "qbr_x", clock_), std::nullopt);
}

TEST_F(ApprovalStoreTest, DrawsTakeAllOrNothing) {
  // One attempt and its expected result; `nullopt` means that nothing was drawn.
  struct Draw {
    std::int64_t amount;
    std::optional<DecrementResult> want;
  };
  struct Case {
    const char* name;
    std::vector<Draw> draws;
    const char* final_status;
  };
  // A refused draw must leave the budget as it was. From 500, two draws of 200 leave 100, so the
  // third is refused instead of paying out the last 100. After 501 is refused, 499 still succeeds
  // and leaves 1, which keeps the grant "granted".
  for (const auto& c : std::vector<Case>{
           {"three draws of 200 from 500",
            {{200, DecrementResult{300, false}}, {200, DecrementResult{100, false}},
             {200, std::nullopt}},
            "granted"},
           {"exactly the whole grant", {{500, DecrementResult{0, true}}, {1, std::nullopt}},
            "consumed"},
           {"zero and negative amounts", {{0, std::nullopt}, {-5, std::nullopt}}, "granted"},
           {"more than the grant", {{501, std::nullopt}, {499, DecrementResult{1, false}}},
            "granted"},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one database and `insert_pending` rejects a duplicate id, so each case
    // derives its own from its name.
    const std::string id = std::string("qba_") + std::to_string(std::hash<std::string>{}(c.name));
    grant(id);
    int n = 0;
    for (const auto& d : c.draws) {
      auto r = cas_decrement(pool(), id, d.amount, "qbr_" + std::to_string(n++), clock_);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, d.want) << "draw of " << d.amount;
    }
    auto g = get_grant(pool(), id);
    ASSERT_TRUE(g && *g);
    EXPECT_EQ((*g)->status, c.final_status);
  }
  // Only the case that draws the whole grant ends as "consumed". Its first draw carried "qbr_0";
  // the refused draw after it, "qbr_1", must not replace that id.
  EXPECT_EQ(store::testing::query_text(pool(),
                                       "SELECT consumed_by_event_id FROM approvals WHERE status = "
                                       "'consumed'"),
            "qbr_0");
  EXPECT_EQ(*cas_decrement(pool(), "qba_unknown", 1, "qbr_x", clock_), std::nullopt);
}

// 160 attempts of 30 cents ask for 4800 from a grant of 1000, so the threads compete for the
// budget and most must be refused.
TEST_F(ApprovalStoreTest, GrantDrawnByManyThreadsNeverPaysOutMoreThanItHolds) {
  grant("qba_shared", 1000);
  constexpr int kThreads = 16;
  constexpr int kTriesEach = 10;
  std::atomic<int> drawn{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads are running; the rest is
    // shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTriesEach; ++i) {
        const std::string req = "qbr_" + std::to_string(t) + "_" + std::to_string(i);
        ConsumptionRow c{"qbc_" + req, "qba_shared", req, 30, clock_.now(), "proxy"};
        auto r = draw_grant(pool(), c, req, clock_);
        // Errors are counted apart from refusals. An empty result is expected 127 times out of
        // 160, whereas a single database error fails the test.
        if (!r) {
          ++errors;
          continue;
        }
        if (*r) drawn += 30;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(drawn.load(), 990);  // 33 draws of 30; the 10 cents left never cover another
  auto g = get_grant(pool(), "qba_shared");
  EXPECT_EQ((*g)->remaining_cents, 10);
  // The recorded amounts must add up to what the threads were told they drew, so no draw lacks its
  // row and no refusal left one.
  EXPECT_EQ(
      store::testing::query_int(pool(), "SELECT sum(amount_cents) FROM approval_consumptions"),
      990);
}

TEST_F(ApprovalStoreTest, DrawAndItsConsumptionRowAreWrittenTogether) {
  grant("qba_t", 100);
  ConsumptionRow first{"qbc_1", "qba_t", "qbr_1", 40, clock_.now(), "proxy"};
  EXPECT_EQ(draw_grant(pool(), first, "qbr_1", clock_).value(), (DecrementResult{60, false}));
  // The consumption row cannot be written (its id is taken): the draw is undone as well.
  ConsumptionRow clash{"qbc_1", "qba_t", "qbr_2", 60, clock_.now(), "proxy"};
  // Drawing 60 would have emptied the grant, so the rollback has to restore the status as well as
  // the budget: "60granted", not "0consumed".
  auto failed = draw_grant(pool(), clash, "qbr_2", clock_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("UNIQUE"), std::string::npos) << failed.error().message;
  EXPECT_EQ(query_text(pool(), "SELECT remaining_cents || status FROM approvals"), "60granted");
  // Nothing drawn, nothing recorded: too much asked, or nothing at all.
  ConsumptionRow too_much{"qbc_2", "qba_t", "qbr_3", 61, clock_.now(), "proxy"};
  // One cent more than the 60 that the rollback put back.
  EXPECT_EQ(draw_grant(pool(), too_much, "qbr_3", clock_).value(), std::nullopt);
  ConsumptionRow zero{"qbc_3", "qba_t", "qbr_4", 0, clock_.now(), "proxy"};
  EXPECT_EQ(draw_grant(pool(), zero, "qbr_4", clock_).value(), std::nullopt);
  // The last draw uses the grant up and is recorded.
  ConsumptionRow last{"qbc_4", "qba_t", "qbr_5", 60, clock_.now(), "proxy"};
  EXPECT_EQ(draw_grant(pool(), last, "qbr_5", clock_).value(), (DecrementResult{0, true}));
  // The inner ORDER BY fixes the order of the joined text. "qbc_2" and "qbc_3" are absent because
  // their draws were refused.
  EXPECT_EQ(query_text(pool(), "SELECT group_concat(id || '=' || amount_cents) FROM (SELECT * "
                               "FROM approval_consumptions ORDER BY id)"),
            "qbc_1=40,qbc_4=60");
  EXPECT_EQ(query_text(pool(), "SELECT status || consumed_by_event_id FROM approvals"),
            "consumedqbr_5");
}

TEST_F(ApprovalStoreTest, ConsumptionRowsAndLinks) {
  grant("qba_c");
  ConsumptionRow c{"qbc_1", "qba_c", std::nullopt, 100, clock_.now(), "sdk_check"};
  ASSERT_TRUE(insert_consumption(pool(), c));
  // The first link fills the empty request id; the second finds it set and changes nothing, so
  // "qbr_later" stays.
  EXPECT_EQ(*link_consumption_event(pool(), "qbr_later", "qbc_1"), 1u);
  EXPECT_EQ(*link_consumption_event(pool(), "qbr_other", "qbc_1"), 0u);
  EXPECT_EQ(*link_consumption_event(pool(), "qbr_other", "qbc_missing"), 0u);
  EXPECT_EQ(store::testing::query_text(pool(), "SELECT request_id FROM approval_consumptions"),
            "qbr_later");
  // SQLite checks foreign keys only on connections where that is switched on, so the expected
  // error also shows that the pool's connections have it on.
  ConsumptionRow orphan{"qbc_2", "qba_nope", "r", 1, clock_.now(), "proxy"};
  auto r = insert_consumption(pool(), orphan);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("FOREIGN KEY"), std::string::npos) << r.error().message;
}

TEST_F(ApprovalStoreTest, PanelListShowsGrantsThenRecentSpentOnes) {
  grant("qba_g1");
  clock_.advance(1s);
  grant("qba_g2");
  for (int i = 0; i < 25; ++i) {
    // Each grant is made one second after the one before, which gives "most recently granted
    // first" a single right answer.
    clock_.advance(1s);
    const std::string id = "qba_done" + std::to_string(i);
    grant(id, 10);
    if (i % 2) {
      // Drawing all 10 cents makes the odd rows "consumed"; the even ones are set to "expired"
      // directly, so the spent part of the list mixes both.
      ASSERT_TRUE(*cas_decrement(pool(), id, 10, "qbr", clock_));
    } else {
      store::testing::exec_ok(pool(),
                              "UPDATE approvals SET status = 'expired' WHERE id = '" + id + "'");
    }
  }
  auto list = list_grants_for_panel(pool(), 20);
  ASSERT_TRUE(list) << list.error().message;
  // Two open grants plus 20 spent ones: the limit applies only to the spent part, which runs from
  // "qba_done24" down to "qba_done5".
  ASSERT_EQ(list->size(), 22u);
  EXPECT_EQ((*list)[0].id, "qba_g1");
  EXPECT_EQ((*list)[1].id, "qba_g2");
  EXPECT_EQ((*list)[2].id, "qba_done24");  // most recently granted first
  EXPECT_EQ((*list)[21].id, "qba_done5");
}

// Rows whose times lie far from now are read, compared and written back as they are: a grant
// valid until 2999 is listed and drawn, a wait expiring in 9999 is listed and never expired.
TEST_F(ApprovalStoreTest, FarFutureTimesAreReadComparedAndKept) {
  auto wait = pending("qba_wait");
  // A signed 64-bit count of nanoseconds since 1970 ends in 2262, so both of these years would
  // overflow a time type built on one.
  wait.created_at = *core::parse_rfc3339("0001-01-01T00:00:00Z");
  wait.expires_at = *core::parse_rfc3339("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(insert_pending(pool(), wait));
  EXPECT_EQ(query_text(pool(),
                       "SELECT created_at || ' ' || expires_at FROM approvals "
                       "WHERE id = 'qba_wait'"),
            "0001-01-01T00:00:00+00:00 9999-12-31T23:59:59.999999999+00:00");
  auto list = list_pending(pool());
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], wait);
  EXPECT_EQ(*expire_stale(pool(), clock_), 0u);

  grant("qba_long");
  // Set by SQL because a grant made through the fixture is valid for only an hour.
  exec_ok(pool(),
          "UPDATE approvals SET expires_at = '2999-01-01T00:00:00+00:00' "
          "WHERE id = 'qba_long'");
  auto g = get_grant(pool(), "qba_long");
  ASSERT_TRUE(g && *g) << (g ? "" : g.error().message);
  EXPECT_EQ((*g)->expires_at, *core::parse_rfc3339("2999-01-01T00:00:00Z"));
  auto consumable = list_consumable(pool(), "agent-1", clock_);
  ASSERT_TRUE(consumable) << consumable.error().message;
  ASSERT_EQ(consumable->size(), 1u);
  EXPECT_EQ((*consumable)[0].id, "qba_long");
  EXPECT_EQ(*cas_decrement(pool(), "qba_long", 100, "qbr_far", clock_),
            (DecrementResult{400, false}));
  EXPECT_EQ(*expire_granted(pool(), clock_), 0u);
  EXPECT_TRUE(list_grants_for_panel(pool(), 20));
  // One nanosecond past the end. As stored text the order is right too: after the same seconds the
  // expiry continues with "+" and this time with ".", and "+" sorts first.
  clock_.set(*core::parse_rfc3339("2999-01-01T00:00:00.000000001Z"));
  EXPECT_TRUE(list_consumable(pool(), "agent-1", clock_)->empty());
  EXPECT_EQ(*expire_granted(pool(), clock_), 1u);
}

TEST_F(ApprovalStoreTest, CorruptedTimesAreErrorsNotCrashes) {
  grant("qba_bad");
  ASSERT_TRUE(insert_pending(pool(), pending("qba_pending")));
  // Without a WHERE both rows are damaged. "not a time" sorts after any text that starts with a
  // digit, so the grant still looks unexpired to a text comparison and is selected before its time
  // is parsed.
  store::testing::exec_ok(
      pool(), "UPDATE approvals SET expires_at = 'not a time', created_at = '2026-13-01'");
  auto g = get_grant(pool(), "qba_bad");
  ASSERT_FALSE(g);
  // `kParse` sets an unreadable value apart from a failed statement, and the message names the row
  // so that it can be found.
  EXPECT_EQ(g.error().kind, store::DbErrorKind::kParse);
  EXPECT_NE(g.error().message.find("qba_bad"), std::string::npos) << g.error().message;
  // One unreadable row fails the whole list instead of being left out.
  EXPECT_FALSE(list_grants_for_panel(pool(), 20));
  EXPECT_FALSE(list_pending(pool()));
  // The text comparison in the statement still works; only reading the time back fails.
  EXPECT_FALSE(list_consumable(pool(), "agent-1", clock_));

  // An offset or "Z" with a full time is accepted, with or without a fraction; a date alone or
  // empty text is refused.
  for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"2026-03-01T12:00:00+00:00", true},
           {"2026-03-01T14:00:00.5+02:00", true},
           {"2026-03-01T12:00:00Z", true},
           {"", false},
           {"2026-03-01", false},
           {"garbage", false}}) {
    EXPECT_EQ(static_cast<bool>(parse_rfc3339(text)), ok) << text;
  }
  // 14:00 at +02:00 is 12:00 UTC, so the offset is subtracted, not dropped.
  EXPECT_EQ(*parse_rfc3339("2026-03-01T14:00:00+02:00"), kStart);
}

}  // namespace
}  // namespace quillbeck::policy::approval_store
