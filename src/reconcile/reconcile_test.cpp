/*
 * Tests the reconcilers from the pure arithmetic up to the running loop. Tables of cases cover
 * splitting, the drift rule and the parsing of usage answers. The reconcilers then run against a
 * freshly migrated database, with invoices sent through a real channel and usage served by a
 * loopback HTTP server. The loop itself is driven with scripted reconcilers and observed through
 * captured log lines. Row ages are relative to one fixed instant, so results don't depend on when
 * the tests run.
 */
#include "reconcile/reconcile.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "http/server.hpp"
#include "http/test_util.hpp"
#include "reconcile/openai.hpp"
#include "store/test_support.hpp"

namespace quillbeck::reconcile {
namespace {

using store::testing::exec_ok;
using store::testing::MigratedDb;
using store::testing::query_int;
using store::testing::sync;

// Tests that depend on the window must derive its start from this instant too, or the row ages
// lose their meaning.
const core::UtcTime kNow = *core::parse_rfc3339("2026-03-10T12:00:00Z");

// Inserts one spend row; `ago` is its age relative to kNow.
void insert_row(const store::Pool& pool, const std::string& id, std::chrono::seconds ago,
                const std::string& provider, const std::string& outcome,
                std::optional<std::int64_t> actual, std::int64_t estimate = 100,
                const std::string& tags = "{}") {
  const std::string actual_sql = actual ? std::to_string(*actual) : "NULL";
  // The id is stored as request_id as well, so a warning can be matched to its row by name. Values
  // are pasted into the SQL text and must not contain a single quote.
  exec_ok(pool,
          "INSERT INTO spend_events (id, ts, agent_id, provider, source, "
          "estimated_cost_cents, actual_cost_cents, decision, tags, request_id, outcome) "
          "VALUES ('" +
              id + "', '" + core::format_rfc3339(kNow - ago) + "', 'a1', '" + provider +
              "', 'proxy', " + std::to_string(estimate) + ", " + actual_sql + ", 'allowed', '" +
              tags + "', '" + id + "', '" + outcome + "')");
}

TEST(ReconcileTest, SplitAmountBillsALineOnce) {
  struct Case {
    std::int64_t amount;
    std::size_t rows;
    std::vector<std::int64_t> expected;
  };
  // With 2 over 3 rows the base share is 0 and the remainder 2, so the last row gets nothing. With
  // no rows the result is empty and the amount goes nowhere.
  const Case cases[] = {
      {500, 1, {500}},   {500, 2, {250, 250}}, {100, 3, {34, 33, 33}}, {-100, 3, {-34, -33, -33}},
      {2, 3, {1, 1, 0}}, {7, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.amount) + "/" + std::to_string(c.rows));
    EXPECT_EQ(split_amount(c.amount, c.rows), c.expected);
  }
}

TEST(ReconcileTest, DriftRule) {
  // 15% of 1000 is 150: a difference of exactly 150 counts as drift, 149 doesn't.
  EXPECT_TRUE(drift_reached(1150, 1000, 15));
  EXPECT_FALSE(drift_reached(1149, 1000, 15));
  // The difference counts in both directions: 850 is 150 below.
  EXPECT_TRUE(drift_reached(850, 1000, 15));
  // A threshold of 0 is reached even by equal amounts.
  EXPECT_TRUE(drift_reached(1000, 1000, 0));
  // The threshold rounds up: 15% of 1001 is 150.15, so 151 is needed.
  EXPECT_FALSE(drift_reached(1151, 1001, 15));
  // 1152 - 1001 is 151, the rounded-up threshold.
  EXPECT_TRUE(drift_reached(1152, 1001, 15));
}

TEST(ReconcileTest, UsageAnswers) {
  struct Case {
    const char* body;
    bool ok;
    std::int64_t total;
  };
  // A missing list, an absent cost and a null cost all add nothing, and an unknown key is ignored.
  // A timestamp of the wrong type, a repeated key or a list that is no array makes the whole
  // answer an error, not a zero total.
  const Case cases[] = {
      {"{}", true, 0},
      {R"({"data":[]})", true, 0},
      {R"({"data":[{"aggregation_timestamp":1},{"total_cost_cents_estimate":null}]})", true, 0},
      {R"({"data":[{"total_cost_cents_estimate":600},{"total_cost_cents_estimate":400,"x":1}]})",
       true, 1000},
      {R"({"data":[{"aggregation_timestamp":"now"}]})", false, 0},
      {R"({"data":[{"total_cost_cents_estimate":1,"total_cost_cents_estimate":2}]})", false, 0},
      {R"({"data":{}})", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_usage(c.body);
    ASSERT_EQ(r.has_value(), c.ok);
    // A failed parse holds no value, so the total may be read only on success.
    if (c.ok) {
      EXPECT_EQ(r->total, c.total);
    }
  }
}

TEST(ReconcileTest, AnthropicFlagsRowsPastTheGraceWithinTheWindow) {
  MigratedDb db;
  auto sink = core::testing::capture_target(kAnthropicTarget);
  using std::chrono::seconds;
  // Only r_old and r_killed should be flagged. r_recent, at 120 s, is within the 300 s grace;
  // r_costed has a cost; r_error has an outcome the query doesn't select; r_openai belongs to
  // another provider; r_stale, at 90,000 s, is older than the 86,400 s window.
  insert_row(*db.pool, "r_recent", seconds(120), "anthropic", "success", std::nullopt);
  insert_row(*db.pool, "r_old", seconds(600), "anthropic", "success", std::nullopt);
  insert_row(*db.pool, "r_killed", seconds(600), "anthropic", "kill_switched", std::nullopt);
  insert_row(*db.pool, "r_costed", seconds(600), "anthropic", "success", 40);
  insert_row(*db.pool, "r_error", seconds(600), "anthropic", "upstream_error", std::nullopt);
  insert_row(*db.pool, "r_openai", seconds(600), "openai", "success", std::nullopt);
  insert_row(*db.pool, "r_stale", seconds(90'000), "anthropic", "success", std::nullopt);

  // The clock sets the cutoff while the window start is passed in separately, so both must come
  // from kNow.
  core::ManualClock clock(kNow);
  AnthropicReconciler r(kAnthropicGrace, clock);
  auto out = sync(r.reconcile_window(*db.pool, kNow - kWindow));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, (ReconcileOutcome{0, 2}));
  EXPECT_EQ(sink->count(spdlog::level::warn, "request_id=r_old"), 1u);
  EXPECT_EQ(sink->count(spdlog::level::warn, "request_id=r_killed"), 1u);
  // The total of 2 shows that none of the other five rows was warned about.
  EXPECT_EQ(sink->count(spdlog::level::warn, "usage stream likely truncated"), 2u);
}

class StripeTest : public ::testing::Test {
 protected:
  // The channel holds at most four invoices. The test keeps the sending end, and the receiving end
  // moves into the reconciler.
  void SetUp() override {
    auto [tx, rx] = payment_event_channel(4);
    sender_.emplace(tx);
    reconciler_ = std::make_unique<StripeReconciler>(std::move(rx));
  }
  // The actual cost starts as NULL, so a value found later must have come from the reconciler.
  void row(const std::string& id, std::chrono::seconds ago, const std::string& line) {
    insert_row(*db_.pool, id, ago, "anthropic", "success", std::nullopt, 100,
               R"({"stripe_invoice_line_id":")" + line + "\"}");
  }
  std::int64_t actual(const std::string& id) {
    return query_int(*db_.pool, "SELECT actual_cost_cents FROM spend_events WHERE id='" + id + "'");
  }
  // The rows are older than this window start and are still updated, because this reconciler
  // ignores the window.
  ReconcileResult pass() { return sync(reconciler_->reconcile_window(*db_.pool, kNow)); }

  MigratedDb db_;
  std::optional<PaymentEventSender> sender_;
  std::unique_ptr<StripeReconciler> reconciler_;
};

TEST_F(StripeTest, LinesSetTheActualCostOfTheirRowsAndASharedLineIsBilledOnce) {
  auto sink = core::testing::capture_target(kStripeTarget);
  using std::chrono::seconds;
  row("one", seconds(10), "li_1");
  row("two", seconds(10), "li_2");
  // The ages of 30, 20 and 10 s make s1 the earliest row, the one that takes the odd cent.
  row("s1", seconds(30), "li_shared");
  row("s2", seconds(20), "li_shared");
  row("s3", seconds(10), "li_shared");
  ASSERT_TRUE(sender_->try_send({"in_1", {{"li_1", 700}, {"li_2", 300}}}));
  ASSERT_TRUE(sender_->try_send({"in_2", {{"li_shared", 100}, {"li_none", 5}}}));
  ASSERT_TRUE(sender_->try_send({"in_empty", {}}));

  auto out = pass();
  ASSERT_TRUE(out) << out.error().message;
  // One row each for li_1 and li_2 plus three for li_shared; li_none and the empty invoice add
  // none.
  EXPECT_EQ(out->rows_updated, 5u);
  EXPECT_EQ(actual("one"), 700);
  EXPECT_EQ(actual("two"), 300);
  // The shared line's amount is split over its rows, oldest first: 100 in all, not 300.
  EXPECT_EQ(actual("s1"), 34);
  EXPECT_EQ(actual("s2"), 33);
  EXPECT_EQ(actual("s3"), 33);
  const auto lines = sink->lines();
  // Only the line without a row is logged by this target; matched lines and the empty invoice
  // leave no trace.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("line_id=li_none"), std::string::npos);
  EXPECT_NE(lines[0].message.find("invoice_id=in_2"), std::string::npos);

  // Nothing waits any more: the next pass changes nothing.
  auto again = pass();
  ASSERT_TRUE(again);
  // A default outcome has both counters at zero.
  EXPECT_EQ(*again, ReconcileOutcome{});
}

TEST_F(StripeTest, AFailedInvoiceIsKeptWholeForTheNextPass) {
  row("one", std::chrono::seconds(10), "li_1");
  row("two", std::chrono::seconds(10), "li_2");
  ASSERT_TRUE(sender_->try_send({"in_1", {{"li_1", 700}, {"li_2", 300}}}));
  // With the table renamed, the first query on it fails, which stands for a storage error during
  // the pass.
  exec_ok(*db_.pool, "ALTER TABLE spend_events RENAME TO spend_events_away");
  auto failed = pass();
  EXPECT_FALSE(failed);
  exec_ok(*db_.pool, "ALTER TABLE spend_events_away RENAME TO spend_events");
  auto out = pass();
  ASSERT_TRUE(out) << out.error().message;
  // The invoice isn't sent again, so these two updates prove that the failed pass put it back with
  // both lines.
  EXPECT_EQ(out->rows_updated, 2u);
  EXPECT_EQ(actual("one"), 700);
  EXPECT_EQ(actual("two"), 300);
}

TEST_F(StripeTest, TheChannelRefusesWhenFullOrWhenTheReconcilerIsGone) {
  // Nothing drains the channel here, so four sends fill it and the fifth is refused.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sender_->try_send({"in", {}}));
  auto full = sender_->try_send({"in", {}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), PaymentSendError::kFull);
  // Destroying the reconciler releases the receiver. The channel was still full, so the next error
  // also shows that closed is reported ahead of full.
  reconciler_.reset();
  auto closed = sender_->try_send({"in", {}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), PaymentSendError::kClosed);
}

// A loopback stand-in for the provider's usage endpoint.
class UsageFake {
 public:
  // The handler runs on the io threads and writes plain strings, so read last_target_ and
  // last_auth_ only after the request has been answered.
  UsageFake(http::testing::IoThreads& io, unsigned status, std::string body)
      : server_(io.executor(),
                [this, status, body](http::Request& req) -> http::Task<http::Response> {
                  ++requests_;
                  last_target_ = std::string(req.target());
                  last_auth_ = std::string(req.header(http::bhttp::field::authorization));
                  co_return http::Response::json(static_cast<http::bhttp::status>(status), body);
                }) {
    // Port 0 lets the system pick a free port, which is then read back for base(), so tests don't
    // compete for a fixed one.
    auto acc = http::bind_tcp(io.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = acc->local_endpoint().port();
    boost::asio::co_spawn(io.executor(), server_.serve(std::move(*acc)), boost::asio::detached);
  }
  ~UsageFake() { server_.stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }
  std::string last_target_, last_auth_;

 private:
  std::atomic<int> requests_{0};
  // Declared after the counter and the strings its handler writes, so it is destroyed before them.
  http::Server server_;
  unsigned short port_ = 0;
};

TEST(OpenAiReconcileTest, ComparesTheDaysSpendWithTheUsageEndpoint) {
  struct Case {
    const char* name;
    std::int64_t ours;  // 0: no OpenAI rows at all
    unsigned status;
    const char* body;
    bool ok;
    std::uint64_t drift;
    int requests;
  };
  // A differing total isn't enough for drift: 500 against an upstream total of 0 raises no alert.
  // The failing cases expect exactly one request, so an error isn't retried within the pass.
  const Case cases[] = {
      {"drift at the threshold", 1150, 200, R"({"data":[{"total_cost_cents_estimate":1000}]})",
       true, 1, 1},
      {"below the threshold", 1149, 200, R"({"data":[{"total_cost_cents_estimate":1000}]})", true,
       0, 1},
      {"no rows, no request", 0, 200, "{}", true, 0, 0},
      {"upstream total zero", 500, 200, "{}", true, 0, 1},
      {"unauthorized fails", 500, 401, "{}", false, 0, 1},
      {"server error fails", 500, 503, "{}", false, 0, 1},
      {"unreadable answer fails", 500, 200, "[1,", false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::IoThreads io;  // outlives the pool, whose threads post to it
    MigratedDb db;
    if (c.ours > 0) {
      // The two rows add up to `ours` only if the actual cost is preferred and the estimate fills
      // in for NULL: 1150 is 1050 from o1, whose estimate of 5 must be ignored, plus 100 from o2.
      // o_old lies outside the window and would add 999.
      insert_row(*db.pool, "o1", std::chrono::seconds(60), "openai", "success", c.ours - 100, 5);
      insert_row(*db.pool, "o2", std::chrono::seconds(60), "openai", "upstream_error", std::nullopt,
                 100);
      insert_row(*db.pool, "o_old", std::chrono::seconds(90'000), "openai", "success", 999);
    }
    // Declared after io, so the server is stopped while the io threads still exist.
    UsageFake fake(io, c.status, c.body);
    OpenAIReconciler r(fake.base(), "sk-test", 15);
    auto out = io.run(r.reconcile_window(*db.pool, kNow - kWindow));
    EXPECT_EQ(out.has_value(), c.ok) << (out ? "" : out.error().message);
    if (out) {
      EXPECT_EQ(out->drift_alerts, c.drift);
    }
    EXPECT_EQ(fake.requests(), c.requests);
    if (c.requests > 0) {
      // The base ends in a slash, so this also checks that joining the path doesn't double it.
      EXPECT_EQ(fake.last_target_, "/v1/usage");
      EXPECT_EQ(fake.last_auth_, "Bearer sk-test");
    }
    if (c.status == 401 && !out) {
      EXPECT_EQ(out.error().message, "openai usage api: HTTP 401 Unauthorized");
    }
  }
}

// A reconciler with a fixed answer that counts its passes.
class Scripted final : public Reconciler {
 public:
  Scripted(std::string name, ReconcileResult answer) : name_(std::move(name)), answer_(answer) {}
  std::string_view name() const override { return name_; }
  boost::asio::awaitable<ReconcileResult> reconcile_window(const store::Pool&,
                                                           core::UtcTime) const override {
    // An asio awaitable starts suspended, so a pass is counted when it is awaited, not when it is
    // created.
    ++passes;
    co_return answer_;
  }
  // Mutable because reconcile_window is const, atomic because the loop counts on an io thread
  // while the test reads.
  mutable std::atomic<int> passes{0};

 private:
  std::string name_;
  ReconcileResult answer_;
};

TEST(ReconcileLoopTest, RunsEachReconcilerInOrderAndLogsFailuresAsFailed) {
  http::testing::IoThreads io;  // outlives the pool, whose threads post to it
  MigratedDb db;
  auto sink = core::testing::capture_target(kLoopTarget);
  auto a = std::make_shared<Scripted>("anthropic", ReconcileOutcome{0, 2});
  // The failure sits in the middle, so a line from the third reconciler shows that the pass went
  // on.
  auto o = std::make_shared<Scripted>("openai", core::Err(ReconcileError{"openai usage api: x"}));
  auto s = std::make_shared<Scripted>("stripe", ReconcileOutcome{3, 0});
  core::CancellationToken cancel;
  std::promise<void> ended;
  // The loop races two branches with ||; the strand keeps their handlers from running at the same
  // time on different threads.
  boost::asio::co_spawn(boost::asio::make_strand(io.executor()),
                        reconcile_loop({a, o, s}, *db.pool, std::chrono::milliseconds(5), cancel),
                        [&](std::exception_ptr) { ended.set_value(); });
  // The last reconciler's line means one whole pass has been logged.
  ASSERT_TRUE(sink->wait_for([](const core::testing::LogLine& l) {
    return l.message.find("provider=stripe") != std::string::npos;
  }));
  cancel.cancel();
  // The completion handler refers to this promise, so the loop must have ended before the test
  // returns.
  ended.get_future().get();
  const auto lines = sink->lines();
  // At 5 ms between passes, more may run before the cancellation takes effect, so only the first
  // three lines are checked exactly.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].message,
            "reconcile pass completed provider=anthropic rows_updated=0 drift_alerts=2");
  EXPECT_EQ(lines[1].level, spdlog::level::warn);
  EXPECT_EQ(lines[1].message, "reconcile failed provider=openai error=openai usage api: x");
  EXPECT_EQ(lines[2].message,
            "reconcile pass completed provider=stripe rows_updated=3 drift_alerts=0");
}

TEST(ReconcileLoopTest, TheFirstPassWaitsOneIntervalAndCancellationEndsTheLoop) {
  http::testing::IoThreads io;  // outlives the pool, whose threads post to it
  MigratedDb db;
  auto a = std::make_shared<Scripted>("anthropic", ReconcileOutcome{});
  core::CancellationToken cancel;
  std::promise<void> ended;
  boost::asio::co_spawn(boost::asio::make_strand(io.executor()),
                        reconcile_loop({a}, *db.pool, std::chrono::hours(1), cancel),
                        [&](std::exception_ptr) { ended.set_value(); });
  cancel.cancel();
  ended.get_future().get();
  EXPECT_EQ(a->passes.load(), 0);
}

}  // namespace
}  // namespace quillbeck::reconcile
