// Audit writer throughput and producer send latency, on a real database file.
//
//   cmake --preset bench && cmake --build build/bench --target qb_audit_bench
//   build/bench/bench/audit/qb_audit_bench
//
// BM_RawInsert64 is the baseline: the writer's own flush of the same rows, 64 per transaction,
// called directly on one thread, with no queue, no producers and no hand-over between threads.
// BM_ProxyRows is the same flush of rows as the proxy writes them for a forwarded request (no
// tags, caps or peer), into a table that already holds rows; its time per row is the writer's
// share of a request. Under callgrind it gives the instructions per row:
//   valgrind --tool=callgrind --toggle-collect='*audit::flush*'
//     build/bench/bench/audit/qb_audit_bench --benchmark_filter=BM_ProxyRows
// (one command line), then instructions / (6,400 x the iterations printed).
// BM_WriterSaturated has producers offer events as fast as the queue takes them (retrying on a full
// queue) and reports the rows per second the writer stores. BM_WriterOffered50k offers 50,000
// events per second without retries, as the proxy does, and reports how many were refused. Both
// report the send latency of the producers (p50, p99, max).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "audit/writer.hpp"
#include "bench/run_reporter.hpp"
#include "metrics/registry.hpp"
#include "store/migrations.hpp"
#include "store/pool.hpp"

// Events are built with designated initializers that leave the optional fields out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace quillbeck;
using Clock = std::chrono::steady_clock;

struct TempDb {
  std::filesystem::path dir;
  TempDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  ~TempDb() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  store::Pool open() const {
    auto pool = store::open_pool(dir / "quillbeck.db");
    if (!pool) throw std::runtime_error(pool.error().message);
    if (auto m = store::migrations::run_migrations(*pool); !m) {
      throw std::runtime_error(m.error().message);
    }
    return *pool;
  }
};

core::AuditEvent make_event(int producer, int i) {
  core::AuditEvent e{
      .request_id = core::RequestId::generate(),
      .ts = core::now_utc(),
      .agent_id = *core::AgentId::parse("agent-" + std::to_string(producer % 8)),
      .provider = "openai",
      .model = std::string("gpt-4o-mini"),
      .input_tokens = 1200 + i % 100,
      .output_tokens = 300,
      .estimated_cost_cents = 4,
      .actual_cost_cents = 3,
      .decision = "allowed",
      .tags = {{"task", "summarise"}, {"user", "u" + std::to_string(i % 50)}},
      .upstream_status = 200,
      .duration_ms = 850,
      .ttft_ms = 120,
  };
  return e;
}

struct Latencies {
  std::vector<std::int64_t> ns;
  void report(benchmark::State& state) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
      return static_cast<double>(
          ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * ns.size()))]);
    };
    state.counters["send_p50_ns"] = at(0.50);
    state.counters["send_p99_ns"] = at(0.99);
    state.counters["send_max_ns"] = static_cast<double>(ns.back());
  }
};

void install_registries() {
  static bool done = [] {
    metrics::install_metrics_recorder(std::make_shared<metrics::MetricsRegistry>());
    metrics::install_meter_provider(std::make_shared<metrics::MetricsRegistry>());
    return true;
  }();
  (void)done;
}

// Baseline: the writer's insert straight into SQLite, 64 rows per transaction.
void BM_RawInsert64(benchmark::State& state) {
  TempDb db;
  auto pool = db.open();
  const int rows = static_cast<int>(state.range(0));
  std::vector<std::vector<core::AuditEvent>> batches;
  for (int i = 0; i < rows; i += 64) {
    std::vector<core::AuditEvent> b;
    for (int j = i; j < std::min(rows, i + 64); ++j) b.push_back(make_event(0, j));
    batches.push_back(std::move(b));
  }
  // flush() without recorders, team table or redaction is the bare transaction cost.
  install_registries();  // the same recording work as the writer does
  audit::AgentTeamResolver resolver =
      audit::AgentTeamResolver::with_ttl(pool, std::chrono::hours(1));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (auto& b : batches) audit::flush(pool, b, {}, resolver);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  std::error_code ec;
  state.counters["wal_mb"] =
      static_cast<double>(std::filesystem::file_size(db.dir / "quillbeck.db-wal", ec)) / 1e6;
}

core::AuditEvent make_proxy_event() {
  return core::AuditEvent{
      .request_id = core::RequestId::generate(),
      .ts = core::now_utc(),
      .agent_id = *core::AgentId::parse("bench-agent"),
      .provider = "openai",
      .model = std::string("gpt-4o-mini"),
      .input_tokens = 9,
      .output_tokens = 1,
      .estimated_cost_cents = 1,
      .actual_cost_cents = 1,
      .decision = "allowed",
      .upstream_status = 200,
      .duration_ms = 3,
  };
}

// Batches of 64 proxy rows, after 20,000 rows already stored; range(0) rows per iteration.
void BM_ProxyRows(benchmark::State& state) {
  TempDb db;
  auto pool = db.open();
  install_registries();
  audit::AgentTeamResolver resolver =
      audit::AgentTeamResolver::with_ttl(pool, std::chrono::hours(1));
  auto batch_of = [](int n) {
    std::vector<core::AuditEvent> b;
    for (int i = 0; i < n; ++i) b.push_back(make_proxy_event());
    return b;
  };
  {  // rows of a day ago, with ids that sort before the generated ones
    auto conn = pool.acquire();
    if (!conn) throw std::runtime_error(conn.error().message);
    auto filled = (*conn)->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO spend_events (id, ts, agent_id, provider, model, source, input_tokens, "
        "output_tokens, estimated_cost_cents, actual_cost_cents, decision, request_id, "
        "upstream_status, duration_ms, outcome) SELECT printf('qbr_00000000-0000-7000-8000-%012d', "
        "i), strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', '-1 day', '+' || i || ' seconds'), "
        "'bench-agent', 'openai', 'gpt-4o-mini', 'proxy', 9, 1, 1, 1, 'allowed', "
        "printf('qbr_00000000-0000-7000-8000-%012d', i), 200, 3, 'success' FROM n");
    if (!filled) throw std::runtime_error(filled.error().message);
  }
  auto warm = batch_of(64);  // the insert is prepared before the timing
  audit::flush(pool, warm, {}, resolver);
  {  // the timing starts with an empty log, as after the writer's checkpoint
    auto conn = pool.acquire();
    if (!conn) throw std::runtime_error(conn.error().message);
    if (auto r = (*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
      throw std::runtime_error(r.error().message);
    }
  }
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<core::AuditEvent>> batches;
    for (int i = 0; i < rows; i += 64) batches.push_back(batch_of(std::min(64, rows - i)));
    state.ResumeTiming();
    for (auto& b : batches) audit::flush(pool, b, {}, resolver);
  }
  state.counters["time_per_row"] =
      benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_writer(benchmark::State& state, int producers, int per_producer, bool retry_on_full,
                double offered_per_s) {
  install_registries();
  TempDb db;
  auto pool = db.open();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  core::RedactionConfig redaction{core::RedactionMode::kHash, {"user"}};

  std::int64_t refused_total = 0;
  Latencies lat;
  for (auto _ : state) {
    auto [task, handle] =
        audit::AuditWriter::spawn_with_redaction(io.get_executor(), pool, 4096, redaction);
    std::atomic<std::int64_t> refused{0};
    std::vector<std::vector<std::int64_t>> per_thread(producers);
    std::vector<std::vector<core::AuditEvent>> events(producers);
    for (int p = 0; p < producers; ++p) {
      for (int i = 0; i < per_producer; ++i) events[p].push_back(make_event(p, i));
      per_thread[p].reserve(per_producer * 2);
    }
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p, h = handle.sender()] {
        const double gap_ns = offered_per_s > 0 ? 1e9 * producers / offered_per_s : 0;
        for (int i = 0; i < per_producer; ++i) {
          if (gap_ns > 0 && i % 32 == 0) {  // paced in small bursts, as requests arrive
            const auto due = t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(gap_ns * i));
            std::this_thread::sleep_until(due);
          }
          // Stamped as it is sent, as the proxy's events are: events made ahead by several
          // producers and replayed at their different paces would put their rows into the middle
          // of every index instead of near its end.
          events[p][i].request_id = core::RequestId::generate();
          events[p][i].ts = core::now_utc();
          while (true) {
            const auto s0 = Clock::now();
            auto r = h.try_send(std::move(events[p][i]));
            per_thread[p].push_back((Clock::now() - s0).count());
            if (r) break;
            if (!retry_on_full) {
              ++refused;
              break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));  // queue full: back off
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    { auto drop = std::move(handle); }
    task.wait();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    refused_total += refused.load();
    for (auto& v : per_thread) lat.ns.insert(lat.ns.end(), v.begin(), v.end());
  }
  work.reset();
  io_thread.join();

  auto conn = pool.acquire();
  auto st = (*conn)->prepare("SELECT count(*) FROM spend_events");
  (void)st->step();
  const double stored = static_cast<double>(st->int64(0));
  state.counters["rows_stored"] = stored;
  state.counters["rows_per_s"] = benchmark::Counter(stored, benchmark::Counter::kIsRate);
  state.counters["refused"] = static_cast<double>(refused_total);
  lat.report(state);
}

void BM_WriterSaturated(benchmark::State& state) {
  run_writer(state, static_cast<int>(state.range(0)), 200'000 / static_cast<int>(state.range(0)),
             true, 0);
}

void BM_WriterOffered50k(benchmark::State& state) {
  // 4 producers offering 50,000 events/s in total for 10 seconds.
  run_writer(state, 4, 125'000, false, 50'000);
}

BENCHMARK(BM_RawInsert64)
    ->Arg(200'000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyRows)->Arg(6'400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterSaturated)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterOffered50k)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps the results the targets are about, to print them beside the targets at the end.
class TargetReporter : public bench::RunReporter {
 public:
  void on_run(const Run& r) override {
    const std::string name = r.benchmark_name();
    if (name.rfind("BM_WriterSaturated/4/", 0) == 0) saturated4_ = counter(r, "rows_per_s");
    if (name.rfind("BM_RawInsert64/", 0) == 0) raw_ = counter(r, "rows_per_s");
    if (name.rfind("BM_WriterOffered50k", 0) == 0) {
      refused_ = counter(r, "refused");
      offered_stored_ = counter(r, "rows_stored");
    }
  }
  void print_targets() const override {
    if (saturated4_ >= 0) {
      std::printf(
          "TARGET audit writer, 4 producers: %.0f rows/s (raw insert baseline in this run: "
          "%.0f rows/s); target >= 80000 rows/s: %s\n",
          saturated4_, raw_, saturated4_ >= 80000 ? "MET" : "MISSED");
    }
    if (refused_ >= 0) {
      std::printf(
          "TARGET audit writer, 50,000 events/s offered for 10 s: %.0f refused (%.0f "
          "stored); target 0 refused: %s\n",
          refused_, offered_stored_, refused_ == 0 ? "MET" : "MISSED");
    }
  }

 private:
  double saturated4_ = -1, raw_ = -1, refused_ = -1, offered_stored_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  TargetReporter reporter;
  return quillbeck::bench::run_with_targets(argc, argv, reporter);
}
