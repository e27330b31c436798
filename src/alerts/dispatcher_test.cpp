// The dispatcher's retry loop, its dead-letter rows and its bound on deliveries in flight, over
// scripted transports, a recording sleeper and a real migrated database.
#include "alerts/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "alerts/log.hpp"
#include "core/cancel.hpp"
#include "http/test_util.hpp"
#include "metrics/registry.hpp"
#include "store/test_support.hpp"

namespace quillbeck::alerts {
namespace {

using store::testing::MigratedDb;

// Runs a coroutine to its end on a fresh io_context.
void sync(boost::asio::awaitable<void> op) {
  // The wrapper turns the void coroutine into one that yields a value for the store helper. The
  // operation is a parameter, not a capture, so it lives in the coroutine frame and does not
  // depend on the lambda object.
  auto wrap = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<int> {
    co_await std::move(inner);
    co_return 0;
  };
  store::testing::sync(wrap(std::move(op)));
}

// Answers each attempt from a script (the last entry repeats).
class ScriptedTransport final : public Transport {
 public:
  // The script needs at least one entry, because deliver uses size() - 1 as the last index.
  ScriptedTransport(std::string name, std::vector<DeliveryResult> script)
      : name_(std::move(name)), script_(std::move(script)) {}
  std::string_view name() const noexcept override { return name_; }
  boost::asio::awaitable<DeliveryResult> deliver(const Alert&) const override {
    // fetch_add returns the count before this call, which is the index of the attempt. A script of
    // two entries answers calls 0, 1 and 2 with entries 0, 1 and 1.
    const std::size_t i = calls_.fetch_add(1);
    co_return script_[std::min(i, script_.size() - 1)];
  }
  std::size_t calls() const { return calls_.load(); }

 private:
  std::string name_;
  std::vector<DeliveryResult> script_;
  // Mutable because deliver is const in the Transport interface, and atomic so that the test can
  // read it while a delivery runs on another thread.
  mutable std::atomic<std::size_t> calls_{0};
};

// Waits until released; counts the deliveries that started.
class HeldTransport final : public Transport {
 public:
  std::string_view name() const noexcept override { return "held"; }
  boost::asio::awaitable<DeliveryResult> deliver(const Alert&) const override {
    // Counted before the wait, so a test can see that a delivery has begun while it is still held.
    started_.fetch_add(1);
    // The token stays cancelled once released, so deliveries started after release() pass straight
    // through.
    co_await release_.cancelled();
    co_return core::Ok{};
  }
  void release() const { release_.cancel(); }
  std::size_t started() const { return started_.load(); }

 private:
  core::CancellationToken release_;
  mutable std::atomic<std::size_t> started_{0};
};

DeliveryResult retryable(std::string t) {
  return core::Err(TransportError::retryable(std::move(t)));
}
DeliveryResult permanent(std::string t) {
  return core::Err(TransportError::permanent(std::move(t)));
}

Alert sample() {
  Alert a;
  // The half second appears as .500 in the stored row, which the expected texts below rely on.
  a.ts = *core::parse_rfc3339("2026-03-01T12:00:00.5Z");
  a.kind = AlertKind::kCapBlocked;
  a.severity = Severity::kCritical;
  a.payload = {{"agent_id", "a1"}, {"message", "blocked"}};
  return a;
}

// One database, one dispatcher factory and one record of the requested delays. The sleeper made
// here points back at the fixture, so the fixture must outlive any delivery that may still sleep.
struct Fixture {
  MigratedDb db;
  std::mutex mu;  // guards sleeps
  std::vector<std::int64_t> sleeps;
  // Only supplies a default executor and is not run here. Tests that await dispatch directly are
  // driven by sync, and the one that calls spawn_dispatch passes an executor with running threads.
  boost::asio::io_context io;

  std::shared_ptr<AlertDispatcher> make(AlertDispatcher::TransportList ts,
                                        std::size_t bound = kMaxInFlight,
                                        boost::asio::any_io_executor ex = {}) {
    DispatcherOptions o;
    o.max_in_flight = bound;
    // Records the requested delay and returns at once, so the retry tests check exact timings
    // without waiting. The lock is not held across a suspension, as the body awaits nothing.
    o.sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu);
      sleeps.push_back(d.count());
      co_return;
    };
    return AlertDispatcher::make(std::move(ts), *db.pool, ex ? ex : io.get_executor(), o);
  }
  // Every dead-letter row as one text, columns joined by '|'.
  std::vector<std::string> rows() {
    auto conn = db.pool->acquire();
    // Needs the alert_deadletter table to exist, since the results are used unchecked. The last
    // column is 1 while resolved_ts is null, which is why the expected rows end in "|1".
    auto st = (*conn)->prepare(
        "SELECT id, ts, alert_kind, severity, transport, attempts, payload_json, last_error, "
        "resolved_ts IS NULL FROM alert_deadletter ORDER BY id");
    std::vector<std::string> out;
    while (*st->step()) {
      std::string r;
      // The bound has to match the nine columns selected above.
      for (int c = 0; c < 9; ++c) r += (c ? "|" : "") + st->text(c);
      out.push_back(r);
    }
    return out;
  }
};

TEST(DispatcherTest, NoTransportDeliversNothing) {
  Fixture f;
  auto log = store::testing::capture_target(kDispatcherTarget);
  auto d = f.make({});
  // An empty transport list means that the loop in dispatch has nothing to do, so neither a row
  // nor a log line may appear.
  sync(d->dispatch(sample()));
  EXPECT_TRUE(f.rows().empty());
  EXPECT_TRUE(log->lines().empty());
}

TEST(DispatcherTest, RetryTimingsAndDeadLetterRows) {
  struct Case {
    const char* name;
    std::vector<DeliveryResult> script;
    std::size_t attempts;
    std::vector<std::int64_t> sleeps;
    std::string row;  // empty: no row
  };
  // The leading 1 is the row id, which holds because each case gets a database of its own.
  const std::string head = "1|2026-03-01T12:00:00.500+00:00|\"cap_blocked\"|\"critical\"|t|";
  const std::string payload = R"({"agent_id":"a1","message":"blocked"})";
  // Each row keeps only the last error: five retryable failures leave "retryable: e5", and a
  // permanent failure after a retryable one leaves "permanent: p2" with 2 attempts. A success
  // after a retry leaves no trace, neither row nor warning.
  const Case cases[] = {
      {"permanent at once",
       {permanent("slack 401 Unauthorized no")},
       1,
       {},
       head + "1|" + payload + "|permanent: slack 401 Unauthorized no|1"},
      {"five retryable",
       {retryable("e1"), retryable("e2"), retryable("e3"), retryable("e4"), retryable("e5")},
       5,
       {500, 1000, 2000, 4000},
       head + "5|" + payload + "|retryable: e5|1"},
      {"retry then success", {retryable("e1"), core::Ok{}}, 2, {500}, ""},
      {"retryable then permanent",
       {retryable("e1"), permanent("p2")},
       2,
       {500},
       head + "2|" + payload + "|permanent: p2|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that row ids and recorded sleeps start afresh for each case.
    Fixture f;
    auto log = store::testing::capture_target(kDispatcherTarget);
    auto t = std::make_shared<ScriptedTransport>("t", c.script);
    // The temporary shared_ptr lives until the end of the full expression, so the dispatcher
    // outlasts the coroutine that sync runs to completion.
    sync(f.make({t})->dispatch(sample()));
    EXPECT_EQ(t->calls(), c.attempts);
    // There is one sleep fewer than there are retryable failures when all attempts are used up,
    // and one per retryable failure when a later attempt settles the delivery.
    EXPECT_EQ(f.sleeps, c.sleeps);
    if (c.row.empty()) {
      EXPECT_TRUE(f.rows().empty());
      EXPECT_TRUE(log->lines().empty());
    } else {
      EXPECT_EQ(f.rows(), std::vector<std::string>{c.row});
      EXPECT_EQ(
          log->count(spdlog::level::warn, "alert delivery failed; landing in DLQ transport=t"), 1u);
    }
  }
}

TEST(DispatcherTest, AFailingTransportDoesNotKeepTheAlertFromTheOthers) {
  Fixture f;
  auto a = std::make_shared<ScriptedTransport>("slack", std::vector{permanent("a")});
  // The element type is spelled out here because deduction from core::Ok{} would give a vector of
  // Ok instead of DeliveryResult.
  auto b = std::make_shared<ScriptedTransport>("email", std::vector<DeliveryResult>{core::Ok{}});
  auto c = std::make_shared<ScriptedTransport>("webhook", std::vector{permanent("c")});
  sync(f.make({a, b, c})->dispatch(sample()));
  EXPECT_EQ(b->calls(), 1u);
  auto rows = f.rows();
  // The transport in the middle succeeds and leaves no row. The other two fail independently, and
  // their rows follow the order of the transport list.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("|slack|1|"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("|webhook|1|"), std::string::npos) << rows[1];
}

TEST(DispatcherTest, AFailedDeadLetterInsertIsLogged) {
  Fixture f;
  // Without the table the insert has to fail. dispatch must still complete normally, and the
  // warning is then the remaining sign of the lost alert.
  store::testing::exec_ok(*f.db.pool, "DROP TABLE alert_deadletter");
  auto log = store::testing::capture_target(kDispatcherTarget);
  auto t = std::make_shared<ScriptedTransport>("webhook", std::vector{permanent("x")});
  sync(f.make({t})->dispatch(sample()));
  EXPECT_EQ(
      log->count(spdlog::level::warn,
                 "failed to persist alert_deadletter row \u2014 alert lost transport=webhook"),
      1u);
}

TEST(DispatcherTest, DeliveriesInFlightAreBounded) {
  Fixture f;
  http::testing::IoThreads io(2);
  static auto registry = std::make_shared<metrics::MetricsRegistry>();
  metrics::install_metrics_recorder(registry);
  auto* reg = metrics::metrics_recorder();
  auto dropped_metric = [&] {
    // The counter belongs to the shared registry and may already hold a value, so the test
    // compares the difference across its own calls.
    return reg->counter("quillbeck_alerts_dropped_total", {}).counter({}).value();
  };
  const auto before = dropped_metric();
  auto log = store::testing::capture_target(kDispatcherTarget);
  auto held = std::make_shared<HeldTransport>();
  auto d = f.make({held}, 2, io.executor());
  // Slots are claimed inside spawn_dispatch itself, and held deliveries cannot finish before the
  // release. The third call is therefore refused with a limit of 2, whether or not the first two
  // tasks have begun to run.
  EXPECT_TRUE(d->spawn_dispatch(sample()));
  EXPECT_TRUE(d->spawn_dispatch(sample()));
  EXPECT_FALSE(d->spawn_dispatch(sample()));
  EXPECT_EQ(d->dropped(), 1u);
  EXPECT_EQ(dropped_metric() - before, 1u);
  EXPECT_EQ(log->count(spdlog::level::warn, "alert dropped: too many deliveries in flight"), 1u);
  // Waiting for both starts shows that the accepted alerts really reached the transport before
  // they are let go.
  ASSERT_TRUE(store::testing::eventually([&] { return held->started() == 2; }));
  held->release();
  // Slots return only when the tasks end, so this wait is needed before another spawn can be
  // expected to succeed.
  ASSERT_TRUE(store::testing::eventually([&] { return d->in_flight() == 0; }));
  EXPECT_TRUE(d->spawn_dispatch(sample()));
  // The slot was claimed before spawn_dispatch returned, so a count of 0 here means that this
  // delivery has finished and the started count is final.
  ASSERT_TRUE(store::testing::eventually([&] { return d->in_flight() == 0; }));
  EXPECT_EQ(held->started(), 3u);
}

}  // namespace
}  // namespace quillbeck::alerts
