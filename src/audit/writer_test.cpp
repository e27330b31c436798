#include "audit/writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "audit/log.hpp"
#include "core/metrics_registry.hpp"
#include "store/test_support.hpp"

namespace quillbeck::audit {
// Events are built with designated initializers that leave the optional fields out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using store::testing::eventually;
using store::testing::exec_ok;
using store::testing::query_int;
using store::testing::query_text;

core::AuditEvent make_event(const std::string& id, const std::string& agent = "agent-1") {
  return core::AuditEvent{
      .request_id = *core::RequestId::parse(id),
      .ts = core::UtcTime(std::chrono::seconds(1772366400)),  // 2026-03-01T12:00:00Z
      .agent_id = *core::AgentId::parse(agent),
      .provider = "openai",
      .estimated_cost_cents = 10,
      .decision = "allowed",
  };
}

// A migrated database, a running io_context and (once started) a writer on it.
// A second connection holding the database's write lock until released.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    held_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK &&
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() { release(); }
  bool held() const { return held_; }
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

class WriterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.pool);
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    stop();
    work_.reset();
    io_thread_.join();
  }

  void start(WriterOptions opts = {}, core::RedactionConfig redaction = {},
             std::size_t capacity = 4096) {
    auto [task, handle] =
        AuditWriter::spawn_with_redaction(io_.get_executor(), pool(), capacity, redaction, opts);
    task_.emplace(task);
    handle_.emplace(handle);
  }
  // Drops the last sender and waits until the writer has drained and ended.
  void stop() {
    handle_.reset();
    if (task_) task_->wait();
  }
  void send(core::AuditEvent e) { ASSERT_TRUE(handle_->try_send(std::move(e))); }
  std::int64_t rows() {
    return store::testing::query_int(pool(), "SELECT count(*) FROM spend_events");
  }
  const store::Pool& pool() { return *db_.pool; }

  store::testing::MigratedDb db_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread io_thread_;
  std::optional<WriterTask> task_;
  std::optional<AuditWriterHandle> handle_;
};

TEST_F(WriterFixture, WritesTheRowFormat) {
  core::RedactionConfig redaction{core::RedactionMode::kMask, {"secret"}};
  start({}, redaction);
  auto full = make_event("qbr_full");
  full.ts = core::UtcTime(std::chrono::milliseconds(1772366400120));  // .120
  full.model = "gpt-4o";
  full.source = core::Source::kSdkPython;
  full.input_tokens = 100;
  full.output_tokens = 20;
  full.actual_cost_cents = 12;
  full.decision = "allowed_with_alert";
  full.binding_caps = {*core::CapId::parse("daily"), *core::CapId::parse("agent_cap")};
  full.tags = {{"secret", "hunter2"}, {"task", "build"}};
  full.upstream_status = 200;
  full.duration_ms = 1500;
  full.outcome = core::Outcome::kUpstreamError;
  full.peer = core::PeerInfo{4242, 1000, "/usr/bin/python3", "Python"};
  full.ttft_ms = 300;
  full.team_id = 7;
  send(std::move(full));
  send(make_event("qbr_bare"));
  stop();

  EXPECT_EQ(
      store::testing::query_text(
          pool(),
          "SELECT ts || '|' || agent_id || '|' || provider || '|' || model || '|' || "
          "source || '|' || input_tokens || '|' || output_tokens || '|' || "
          "estimated_cost_cents || '|' || actual_cost_cents || '|' || decision || '|' "
          "|| binding_caps || '|' || tags || '|' || request_id || '|' || "
          "upstream_status || '|' || duration_ms || '|' || outcome || '|' || "
          "schema_version || '|' || peer_pid || '|' || peer_uid || '|' || peer_exe "
          "|| '|' || peer_app || '|' || ttft_ms || '|' || team_id FROM spend_events "
          "WHERE id = 'qbr_full'"),
      "2026-03-01T12:00:00.120+00:00|agent-1|openai|gpt-4o|sdk_python|100|20|10|12|"
      "allowed_with_alert|[\"daily\",\"agent_cap\"]|{\"secret\":\"[redacted]\",\"task\":"
      "\"build\"}|qbr_full|200|1500|upstream_error|1|4242|1000|/usr/bin/python3|Python|300|7");
  EXPECT_EQ(store::testing::query_text(
                pool(),
                "SELECT ts || '|' || binding_caps || '|' || tags || '|' || request_id || "
                "'|' || source || '|' || outcome || '|' || quote(model) || quote(input_tokens) "
                "|| quote(output_tokens) || quote(actual_cost_cents) || "
                "quote(upstream_status) || quote(duration_ms) || quote(peer_pid) || "
                "quote(peer_uid) || quote(peer_exe) || quote(peer_app) || quote(ttft_ms) || "
                "quote(team_id) FROM spend_events WHERE id = 'qbr_bare'"),
            "2026-03-01T12:00:00+00:00|[]|{}|qbr_bare|proxy|success|"
            "NULLNULLNULLNULLNULLNULLNULLNULLNULLNULLNULLNULL");
}

TEST_F(WriterFixture, FullBatchIsWrittenAtOnceAndTheRestAtClose) {
  WriterOptions opts;
  opts.idle_flush = std::chrono::hours(1);  // only a full batch or the close writes
  start(opts);
  for (int i = 0; i < 64 + 10; ++i) send(make_event("qbr_" + std::to_string(i)));
  EXPECT_TRUE(eventually([&] { return rows() >= 64; }));
  EXPECT_EQ(rows(), 64);  // the 10 wait for the idle timer or the close
  stop();
  EXPECT_EQ(rows(), 74);
  EXPECT_TRUE(task_->finished());
}

TEST_F(WriterFixture, QuietBatchIsWrittenAfterTheIdleInterval) {
  start();
  for (int i = 0; i < 10; ++i) send(make_event("qbr_" + std::to_string(i)));
  EXPECT_TRUE(eventually([&] { return rows() == 10; }));
  send(make_event("qbr_later"));  // the writer went back to sleep and wakes for this one
  EXPECT_TRUE(eventually([&] { return rows() == 11; }));
}

TEST_F(WriterFixture, TeamAttribution) {
  store::testing::exec_ok(
      pool(),
      "INSERT INTO teams (id, name, created_at, updated_at) VALUES (1, 'red', 't', 't');"
      "INSERT INTO agent_assignments VALUES ('assigned', 1)");
  start();
  auto own = make_event("qbr_own", "assigned");
  own.team_id = 9;
  send(std::move(own));
  send(make_event("qbr_attr", "assigned"));
  send(make_event("qbr_none", "unassigned"));
  stop();
  EXPECT_EQ(store::testing::query_text(pool(),
                                       "SELECT group_concat(id || '=' || quote(team_id), ',') FROM "
                                       "(SELECT * FROM spend_events ORDER BY id)"),
            "qbr_attr=1,qbr_none=NULL,qbr_own=9");
}

TEST_F(WriterFixture, RepeatedRequestIdKeepsTheFirstRowSilently) {
  auto log = store::testing::capture_target(kWriterTarget);
  start();
  auto first = make_event("qbr_same");
  first.estimated_cost_cents = 1;
  auto second = make_event("qbr_same");
  second.estimated_cost_cents = 2;
  send(std::move(first));
  send(std::move(second));
  stop();
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(store::testing::query_int(pool(), "SELECT estimated_cost_cents FROM spend_events"), 1);
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(WriterFixture, FailingInsertDropsOnlyThatRow) {
  store::testing::exec_ok(
      pool(),
      "CREATE TRIGGER refuse BEFORE INSERT ON spend_events WHEN NEW.agent_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto log = store::testing::capture_target(kWriterTarget);
  start();
  send(make_event("qbr_1"));
  send(make_event("qbr_2", "bad"));
  send(make_event("qbr_3"));
  stop();
  EXPECT_EQ(
      store::testing::query_text(pool(),
                                 "SELECT group_concat(id) FROM (SELECT id FROM spend_events ORDER "
                                 "BY id)"),
      "qbr_1,qbr_3");
  EXPECT_EQ(log->count(spdlog::level::err, "audit insert failed: refused by test"), 1u);
}

TEST_F(WriterFixture, BusyDatabaseIsRetriedThenTheBatchIsWritten) {
  store::PoolOptions popts;
  popts.busy_timeout = 20ms;
  store::testing::MigratedDb db(popts);
  ASSERT_TRUE(db.pool);
  WriteLock lock(db.dir.db());
  ASSERT_TRUE(lock.held());

  auto log = store::testing::capture_target(kWriterTarget);
  WriterOptions opts;
  opts.max_attempts = 1000;
  opts.first_backoff = 1ms;
  auto [task, handle] =
      AuditWriter::spawn_with_redaction(io_.get_executor(), *db.pool, 16, {}, opts);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handle.try_send(make_event("qbr_" + std::to_string(i))));
  EXPECT_TRUE(eventually([&] { return log->count(spdlog::level::err, "audit begin failed") > 0; }));
  lock.release();
  EXPECT_TRUE(eventually([&] {
    return store::testing::query_int(*db.pool, "SELECT count(*) FROM spend_events") == 3;
  }));
  { auto drop = std::move(handle); }
  task.wait();
  EXPECT_EQ(log->count(spdlog::level::err, "dropped"), 0u);
}

TEST_F(WriterFixture, BatchIsDroppedWithItsCountAfterBoundedRetries) {
  store::PoolOptions popts;
  popts.busy_timeout = 5ms;
  store::testing::MigratedDb db(popts);
  ASSERT_TRUE(db.pool);
  WriteLock lock(db.dir.db());
  ASSERT_TRUE(lock.held());

  auto log = store::testing::capture_target(kWriterTarget);
  auto* reg = core::metrics_recorder();
  ASSERT_NE(reg, nullptr);
  auto& requests = reg->counter("quillbeck_requests_total", {"provider", "model", "outcome"});
  const auto before = requests.counter({"droptest", "unknown", "success"}).value();

  WriterOptions opts;
  opts.max_attempts = 3;
  opts.first_backoff = 1ms;
  opts.idle_flush = 1ms;
  auto [task, handle] =
      AuditWriter::spawn_with_redaction(io_.get_executor(), *db.pool, 16, {}, opts);
  for (int i = 0; i < 3; ++i) {
    auto e = make_event("qbr_" + std::to_string(i));
    e.provider = "droptest";
    ASSERT_TRUE(handle.try_send(std::move(e)));
  }
  EXPECT_TRUE(eventually([&] {
    return log->count(spdlog::level::err, "audit batch dropped after 3 attempts: 3 rows lost") == 1;
  }));
  EXPECT_EQ(log->count(spdlog::level::err, "audit begin failed"), 3u);
  // A batch that never began was not counted.
  EXPECT_EQ(requests.counter({"droptest", "unknown", "success"}).value(), before);

  // The writer goes on with the next batch once the database is free.
  lock.release();
  ASSERT_TRUE(handle.try_send(make_event("qbr_after")));
  { auto drop = std::move(handle); }
  task.wait();
  EXPECT_EQ(store::testing::query_text(*db.pool, "SELECT group_concat(id) FROM spend_events"),
            "qbr_after");
}

TEST_F(WriterFixture, FailingCommitIsRetriedThenDroppedAndCountedOnce) {
  // A deferred foreign key checked only at commit makes every commit of a batch fail.
  store::testing::exec_ok(
      pool(),
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER poison AFTER INSERT ON spend_events WHEN NEW.agent_id = 'poison' "
      "BEGIN INSERT INTO child VALUES (42); END");
  auto log = store::testing::capture_target(kWriterTarget);
  auto* reg = core::metrics_recorder();
  ASSERT_NE(reg, nullptr);
  auto& requests = reg->counter("quillbeck_requests_total", {"provider", "model", "outcome"});
  const auto before = requests.counter({"committest", "unknown", "success"}).value();

  WriterOptions opts;
  opts.max_attempts = 2;
  opts.first_backoff = 1ms;
  start(opts);
  for (auto agent : {"ok1", "poison", "ok2"}) {
    auto e = make_event(std::string("qbr_") + agent, agent);
    e.provider = "committest";
    send(std::move(e));
  }
  stop();
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(log->count(spdlog::level::err, "audit commit failed"), 2u);
  EXPECT_EQ(log->count(spdlog::level::err, "audit batch dropped after 2 attempts: 3 rows lost"), 1u);
  EXPECT_EQ(requests.counter({"committest", "unknown", "success"}).value(), before + 3);
}

TEST_F(WriterFixture, FullQueueRefusesAtOnce) {
  // The writer cannot run until the io_context gets to it, so the queue fills.
  asio::io_context idle;
  auto [task, handle] = AuditWriter::spawn_with_redaction(idle.get_executor(), pool(), 4, {});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(handle.try_send(make_event("qbr_" + std::to_string(i))));
  auto extra = make_event("qbr_extra");
  auto r = handle.try_send(std::move(extra));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::kFull);
  EXPECT_EQ(extra.request_id, "qbr_extra");  // not moved from when refused
  { auto drop = std::move(handle); }
  idle.run();
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(rows(), 4);
}

TEST_F(WriterFixture, ManyProducersLoseNothingThatWasAccepted) {
  start({}, {}, 512);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t, h = handle_->sender()] {
      for (int i = 0; i < kPerThread; ++i) {
        auto e = make_event("qbr_" + std::to_string(t) + "_" + std::to_string(i));
        if (h.try_send(std::move(e))) {
          ++accepted;
        } else {
          ++refused;
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  stop();
  EXPECT_EQ(accepted + refused, kThreads * kPerThread);
  EXPECT_EQ(rows(), accepted.load());
}

TEST_F(WriterFixture, JoinFromACoroutine) {
  start();
  send(make_event("qbr_1"));
  std::atomic<bool> joined{false};
  asio::co_spawn(
      io_,
      [&, t = *task_]() -> asio::awaitable<void> {
        co_await t.join();
        joined = true;
      },
      asio::detached);
  handle_.reset();
  EXPECT_TRUE(eventually([&] { return joined.load(); }));
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace quillbeck::audit
