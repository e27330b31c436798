#include "audit/writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "audit/log.hpp"
#include "metrics/registry.hpp"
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

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread io_thread_;
  // Destroyed before the io_context: its database threads are joined first, so none of them
  // still holds a copy of an executor of the io_context when that goes.
  store::testing::MigratedDb db_;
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

// Every column of the stored rows, as quote() shows it (texts quoted, integers bare, NULL), one
// line per row in id order, of the rows whose id starts with "qbr_c".
std::string dump_rows(const store::Pool& pool) {
  return store::testing::query_text(
             pool,
             "SELECT group_concat(line, char(10)) FROM (SELECT quote(id) || ',' || quote(ts) || "
             "',' || quote(agent_id) || ',' || quote(provider) || ',' || quote(model) || ',' || "
             "quote(source) || ',' || quote(input_tokens) || ',' || quote(output_tokens) || ',' "
             "|| quote(estimated_cost_cents) || ',' || quote(actual_cost_cents) || ',' || "
             "quote(decision) || ',' || quote(binding_caps) || ',' || quote(tags) || ',' || "
             "quote(request_id) || ',' || quote(upstream_status) || ',' || quote(duration_ms) || "
             "',' || quote(outcome) || ',' || quote(schema_version) || ',' || quote(peer_pid) || "
             "',' || quote(peer_uid) || ',' || quote(peer_exe) || ',' || quote(peer_app) || ',' "
             "|| quote(ttft_ms) || ',' || quote(team_id) AS line FROM spend_events WHERE id LIKE "
             "'qbr_c%' ORDER BY id)")
      .value_or("");
}

// The stored form of each kind of value, byte for byte, whichever statement of a batch writes the
// row: the cases come after 60 other events, so that they are split over a statement of 64 rows
// and the next one; the indexes agree with the table afterwards.
TEST_F(WriterFixture, StoredRowsAreExactlyTheEventsValues) {
  struct Case {
    const char* id;
    std::function<void(core::AuditEvent&)> edit;
    const char* row;  // the dump line of its row
  };
  using std::chrono::nanoseconds;
  const Case cases[] = {
      {"qbr_c00",
       {},
       "'qbr_c00','2026-03-01T12:00:00+00:00','agent-1','openai',NULL,'proxy',NULL,NULL,10,NULL,"
       "'allowed','[]','{}','qbr_c00',NULL,NULL,'success',1,NULL,NULL,NULL,NULL,NULL,NULL"},
      {"qbr_c01",
       [](core::AuditEvent& e) {
         e.ts = core::UtcTime(nanoseconds(1772366400123456789));
         e.model = "gpt-4o-mini";
         e.source = core::Source::kMcp;
         e.input_tokens = 0;
         e.output_tokens = 9223372036854775807;
         e.estimated_cost_cents = -5;
         e.actual_cost_cents = 0;
         e.decision = "blocked_by_cap";
         e.binding_caps = {*core::CapId::parse("daily")};
         e.upstream_status = 0;
         e.duration_ms = 0;
         e.outcome = core::Outcome::kCapBlocked;
         e.ttft_ms = 0;
         e.team_id = 0;
       },
       "'qbr_c01','2026-03-01T12:00:00.123456789+00:00','agent-1','openai','gpt-4o-mini','mcp',"
       "0,9223372036854775807,-5,0,'blocked_by_cap','[\"daily\"]','{}','qbr_c01',0,0,"
       "'cap_blocked',1,NULL,NULL,NULL,NULL,0,0"},
      {"qbr_c02",
       [](core::AuditEvent& e) {
         e.ts = core::UtcTime(nanoseconds(1772366400123456000));
         e.agent_id = *core::AgentId::parse("agent_two");
         e.provider = "anthropic";
         e.model = "";
         e.source = core::Source::kSdkTs;
         e.tags = {{"quote", "it's \"x\"\n\t\\"}, {"unicode", "na\xc3\xafve \xe2\x82\xac"}};
         e.peer = core::PeerInfo{1, 0, std::nullopt, std::nullopt};
       },
       "'qbr_c02','2026-03-01T12:00:00.123456+00:00','agent_two','anthropic','','sdk_ts',NULL,"
       "NULL,10,NULL,'allowed','[]','{\"quote\":\"it''s \\\"x\\\"\\n\\t\\\\\",\"unicode\":"
       "\"na\xc3\xafve \xe2\x82\xac\"}','qbr_c02',NULL,NULL,'success',1,1,0,NULL,NULL,NULL,NULL"},
      {"qbr_c03",
       [](core::AuditEvent& e) {
         e.ts = core::UtcTime(nanoseconds(1772366400100000000));
         e.source = core::Source::kLangchain;
         e.decision = "allowed_with_alert";
         e.binding_caps = {*core::CapId::parse("a"), *core::CapId::parse("b")};
         e.tags = {{"bad", "\xff"}};  // not UTF-8: the object cannot be written
         e.upstream_status = 529;
         e.outcome = core::Outcome::kUpstreamError;
         e.peer = core::PeerInfo{2147483647, 4294967295u, "/opt/x y/bin", "App"};
         e.team_id = 42;
       },
       "'qbr_c03','2026-03-01T12:00:00.100+00:00','agent-1','openai',NULL,'langchain',NULL,NULL,"
       "10,NULL,'allowed_with_alert','[\"a\",\"b\"]','{}','qbr_c03',529,NULL,'upstream_error',1,"
       "2147483647,4294967295,'/opt/x y/bin','App',NULL,42"},
      {"qbr_c04",
       [](core::AuditEvent& e) {
         e.source = core::Source::kSdkPython;
         e.decision = "";
         e.outcome = core::Outcome::kApprovalTimeout;
         e.peer = core::PeerInfo{7, 7, "", ""};
         e.duration_ms = -1;
       },
       "'qbr_c04','2026-03-01T12:00:00+00:00','agent-1','openai',NULL,'sdk_python',NULL,NULL,10,"
       "NULL,'','[]','{}','qbr_c04',NULL,-1,'approval_timeout',1,7,7,'','',NULL,NULL"},
  };
  std::vector<core::AuditEvent> batch;
  for (int i = 0; i < 60; ++i) batch.push_back(make_event("qbr_f" + std::to_string(i)));
  std::string expected;
  for (const auto& c : cases) {
    auto e = make_event(c.id);
    if (c.edit) c.edit(e);
    batch.push_back(std::move(e));
    expected += (expected.empty() ? "" : "\n") + std::string(c.row);
  }
  auto resolver = AgentTeamResolver::with_ttl(pool(), std::chrono::hours(1));
  flush(pool(), batch, {}, resolver);
  EXPECT_EQ(rows(), 60 + static_cast<std::int64_t>(std::size(cases)));
  EXPECT_EQ(dump_rows(pool()), expected);

  // The same statements again, with events that leave every optional value out where the rows
  // before had one: nothing of those rows carries over.
  for (int i = 0; i < 60; ++i) batch.push_back(make_event("qbr_g" + std::to_string(i)));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    batch.push_back(make_event("qbr_h" + std::to_string(k)));
  }
  flush(pool(), batch, {}, resolver);
  EXPECT_EQ(query_int(pool(),
                      "SELECT count(*) FROM spend_events WHERE id LIKE 'qbr_h%' AND model IS NULL "
                      "AND input_tokens IS NULL AND output_tokens IS NULL AND actual_cost_cents IS "
                      "NULL AND upstream_status IS NULL AND duration_ms IS NULL AND peer_pid IS "
                      "NULL AND peer_uid IS NULL AND peer_exe IS NULL AND peer_app IS NULL AND "
                      "ttft_ms IS NULL AND team_id IS NULL AND binding_caps = '[]' AND tags = "
                      "'{}' AND source = 'proxy' AND outcome = 'success'"),
            static_cast<std::int64_t>(std::size(cases)));
  EXPECT_EQ(query_text(pool(), "PRAGMA integrity_check"), "ok");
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

// The writer is not woken for every event once its batch has begun: the events that come while
// it sleeps still fill the batch (written the moment it is full) and still restart the quiet
// period.
TEST_F(WriterFixture, EventsComingWhileTheWriterSleepsFillTheBatch) {
  WriterOptions opts;
  opts.idle_flush = std::chrono::hours(1);
  start(opts);
  send(make_event("qbr_first"));
  std::this_thread::sleep_for(50ms);  // the writer has taken it and sleeps
  for (int i = 0; i < 62; ++i) send(make_event("qbr_" + std::to_string(i)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rows(), 0);  // 63 of 64
  send(make_event("qbr_last"));
  EXPECT_TRUE(eventually([&] { return rows() == 64; }));
}

TEST_F(WriterFixture, TheQuietPeriodRunsFromTheNewestEvent) {
  WriterOptions opts;
  opts.idle_flush = 1s;
  start(opts);
  send(make_event("qbr_first"));
  std::this_thread::sleep_for(500ms);
  send(make_event("qbr_second"));
  const auto second_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return rows() == 2; }));
  // Load can only make the write later; a quiet period counted from the first event would
  // have written both about half a second after the second.
  EXPECT_GE(std::chrono::steady_clock::now() - second_at, 1s - 20ms);
}

// The quiet period that writes a partial batch runs from the newest event, also when events come
// without waking the writer (it is woken for the first event of a batch and the one that fills
// it): events arriving closer together than the idle interval, for longer than it, keep the batch
// open until the last of them has been quiet that long.
TEST_F(WriterFixture, PartialBatchWaitsForTheQuietAfterTheLastEvent) {
  WriterOptions opts;
  opts.idle_flush = 400ms;
  start(opts);
  for (int i = 0; i < 8; ++i) {  // 700 ms of events, 100 ms apart
    if (i > 0) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(rows(), 0) << "written before event " << i;
    send(make_event("qbr_" + std::to_string(i)));
  }
  EXPECT_TRUE(eventually([&] { return rows() == 8; }));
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

// With a pool of one connection the writer holds the only one while it writes: the team lookup
// reads on it rather than waiting for another.
TEST_F(WriterFixture, SingleConnectionPoolStillAttributesTeams) {
  store::PoolOptions popts;
  popts.max_connections = 1;
  popts.acquire_timeout = 2s;  // a second borrow would fail the lookup rather than hang
  store::testing::MigratedDb db(popts);
  ASSERT_TRUE(db.pool);
  exec_ok(*db.pool,
          "INSERT INTO teams (id, name, created_at, updated_at) VALUES (1, 'red', 't', 't');"
          "INSERT INTO agent_assignments VALUES ('assigned', 1)");
  auto log = store::testing::capture_target(kWriterTarget);
  auto [task, handle] = AuditWriter::spawn_with_redaction(io_.get_executor(), *db.pool, 16, {});
  ASSERT_TRUE(handle.try_send(make_event("qbr_a", "assigned")));
  { auto drop = std::move(handle); }
  task.wait();
  EXPECT_EQ(query_text(*db.pool, "SELECT quote(team_id) FROM spend_events"), "1");
  EXPECT_EQ(log->count(spdlog::level::warn, "refresh failed"), 0u);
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

// Options with short pauses between retries.
WriterOptions quick_retries() {
  WriterOptions opts;
  opts.first_backoff = 1ms;
  opts.max_backoff = 5ms;
  return opts;
}

// Sends `n` events "qbr_0", "qbr_1", ... of `provider`, each changed by `edit`.
void send_events(const AuditWriterHandle& h, int n, const std::string& provider,
                 const std::function<void(core::AuditEvent&)>& edit = {}) {
  for (int i = 0; i < n; ++i) {
    auto e = make_event("qbr_" + std::to_string(i));
    e.provider = provider;
    if (edit) edit(e);
    ASSERT_TRUE(h.try_send(std::move(e)));
  }
}

std::uint64_t requests_for(const std::string& provider) {
  auto* reg = metrics::metrics_recorder();
  EXPECT_NE(reg, nullptr);
  if (!reg) return 0;
  auto& requests = reg->counter("quillbeck_requests_total", {"provider", "model", "outcome"});
  return requests.counter({provider, "unknown", "success"}).value();
}

std::uint64_t cost_for(const std::string& provider) {
  auto* reg = metrics::metrics_recorder();
  if (!reg) return 0;
  auto& cost = reg->counter("quillbeck_cost_cents_total", {"provider", "model"});
  return cost.counter({provider, "unknown"}).value();
}

// One observation sent several times is one row, so it counts once as a request and once in
// cost, whether the repeats share its batch (its first copy is the one inserted) or come later.
TEST_F(WriterFixture, ARepeatedRequestIdIsCountedOnceInTheMetrics) {
  const std::string provider = "repeat-metrics";
  const auto requests_before = requests_for(provider);
  const auto cost_before = cost_for(provider);
  start();
  auto event = [&](const std::string& id, std::int64_t cents) {
    auto e = make_event(id);
    e.provider = provider;
    e.estimated_cost_cents = cents;
    return e;
  };
  send(event("qbr_a", 1));
  send(event("qbr_obs", 10));
  send(event("qbr_b", 100));
  send(event("qbr_obs", 1000));
  send(event("qbr_obs", 1000));
  ASSERT_TRUE(eventually([&] { return rows() == 3; }));
  send(event("qbr_obs", 1000));  // after the first is stored
  send(event("qbr_c", 10000));
  stop();
  EXPECT_EQ(rows(), 4);
  EXPECT_EQ(requests_for(provider), requests_before + 4);
  EXPECT_EQ(cost_for(provider), cost_before + 10111);
}

TEST_F(WriterFixture, PoisonRowIsDroppedAloneAndOnlyStoredRowsAreCounted) {
  struct Case {
    const char* name;
    const char* schema;  // makes the row of agent "poison" fail
    const char* provider;
  };
  for (const auto& c : {
           Case{"refused by its insert",
                "CREATE TRIGGER refuse BEFORE INSERT ON spend_events WHEN NEW.agent_id = 'poison' "
                "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                "poison-insert"},
           // A deferred foreign key is checked only at commit: every commit holding the row fails.
           Case{"refused at commit",
                "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY "
                "DEFERRED);"
                "CREATE TRIGGER poison AFTER INSERT ON spend_events WHEN NEW.agent_id = 'poison' "
                "BEGIN INSERT INTO child VALUES (42); END",
                "poison-commit"},
       }) {
    SCOPED_TRACE(c.name);
    store::testing::MigratedDb db;
    ASSERT_TRUE(db.pool);
    store::testing::exec_ok(*db.pool, c.schema);
    auto log = store::testing::capture_target(kWriterTarget);
    const auto before = requests_for(c.provider);
    auto [task, handle] = AuditWriter::spawn_with_redaction(io_.get_executor(), *db.pool, 16, {});
    for (auto agent : {"ok1", "poison", "ok2"}) {
      auto e = make_event(std::string("qbr_") + agent, agent);
      e.provider = c.provider;
      ASSERT_TRUE(handle.try_send(std::move(e)));
    }
    { auto drop = std::move(handle); }
    task.wait();
    EXPECT_EQ(query_text(*db.pool,
                         "SELECT group_concat(id) FROM (SELECT id FROM spend_events ORDER BY id)"),
              "qbr_ok1,qbr_ok2");
    EXPECT_EQ(log->count(spdlog::level::err, "audit insert failed"), 1u);
    EXPECT_EQ(log->count(spdlog::level::err, "event qbr_poison dropped"), 1u);
    EXPECT_EQ(requests_for(c.provider), before + 2);
  }
}

// A batch too large for one statement is written by several in one transaction: the poison row
// in the second statement takes the rows of the first back out, and the row-by-row retry stores
// and counts each good row once.
TEST_F(WriterFixture, PoisonRowInABatchOfSeveralStatements) {
  exec_ok(pool(),
          "CREATE TRIGGER refuse BEFORE INSERT ON spend_events WHEN NEW.agent_id = 'poison' "
          "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto log = store::testing::capture_target(kWriterTarget);
  const auto before = requests_for("poison-multi");
  WriterOptions opts;
  opts.batch_size = 100;
  opts.idle_flush = std::chrono::hours(1);  // one batch of 100, written when full
  start(opts);
  for (int i = 0; i < 100; ++i) {
    auto e = make_event("qbr_" + std::to_string(i), i == 80 ? "poison" : "agent-1");
    e.provider = "poison-multi";
    send(std::move(e));
  }
  stop();
  EXPECT_EQ(rows(), 99);
  EXPECT_EQ(requests_for("poison-multi"), before + 99);
  EXPECT_EQ(log->count(spdlog::level::err, "event qbr_80 dropped"), 1u);
}

TEST_F(WriterFixture, BusyDatabaseIsRetriedThenTheBatchIsWritten) {
  store::PoolOptions popts;
  popts.busy_timeout = 20ms;
  store::testing::MigratedDb db(popts);
  ASSERT_TRUE(db.pool);
  WriteLock lock(db.dir.db());
  ASSERT_TRUE(lock.held());

  auto log = store::testing::capture_target(kWriterTarget);
  auto [task, handle] =
      AuditWriter::spawn_with_redaction(io_.get_executor(), *db.pool, 16, {}, quick_retries());
  send_events(handle, 3, "openai");
  EXPECT_TRUE(
      eventually([&] { return log->count(spdlog::level::err, "audit batch write failed") > 0; }));
  lock.release();
  EXPECT_TRUE(eventually([&] {
    return store::testing::query_int(*db.pool, "SELECT count(*) FROM spend_events") == 3;
  }));
  { auto drop = std::move(handle); }
  task.wait();
  EXPECT_EQ(log->count(spdlog::level::err, "dropped"), 0u);
  EXPECT_EQ(log->count(spdlog::level::warn, "audit writes resumed after"), 1u);
}

// No connection to be had is a database-wide failure like any other: the batch is kept and
// written once one is free.
TEST_F(WriterFixture, NoFreeConnectionKeepsTheBatchUntilOneIsFree) {
  store::PoolOptions popts;
  popts.max_connections = 1;
  popts.acquire_timeout = 20ms;
  store::testing::MigratedDb db(popts);
  ASSERT_TRUE(db.pool);
  auto held = db.pool->acquire();
  ASSERT_TRUE(held);

  auto log = store::testing::capture_target(kWriterTarget);
  auto [task, handle] =
      AuditWriter::spawn_with_redaction(io_.get_executor(), *db.pool, 16, {}, quick_retries());
  send_events(handle, 3, "openai");
  EXPECT_TRUE(eventually([&] { return log->count(spdlog::level::err, "3 rows kept") > 0; }));
  held = core::Err(store::DbError{});  // gives the connection back
  EXPECT_TRUE(eventually([&] {
    return store::testing::query_int(*db.pool, "SELECT count(*) FROM spend_events") == 3;
  }));
  { auto drop = std::move(handle); }
  task.wait();
  EXPECT_EQ(log->count(spdlog::level::warn, "audit writes resumed after"), 1u);
}

TEST_F(WriterFixture, FullDatabaseKeepsTheBatchUntilSpaceReturns) {
  store::PoolOptions popts;
  popts.max_connections = 1;  // the page limit below is a setting of the connection
  store::testing::MigratedDb db(popts);
  ASSERT_TRUE(db.pool);
  const auto pages = query_int(*db.pool, "PRAGMA page_count");
  ASSERT_GT(pages, 0);
  exec_ok(*db.pool, "PRAGMA max_page_count = " + std::to_string(pages));

  auto log = store::testing::capture_target(kWriterTarget);
  const auto before = requests_for("fulltest");
  auto [task, handle] =
      AuditWriter::spawn_with_redaction(io_.get_executor(), *db.pool, 64, {}, quick_retries());
  send_events(handle, 20, "fulltest", [](core::AuditEvent& e) {
    e.tags = {{"note", std::string(2000, 'x')}};  // rows that need new pages
  });
  EXPECT_TRUE(
      eventually([&] { return log->count(spdlog::level::err, "database or disk is full") > 0; }));
  EXPECT_EQ(query_int(*db.pool, "SELECT count(*) FROM spend_events"), 0);
  EXPECT_EQ(requests_for("fulltest"), before);  // nothing counted before it is stored

  exec_ok(*db.pool, "PRAGMA max_page_count = 1000000");  // space returns
  EXPECT_TRUE(
      eventually([&] { return query_int(*db.pool, "SELECT count(*) FROM spend_events") == 20; }));
  { auto drop = std::move(handle); }
  task.wait();
  EXPECT_EQ(requests_for("fulltest"), before + 20);
  // One error line for the whole outage (the next would come 30 s later), one for its end.
  EXPECT_EQ(log->count(spdlog::level::err, "audit batch write failed"), 1u);
  EXPECT_EQ(log->count(spdlog::level::warn, "audit writes resumed after"), 1u);
  EXPECT_EQ(log->count(spdlog::level::err, "dropped"), 0u);
  EXPECT_EQ(log->count(spdlog::level::err, "not written"), 0u);
}

TEST_F(WriterFixture, DrainEndsAtItsDeadlineAndCountsWhatWasNotWritten) {
  store::PoolOptions popts;
  popts.busy_timeout = 5ms;
  store::testing::MigratedDb db(popts);
  ASSERT_TRUE(db.pool);
  WriteLock lock(db.dir.db());
  ASSERT_TRUE(lock.held());

  auto log = store::testing::capture_target(kWriterTarget);
  const auto before = requests_for("draintest");
  WriterOptions opts = quick_retries();
  opts.batch_size = 4;
  opts.drain_deadline = 50ms;
  auto [task, handle] =
      AuditWriter::spawn_with_redaction(io_.get_executor(), *db.pool, 16, {}, opts);
  send_events(handle, 10, "draintest");
  { auto drop = std::move(handle); }
  task.wait();  // ends although the database never came back
  EXPECT_EQ(log->count(spdlog::level::err,
                       "audit writer stopped at the shutdown deadline: 10 events not written"),
            1u);
  lock.release();
  EXPECT_EQ(query_int(*db.pool, "SELECT count(*) FROM spend_events"), 0);
  EXPECT_EQ(requests_for("draintest"), before);
}

TEST_F(WriterFixture, WriterFailureClosesTheQueueAndIsLogged) {
  auto log = store::testing::capture_target(kWriterTarget);
  WriterOptions opts;
  opts.on_stored = [](std::size_t) { throw std::runtime_error("injected failure"); };
  start(opts);
  send(make_event("qbr_1"));
  task_->wait();  // the task ends while a sender is still alive
  auto late = make_event("qbr_2");
  auto r = handle_->try_send(std::move(late));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::kClosed);
  EXPECT_EQ(log->count(spdlog::level::err,
                       "audit writer failed; queue closed, 0 queued events not written: injected "
                       "failure"),
            1u);
  EXPECT_EQ(rows(), 1);
}

TEST_F(WriterFixture, FullQueueRefusesAtOnce) {
  // The writer cannot run until the io_context gets to it, so the queue fills. The context
  // outlives the test: a database thread may still be inside its post() into it after run()
  // has returned.
  static asio::io_context idle;
  auto [task, handle] = AuditWriter::spawn_with_redaction(idle.get_executor(), pool(), 4, {});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(handle.try_send(make_event("qbr_" + std::to_string(i))));
  auto extra = make_event("qbr_extra");
  auto r = handle.try_send(std::move(extra));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::kFull);
  EXPECT_EQ(extra.request_id, "qbr_extra");  // not moved from when refused
  { auto drop = std::move(handle); }
  idle.restart();  // a repeated run finds the context stopped by the run before
  idle.run();
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(rows(), 4);
}

// A queue that is full only because the writer is behind: producers that wait for room are
// queued, in turn, as the writer takes events, and every row is stored.
TEST_F(WriterFixture, AFullQueueThatDrainsWithinTheBoundRecordsEveryRow) {
  static asio::io_context writer_io;  // outlives the test (see FullQueueRefusesAtOnce)
  writer_io.restart();
  auto [task, handle] = AuditWriter::spawn_with_redaction(writer_io.get_executor(), pool(), 4, {});
  constexpr int kProducers = 4 + 4;  // the queue's capacity, then as many waiting
  std::atomic<int> queued{0}, refused{0};
  for (int i = 0; i < kProducers; ++i) {
    asio::co_spawn(
        io_,
        [&, i, h = handle]() -> asio::awaitable<void> {
          auto r = co_await h.send(make_event("qbr_" + std::to_string(i)), 10s);
          ++(r ? queued : refused);
        },
        asio::detached);
  }
  std::atomic<bool> all_started{false};
  asio::post(io_, [&] { all_started = true; });  // after every producer has run to its wait
  ASSERT_TRUE(eventually([&] { return all_started.load(); }));
  EXPECT_EQ(queued.load(), 4);  // the rest wait: the writer has not run yet

  std::thread writer([&] { writer_io.run(); });
  ASSERT_TRUE(eventually([&] { return queued.load() == kProducers; }));
  EXPECT_EQ(refused.load(), 0);
  { auto drop = std::move(handle); }
  writer.join();
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(rows(), kProducers);
}

// A writer that stays behind past the bound: the waiting producer is refused when its wait runs
// out, and more waiters than the queue's capacity are refused at once.
TEST_F(WriterFixture, AWaitForRoomEndsAtItsBound) {
  static asio::io_context writer_io;  // outlives the test (see FullQueueRefusesAtOnce)
  writer_io.restart();
  auto [task, handle] = AuditWriter::spawn_with_redaction(writer_io.get_executor(), pool(), 2, {});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(handle.try_send(make_event("qbr_" + std::to_string(i))));
  std::atomic<int> full{0}, other{0};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io_,
        [&, i, h = handle]() -> asio::awaitable<void> {
          auto r = co_await h.send(make_event("qbr_w" + std::to_string(i)), 200ms);
          if (!r && r.error() == SendError::kFull) {
            ++full;
          } else {
            ++other;
          }
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return full.load() + other.load() == 3; }));
  EXPECT_EQ(full.load(), 3);  // two ran out of time, the third found no place to wait
  { auto drop = std::move(handle); }
  std::thread writer([&] { writer_io.run(); });
  writer.join();
  EXPECT_EQ(rows(), 2);
}

// Rows are written in the order the events were queued, also once the queue has grown and its
// slots are reused from the start: a trigger logs the order of the inserts.
TEST_F(WriterFixture, QueueKeepsArrivalOrderAcrossItsGrowthAndReuse) {
  exec_ok(pool(),
          "CREATE TABLE seen (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT);"
          "CREATE TRIGGER log_order AFTER INSERT ON spend_events BEGIN "
          "INSERT INTO seen (id) VALUES (NEW.id); END");
  start({}, {}, 100);  // not a power of two: the last growth stops at the capacity
  std::string expected;
  int next = 0;
  auto send_up_to = [&](int end) {
    for (; next < end; ++next) {
      const std::string id = "qbr_" + std::to_string(1000 + next);
      send(make_event(id));
      expected += (expected.empty() ? "" : ",") + id;
    }
  };
  send_up_to(90);
  EXPECT_TRUE(eventually([&] { return rows() >= 64; }));  // the head has moved on
  send_up_to(150);  // fills the free slots after the last, then those at the start
  stop();
  EXPECT_EQ(query_text(pool(), "SELECT group_concat(id) FROM (SELECT id FROM seen ORDER BY n)"),
            expected);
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
